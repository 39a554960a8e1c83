#pragma once
// The bounded runner for system commands (reg.exe, networksetup, ...): a program started directly
// with an argument list, its whole output collected, its exit code turned into a result or a
// failure that names the operation. A command that overruns its budget is terminated, and killed
// one second later, so a stuck child cannot hold a system-route operation forever.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/child_process.h"

namespace kq {

inline constexpr std::chrono::milliseconds kSystemCommandBudget = std::chrono::seconds(10);

// A child that exited with 0: its raw output.
struct SystemCommandResult {
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
};

// A child that exited with another code (or was ended by a signal: exit code -1). The output texts
// are decoded and trimmed.
class SystemCommandFailure : public AppException {
 public:
  SystemCommandFailure(std::string executable, std::vector<std::string> arguments, std::string message, int exitCode,
                       std::string standardOutput, std::string standardError)
      : AppException("SystemCommandFailure: " + message),
        executable_(std::move(executable)),
        arguments_(std::move(arguments)),
        message_(std::move(message)),
        exitCode_(exitCode),
        standardOutput_(std::move(standardOutput)),
        standardError_(std::move(standardError)) {}
  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::string& message() const { return message_; }
  int exitCode() const { return exitCode_; }
  const std::string& standardOutput() const { return standardOutput_; }
  const std::string& standardError() const { return standardError_; }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  std::string message_;
  int exitCode_;
  std::string standardOutput_;
  std::string standardError_;
};

// The program could not be started: the platform's process failure, with the arguments kept so a
// failure detail can name the step. Message: label + " spawn failed: " + the reason; code 0.
class SystemCommandSpawnFailure : public ProcessException {
 public:
  SystemCommandSpawnFailure(const std::string& executable, std::vector<std::string> arguments,
                            const std::string& message)
      : ProcessException(executable, message, 0), arguments_(std::move(arguments)) {}
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::vector<std::string> arguments_;
};

// Output bytes as text: the system code page (UTF-8 here), malformed sequences replaced. Not trimmed.
std::string decodeCommandOutput(std::string_view output);

// Runs the program to its exit. Exit 0 gives the result; another code fails with
// SystemCommandFailure ("<label>, exit=N, stderr=..., stdout=..."); a program that cannot start
// fails with SystemCommandSpawnFailure. At the budget the child gets SIGTERM, one second later
// SIGKILL; one second after that the wait is logged as retained, and it goes on until the exit.
// `environment` is laid over the application's own (which never passes the daemon secret on).
QCoro::Task<SystemCommandResult> runSystemCommand(std::string executable, std::vector<std::string> arguments,
                                                  std::string label,
                                                  std::chrono::milliseconds budget = kSystemCommandBudget,
                                                  ProcessEnvironment environment = {},
                                                  Clock& clock = Clock::system());

// One command for a runner seam: callers that want scripted commands in tests take a runner.
struct SystemCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::string label;
  std::chrono::milliseconds budget = kSystemCommandBudget;
  ProcessEnvironment environment;
};

using SystemCommandRunner = std::function<QCoro::Task<SystemCommandResult>(SystemCommand command)>;

// The real runner (runSystemCommand on the clock).
SystemCommandRunner systemCommandRunner(Clock& clock = Clock::system());

// What a failed proxy command leaves in the connection manager's failure detail.
struct CommandFailureDetail {
  std::string code;
  std::string step;
  std::optional<std::string> service;
  std::optional<std::int64_t> exitCode;
  std::optional<std::string> stderrText;  // redacted
  std::optional<std::string> error;       // "<type>: " + the redacted failure, for other failures
  bool operator==(const CommandFailureDetail&) const = default;
};

// For a command that failed (SystemCommandFailure) or could not start (ProcessException): the
// step with the verb of its first argument, the service of its second, the exit code and what
// the command said. Any other failure: its type and text.
CommandFailureDetail commandFailureDetail(const std::exception_ptr& failure, std::string code, std::string step);
// A SystemCommandFailure or SystemCommandSpawnFailure.
bool isSystemCommandError(const std::exception_ptr& failure);

}  // namespace kq
