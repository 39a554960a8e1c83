#include "client/shell/platform/child_process.h"

#include <QtCore/QProcess>
#ifdef Q_OS_LINUX
#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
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

#ifdef Q_OS_LINUX
// No descriptor beyond stdio may outlive a child's exec, including those a library opened without
// O_CLOEXEC (a listening socket held by a long-lived child would keep our port busy after we
// quit). Runs in the child before exec; marking rather than closing keeps QProcess's own
// start-report pipe. Qt 6.4 runs no modifier for a detached start, so that start marks the
// parent's descriptors first: nothing of ours relies on a descriptor crossing an exec.
void markDescriptorsCloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                       : 1 << 16;
  for (int fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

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
#ifdef Q_OS_LINUX
  process->setChildProcessModifier(&markDescriptorsCloseOnExec);
#endif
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
#ifdef Q_OS_LINUX
    markDescriptorsCloseOnExec();
#endif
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
