/*
 * Wraps the child-process helper as a runner for settings commands, so that each command runs
 * within one time budget and its overrun surfaces as an exception.
 */
#include "client/system_route/desktop_proxy_runner.h"

#include "client/system_route/system_proxy_ops.h"

namespace kq {
namespace {

// A free coroutine with its inputs by value: the runner's std::function may go while it runs.
QCoro::Task<ProxyCommandResult> runBounded(ProxyCommand command, ProcessEnvironment environment,
                                           std::chrono::milliseconds budget, Clock* clock) {
  ChildProcessOptions options;
  options.environment = std::move(environment);
  const ChildProcessResult result = co_await runChildToCompletion(command.program, command.arguments, budget, *clock,
                                                                  std::move(options), std::chrono::seconds(1));
  // A timeout is thrown, while a non-zero exit code is returned as an ordinary result for the
  // caller to judge.
  if (result.timedOut)
    throw SystemProxyException("\"" + command.program + "\" did not finish within " + std::to_string(budget.count()) +
                               " ms");
  co_return ProxyCommandResult{result.exitCode, result.standardOutput, result.standardError};
}

}  // namespace

ProxyProcessRunner desktopProxyProcessRunner(ProcessEnvironment environment, std::chrono::milliseconds budget,
                                             Clock& clock) {
  // The clock is held by address and must outlive the runner and its running commands. The
  // environment is copied per call, so one runner serves many commands.
  return [environment = std::move(environment), budget, clock = &clock](ProxyCommand command) {
    return runBounded(std::move(command), environment, budget, clock);
  };
}

}  // namespace kq
