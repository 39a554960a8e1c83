/*
 * Wraps a command in two layers, env for the session variables and sudo or runuser for the user
 * switch, then hands program and arguments to the injected runner.
 */
#include "client/system_route/linux_proxy_command.h"

namespace kq {

ProxyCommand LinuxProxyCommand::forTarget(const std::optional<DesktopSessionTarget>& target, std::string command,
                                          std::vector<std::string> arguments) {
  if (!target) return {std::move(command), std::move(arguments)};
  const std::string uid = std::to_string(target->userId);
  // env sits inside the user switch, so its variables are set after sudo or runuser has settled
  // the environment. User id 1000 gives the bus path /run/user/1000/bus.
  std::vector<std::string> inner{"env",
                                 "-u",
                                 "XDG_CONFIG_HOME",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus",
                                 "XDG_RUNTIME_DIR=/run/user/" + uid,
                                 std::move(command)};
  inner.insert(inner.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  std::vector<std::string> outer;
  std::string program;
  if (target->switchTool == "sudo") {
    program = "sudo";
    // -n makes sudo fail instead of waiting for a password; -H points HOME at the target user's
    // home.
    outer = {"-n", "-u", target->userName, "-H", "--"};
  } else {
    // Any switchTool other than "sudo", even an empty one, ends here.
    program = "runuser";
    outer = {"-u", target->userName, "--"};
  }
  outer.insert(outer.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  return {std::move(program), std::move(outer)};
}

QCoro::Task<ProxyCommandResult> LinuxProxyCommand::run(std::string command, std::vector<std::string> arguments) const {
  co_return co_await runner_(forTarget(target_, std::move(command), std::move(arguments)));
}

}  // namespace kq
