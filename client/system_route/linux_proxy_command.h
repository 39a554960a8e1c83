#pragma once
// Runs one desktop-settings command (gsettings, kwriteconfig ...) of the system proxy. A process
// running for a desktop session of another user (a privileged helper) runs the command as that
// user, with that session's bus and runtime folder and without a config home of its own, so the
// settings written are the session's. The program is started directly, never through a shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

struct DesktopSessionTarget {
  std::string userName;
  unsigned userId = 0;
  std::string switchTool;  // "sudo", else runuser is used
};

struct ProxyCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const ProxyCommand&) const = default;
};

struct ProxyCommandResult {
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

using ProxyProcessRunner = std::function<QCoro::Task<ProxyCommandResult>(ProxyCommand command)>;

class LinuxProxyCommand {
 public:
  LinuxProxyCommand(std::optional<DesktopSessionTarget> target, ProxyProcessRunner runner)
      : target_(std::move(target)), runner_(std::move(runner)) {}

  // The command as it is started for the target (unchanged without one).
  static ProxyCommand forTarget(const std::optional<DesktopSessionTarget>& target, std::string command,
                                std::vector<std::string> arguments);

  QCoro::Task<ProxyCommandResult> run(std::string command, std::vector<std::string> arguments) const;

 private:
  std::optional<DesktopSessionTarget> target_;
  ProxyProcessRunner runner_;
};

}  // namespace kq
