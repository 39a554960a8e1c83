#pragma once
// The desktop TUN session of the stand-in core on Linux: the engine restarted with its "tun"
// inbound, then the device's addresses, the split routes and the rules (TunNetwork), the bypass set
// changed in place, the IPv6 leak guard, orphan recovery from the state file, and the health
// generation that moves when the device or a route of ours goes away. One per process.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "native/zuvavoroz/tun_network.h"

namespace zuv {

class DesktopTun {
 public:
  static constexpr const char* kStateFileName = "tun_routes.json";

  static DesktopTun& instance();
  ~DesktopTun();

  // 0 when the device carries all traffic; -1 with `error` otherwise (nothing of ours is left).
  int start(const std::string& bypassJson, std::string& error);
  void stop();
  // 0 applied; -1 refused before anything changed (bad list, no session); -3 failed with the
  // previous set still in force.
  int updateBypass(const std::string& bypassJson, std::string& error);
  // The number of objects an unclean exit left and that are now gone; -1 with `error`.
  int recoverOrphans(std::string& error);

  // For the sessions started from now on.
  void setIpv6Guard(bool on) { ipv6Guard_ = on; }
  bool ipv6Guard() const { return ipv6Guard_; }

  // The health generation once it differs from `last`, or after `timeoutMs`.
  uint64_t healthWait(uint64_t last, uint32_t timeoutMs);

  // The start as a task: its id (> 0); status 1 done, 0 running, -1 failed (`error`), -2 unknown.
  int64_t startAsync(const std::string& bypassJson);
  int32_t startStatus(int64_t task, std::string& error);
  void forgetStart(int64_t task);

  // {"can_start": bool, "errors": [texts]}: what a start would need and does not have.
  std::string probe() const;
  bool running() const;

 private:
  struct Task;
  DesktopTun() = default;
  std::string statePath(std::string& error) const;
  void watch();
  void stopLocked();

  mutable std::mutex mutex_;  // start, stop, update, recovery: one at a time
  std::unique_ptr<TunNetwork> network_;
  std::atomic<bool> ipv6Guard_{true};

  std::mutex healthMutex_;
  std::condition_variable healthChanged_;
  uint64_t generation_ = 0;
  bool watching_ = false;
  std::thread watcher_;

  std::mutex tasksMutex_;
  std::map<int64_t, std::shared_ptr<Task>> tasks_;
  int64_t nextTask_ = 1;
};

}  // namespace zuv
