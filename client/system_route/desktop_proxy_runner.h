#pragma once
// The process runner of the desktop-settings commands: the program started directly with its
// argument list (never a shell, never the daemon secret), its exit code and output collected.
// A command still running at the budget is terminated, and killed one second later.
#include <chrono>

#include "client/foundation/async/clock.h"
#include "client/foundation/platform/child_process.h"
#include "client/system_route/linux_proxy_command.h"

namespace kq {

inline constexpr std::chrono::milliseconds kDesktopProxyCommandBudget = std::chrono::seconds(10);

// `environment` is laid over the application's own for every command (tests point gsettings and
// kioslaverc at a temporary folder this way). A program that cannot start fails with
// ProcessException; one that overran the budget with SystemProxyException.
ProxyProcessRunner desktopProxyProcessRunner(ProcessEnvironment environment = {},
                                             std::chrono::milliseconds budget = kDesktopProxyCommandBudget,
                                             Clock& clock = Clock::system());

}  // namespace kq
