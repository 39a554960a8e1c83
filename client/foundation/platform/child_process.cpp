#include "client/foundation/platform/child_process.h"

#include <QtCore/QProcess>
#ifdef Q_OS_LINUX
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QtCore/QStandardPaths>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <QtCore/QProcessEnvironment>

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
// quit). Runs in the child between fork and exec, so the parent's descriptors keep their flags;
// async-signal-safe calls only. Marking rather than closing keeps QProcess's start-report pipe.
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

// NUL-terminated arrays for execve, built before the fork.
struct CStrings {
  explicit CStrings(std::vector<std::string> items) : texts(std::move(items)) {
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// Qt 6.4's startDetached runs no child-process modifier, so a detached child starts here, from
// the same prepared process as an attached one. An intermediate child gives it a session of its
// own and exits, so init adopts it and it never becomes our zombie. Its exec's outcome comes back
// over a close-on-exec pipe: end of file means the program runs, an errno that it cannot start.
void startDetached(const QProcess& process) {
  const std::string executable = process.program().toStdString();
  // Found on the PATH as QProcess finds the program of an attached start.
  std::string path = executable;
  if (path.find('/') == std::string::npos) {
    const QString found = QStandardPaths::findExecutable(process.program());
    if (!found.isEmpty()) path = found.toStdString();
  }
  std::vector<std::string> argv{path};
  for (const auto& a : process.arguments()) argv.push_back(a.toStdString());
  std::vector<std::string> envp;
  for (const auto& entry : process.processEnvironment().toStringList()) envp.push_back(entry.toStdString());
  const CStrings args(std::move(argv)), env(std::move(envp));
  const std::string directory = process.workingDirectory().toStdString();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw ProcessException(executable, std::strerror(errno), errno);
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child > 0) ::_exit(0);
    if (child == 0) {
      markDescriptorsCloseOnExec();
      if (directory.empty() || ::chdir(directory.c_str()) == 0)
        ::execve(args.pointers[0], args.pointers.data(), env.pointers.data());
    }
    // Only when the second fork, the chdir or the exec failed.
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (intermediate < 0) {
    ::close(report[0]);
    throw ProcessException(executable, std::strerror(forkError), forkError);
  }
  int error = 0;
  ssize_t got;
  do got = ::read(report[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof error) throw ProcessException(executable, std::strerror(error), error);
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

// Whichever comes first of `started` and a failure to start (QCoro's start() waits for `started`
// alone, so a missing program would be reported only after its 30 s default). Both arrive inside
// QProcess's own emission, and QProcess goes on working on itself after it: the awaiter, which
// owns the process and may destroy it at once, resumes on a later turn of the event loop.
QCoro::Task<bool> startProcess(QProcess& process) {
  Completer<bool> outcome;
  auto started = QObject::connect(&process, &QProcess::started, [outcome]() mutable {
    if (!outcome.isCompleted()) outcome.completeLater(true);
  });
  auto failed = QObject::connect(&process, &QProcess::errorOccurred, [outcome](QProcess::ProcessError error) mutable {
    if (error == QProcess::FailedToStart && !outcome.isCompleted()) outcome.completeLater(false);
  });
  process.start();
  auto wait = outcome.future();
  const bool ok = co_await wait;
  QObject::disconnect(started);
  QObject::disconnect(failed);
  co_return ok;
}

// The end of a started process, resumed on a later turn for the same reason. It may have ended
// already while the start's resumption waited for its turn.
QCoro::Task<void> waitForExit(QProcess& process) {
  if (process.state() == QProcess::NotRunning) co_return;
  Completer<void> exited;
  auto finished = QObject::connect(&process, &QProcess::finished, [exited]() mutable {
    if (!exited.isCompleted()) exited.completeLater();
  });
  auto wait = exited.future();
  co_await wait;
  QObject::disconnect(finished);
}

}  // namespace

QCoro::Task<std::unique_ptr<QProcess>> runChildProcess(std::string executable, std::vector<std::string> arguments,
                                                       ChildProcessOptions options) {
  auto process = prepare(executable, arguments, options);
  if (options.detached) {
#ifdef Q_OS_LINUX
    startDetached(*process);
#else
    if (!process->startDetached()) throw ProcessException(executable, "could not start the program", 0);
#endif
    co_return process;
  }
  const bool started = co_await startProcess(*process);
  if (!started) throw ProcessException(executable, process->errorString().toStdString(), process->error());
  co_return process;
}

ChildProcessResult runChildProcessSync(std::string executable, std::vector<std::string> arguments) {
  auto process = prepare(executable, arguments, {});
  process->start();
  if (!process->waitForStarted(-1)) throw ProcessException(executable, process->errorString().toStdString());
  process->closeWriteChannel();
  process->waitForFinished(-1);
  ChildProcessResult result;
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput().toStdString();
  result.standardError = process->readAllStandardError().toStdString();
  return result;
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
  co_await waitForExit(*process);
  terminateTimer.cancel();
  killTimer.cancel();
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput().toStdString();
  result.standardError = process->readAllStandardError().toStdString();
  co_return result;
}

}  // namespace kq
