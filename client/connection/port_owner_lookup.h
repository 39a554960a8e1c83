#pragma once
// Who holds a local port: the system's tools, run as child processes within one 3 s budget. Every
// failure, a missing tool and a time-out give no owner.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/connection/port_platform.h"
#include "client/foundation/platform/child_process.h"

namespace kq {

class Clock;

// The program found on a port. `pid` is 0 when only the socket's user is known (a socket of
// another user that lsof may not see).
struct PortOwner {
  int pid = 0;
  std::string name{};                       // command or image name
  std::optional<std::string> path{};        // canonical executable, where the platform tells it
  std::optional<std::uint32_t> userId{};    // real user id; none unless real and effective agree
  bool operator==(const PortOwner&) const = default;
};

// Which set of tools the lookup uses.
enum class PortOwnerTools { lsofProc, lsofPs, windows, none };
PortOwnerTools currentPortOwnerTools();  // Linux: lsof + /proc; macOS: lsof + ps; Windows

// Runs a program to its end within the limit (the app's child-process runner by default).
using PortToolRunner = std::function<QCoro::Task<ChildProcessResult>(
    std::string executable, std::vector<std::string> arguments, std::chrono::milliseconds limit)>;

struct PortOwnerLookupSetup {
  Clock* clock = nullptr;  // the budget's clock; null: Clock::system()
  std::chrono::milliseconds budget = std::chrono::seconds(3);
  PortOwnerTools tools = currentPortOwnerTools();
  PortToolRunner run{};  // empty: runChildToCompletion on the clock
  std::function<bool(const std::string& path)> isExecutable{};  // empty: a regular file that may be run
  std::function<std::optional<std::string>()> systemDirectory = windowsSystemDirectory;
  std::function<ProcessIdentity(int pid)> identify = processIdentity;
  // Reads a Linux socket table ("/proc/net/tcp", ...); empty: the file itself, bounded.
  std::function<std::optional<std::string>(const std::string& path)> readSocketTable{};
  std::optional<std::uint32_t> selfUserId = currentUserId();
};

class PortOwnerLookup {
 public:
  explicit PortOwnerLookup(PortOwnerLookupSetup setup = {});

  // The owner of the TCP listener (or, with udp, the UDP socket) on the port, or none.
  QCoro::Task<std::optional<PortOwner>> lookup(int port, bool udp) const;

 private:
  std::shared_ptr<const PortOwnerLookupSetup> setup_;
};

}  // namespace kq
