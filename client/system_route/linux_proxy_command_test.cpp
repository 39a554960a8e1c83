/*
 * Checks how LinuxProxyCommand wraps one gsettings call for different target sessions, without
 * starting a real process. Each case gives the command a fake runner that records the ProxyCommand
 * it is handed and answers success. The test then compares the recorded command with the expected
 * one and checks that the runner's output comes back to the caller.
 */
#include "client/system_route/linux_proxy_command.h"

#include <gtest/gtest.h>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Args = std::vector<std::string>;

TEST(LinuxProxyCommand, TheCommandRunsInTheTargetSession) {
  // The bus path and the runtime directory both contain the target's uid, 1000 in these cases.
  const Args session{"env", "-u", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                     "XDG_RUNTIME_DIR=/run/user/1000", "gsettings", "set", "org.gnome.system.proxy", "mode", "manual"};
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    std::optional<DesktopSessionTarget> target;
    ProxyCommand expected;
  };
  const std::vector<Case> cases{
      {"own session", std::nullopt, {"gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}}},
      {"runuser", DesktopSessionTarget{"alice", 1000, "runuser"}, {"runuser", with({"-u", "alice", "--"}, session)}},
      {"any other tool", DesktopSessionTarget{"alice", 1000, ""}, {"runuser", with({"-u", "alice", "--"}, session)}},
      {"sudo", DesktopSessionTarget{"alice", 1000, "sudo"}, {"sudo", with({"-n", "-u", "alice", "-H", "--"}, session)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the runner is not called, so a skipped start fails the comparison below.
    std::optional<ProxyCommand> started;
    LinuxProxyCommand command(c.target, [&](ProxyCommand cmd) -> QCoro::Task<ProxyCommandResult> {
      started = cmd;
      co_return ProxyCommandResult{0, "ok", ""};
    });
    const ProxyCommandResult result =
        test::waitFor(command.run("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}));
    EXPECT_EQ(started, c.expected);
    EXPECT_EQ(result.standardOutput, "ok");
  }
}

}  // namespace
}  // namespace kq
