#pragma once
// The single-instance lock and the second start's side of activation on Linux: flock on a file in
// the session's runtime folder, and a request over the running copy's local socket.
#include <filesystem>

#include "runner/common/instance_guard.h"

namespace kq {

class LinuxInstancePlatform : public InstancePlatform {
 public:
  explicit LinuxInstancePlatform(std::filesystem::path runtimeDir);
  ~LinuxInstancePlatform() override;  // the lock is held until the process ends (or this object goes)

  InstanceAttempt tryAcquire() override;
  ActivationReport activateExisting(const std::vector<std::string>& arguments) override;
  void sleepFor(std::chrono::milliseconds delay) override;
  void debugLine(const std::string& text) override;
  void showMessage(const std::string& caption, const std::string& text) override;

  std::filesystem::path socketPath() const;

 private:
  std::filesystem::path runtimeDir_;
  int lockFd_ = -1;
};

}  // namespace kq
