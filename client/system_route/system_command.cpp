#include "client/system_route/system_command.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// SIGKILL follows SIGTERM after this long; the wait is reported as retained after as long again.
constexpr std::chrono::milliseconds kKillGrace = std::chrono::seconds(1);

std::string failureMessage(const std::string& label, int exitCode, const std::string& standardError,
                           const std::string& standardOutput) {
  std::string message;
  auto add = [&message](const std::string& part) {
    if (!message.empty()) message += ", ";
    message += part;
  };
  if (!label.empty()) add(label);
  add("exit=" + std::to_string(exitCode));
  if (!standardError.empty()) add("stderr=" + standardError);
  if (!standardOutput.empty()) add("stdout=" + standardOutput);
  return message;
}

}  // namespace

std::string decodeCommandOutput(std::string_view output) {
  // Qt's system codec on Unix is UTF-8; invalid sequences become U+FFFD.
  return QString::fromLocal8Bit(QByteArray(output.data(), static_cast<qsizetype>(output.size()))).toStdString();
}

QCoro::Task<SystemCommandResult> runSystemCommand(std::string executable, std::vector<std::string> arguments,
                                                  std::string label, std::chrono::milliseconds budget,
                                                  ProcessEnvironment environment, Clock& clock) {
  ChildProcessOptions options;
  options.environment = std::move(environment);
  // Armed with the runner's own timers: SIGTERM at the budget, SIGKILL one grace later, and this
  // line one grace after that, should even SIGKILL not end it (a process stuck in the kernel).
  auto retained = clock.singleShot(budget + 2 * kKillGrace, [executable] {
    appLog("[MirdCore] " + executable + " did not exit after kill; retaining operation");
  });
  ChildProcessResult run;
  try {
    run = co_await runChildToCompletion(executable, arguments, budget, clock, std::move(options), kKillGrace);
  } catch (const ProcessException& e) {
    throw SystemCommandSpawnFailure(executable, arguments, label + " spawn failed: " + e.message());
  }
  retained.cancel();
  if (run.exitCode == 0) co_return SystemCommandResult{0, std::move(run.standardOutput), std::move(run.standardError)};
  std::string standardOutput = trimmed(decodeCommandOutput(run.standardOutput));
  std::string standardError = trimmed(decodeCommandOutput(run.standardError));
  std::string message = failureMessage(label, run.exitCode, standardError, standardOutput);
  throw SystemCommandFailure(std::move(executable), std::move(arguments), std::move(message), run.exitCode,
                             std::move(standardOutput), std::move(standardError));
}

SystemCommandRunner systemCommandRunner(Clock& clock) {
  // Not a coroutine itself: the task owns copies of everything, so it outlives this function object.
  return [&clock](SystemCommand command) {
    return runSystemCommand(std::move(command.executable), std::move(command.arguments), std::move(command.label),
                            command.budget, std::move(command.environment), clock);
  };
}

bool isSystemCommandError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SystemCommandFailure&) {
    return true;
  } catch (const SystemCommandSpawnFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

CommandFailureDetail commandFailureDetail(const std::exception_ptr& failure, std::string code, std::string step) {
  CommandFailureDetail detail;
  detail.code = std::move(code);
  detail.step = std::move(step);
  // The step gains the verb of the first argument; the second names the service.
  auto nameStep = [&detail](const std::vector<std::string>& args) {
    std::string verb;
    if (!args.empty())
      for (char c : args.front())
        if (c != '-') verb += c;
    if (!verb.empty()) detail.step += ":" + verb;
    if (args.size() >= 2 && args.front().starts_with('-') && verb != "listallnetworkservices") detail.service = args[1];
  };
  std::optional<std::string> text;
  try {
    std::rethrow_exception(failure);
  } catch (const SystemCommandFailure& e) {
    nameStep(e.arguments());
    detail.exitCode = e.exitCode();
    std::string said = trimmed(e.standardError());
    if (said.empty()) {
      for (std::string_view line : splitLines(e.standardOutput())) {
        const std::string_view t = trimView(line);
        if (t.starts_with("** Error")) said += (said.empty() ? "" : " ") + std::string(t);
      }
    }
    text = std::move(said);
  } catch (const ProcessException& e) {
    if (const auto* spawn = dynamic_cast<const SystemCommandSpawnFailure*>(&e)) nameStep(spawn->arguments());
    detail.exitCode = e.errorCode();
    if (e.errorCode() == 0) text = e.message();
  } catch (...) {
    detail.error = errorTypeName(failure) + ": " + LogRedactor::redact(failure);
    return detail;
  }
  if (text && !text->empty()) detail.stderrText = LogRedactor::redact(*text);
  return detail;
}

}  // namespace kq
