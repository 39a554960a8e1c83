#include "client/shell/platform/child_process.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <qcoro/qcoroprocess.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

ProcessEnvironment childProcessEnvironment(const ProcessEnvironment& overrides) {
  ProcessEnvironment env;
  const auto system = QProcessEnvironment::systemEnvironment();
  for (const auto& key : system.keys()) env[key.toStdString()] = system.value(key).toStdString();
  for (const auto& [key, value] : overrides) env[key] = value;
  const std::string secret = toLowerAscii(kHubrinHmacSecretVariable);
  for (auto it = env.begin(); it != env.end();) it = toLowerAscii(it->first) == secret ? env.erase(it) : std::next(it);
  return env;
}

namespace {

std::unique_ptr<QProcess> prepare(const std::string& executable, const std::vector<std::string>& arguments,
                                  const ChildProcessOptions& options) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env;  // empty: nothing is inherited beyond what we put in
  for (const auto& [key, value] : childProcessEnvironment(options.environment))
    env.insert(QString::fromStdString(key), QString::fromStdString(value));
  process->setProcessEnvironment(env);
  process->setProgram(QString::fromStdString(executable));
  QStringList args;
  for (const auto& a : arguments) args << QString::fromStdString(a);
  process->setArguments(args);
  if (options.workingDirectory) process->setWorkingDirectory(QString::fromStdString(*options.workingDirectory));
  return process;
}

// QCoro's start() waits for `started` alone, so a program that cannot start (missing, not
// executable) would be reported only after its 30 s default. This waits for whichever comes first.
QCoro::Task<bool> startProcess(QProcess& process) {
  Completer<bool> outcome;
  auto started = QObject::connect(&process, &QProcess::started, [outcome]() mutable {
    if (!outcome.isCompleted()) outcome.complete(true);
  });
  auto failed = QObject::connect(&process, &QProcess::errorOccurred, [outcome](QProcess::ProcessError error) mutable {
    if (error == QProcess::FailedToStart && !outcome.isCompleted()) outcome.complete(false);
  });
  process.start();
  auto wait = outcome.future();
  const bool ok = co_await wait;
  QObject::disconnect(started);
  QObject::disconnect(failed);
  co_return ok;
}

}  // namespace

QCoro::Task<std::unique_ptr<QProcess>> runChildProcess(std::string executable, std::vector<std::string> arguments,
                                                       ChildProcessOptions options) {
  auto process = prepare(executable, arguments, options);
  if (options.detached) {
    qint64 pid = 0;
    if (!process->startDetached(&pid)) throw ProcessException(executable, "could not start the program", 0);
    co_return process;
  }
  const bool started = co_await startProcess(*process);
  if (!started) throw ProcessException(executable, process->errorString().toStdString(), process->error());
  co_return process;
}

QCoro::Task<ChildProcessResult> runChildToCompletion(std::string executable, std::vector<std::string> arguments,
                                                     std::chrono::milliseconds limit, Clock& clock,
                                                     ChildProcessOptions options,
                                                     std::chrono::milliseconds killGrace) {
  options.detached = false;
  auto process = co_await runChildProcess(executable, std::move(arguments), std::move(options));
  ChildProcessResult result;
  QProcess* raw = process.get();
  TimerHandle killTimer;
  auto terminateTimer = clock.singleShot(limit, [&result, raw, &killTimer, &clock, killGrace] {
    result.timedOut = true;
    raw->terminate();
    killTimer = clock.singleShot(killGrace, [raw] { raw->kill(); });
  });
  co_await qCoro(*process).waitForFinished(-1);
  terminateTimer.cancel();
  killTimer.cancel();
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput().toStdString();
  result.standardError = process->readAllStandardError().toStdString();
  co_return result;
}

}  // namespace kq
