#include "tools/test_support/spawned_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QtCore/QDeadlineTimer>

#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

std::vector<std::string> texts(const QString& first, const QStringList& rest) {
  std::vector<std::string> out;
  if (!first.isEmpty()) out.push_back(first.toStdString());
  for (const QString& item : rest) out.push_back(item.toStdString());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there without blocking; false once the write end is closed.
bool drain(int fd, QByteArray& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

}  // namespace

ToolRun runTool(const QString& program, const QStringList& arguments, const QStringList& environment,
                std::chrono::milliseconds limit, ToolOptions options) {
  ToolRun run;
  int out[2];
  // Only the test's end is non-blocking: a tool writing much would otherwise meet EAGAIN.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::vector<std::string> argText = texts(program, arguments);
  std::vector<std::string> envText = texts(QString(), environment);
  std::vector<char*> argv = pointers(argText);
  std::vector<char*> envp = pointers(envText);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.mergeErrors) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // What the test process holds open without close-on-exec stays out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    run.output = "cannot start " + program.toUtf8() + ": " + QByteArray(std::strerror(spawned));
    return run;
  }

  int status = 0;
  bool ended = false;
  bool open = true;
  // One look: what arrived, and whether the tool has ended (its output may stay open in a child).
  const auto look = [&] {
    if (open) open = drain(out[0], run.output);
    ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  };
  if (options.turnEvents) {
    waitUntil(look, limit);
  } else {
    // Woken by output or by the end of the tool (its pidfd), not by a timer.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const QDeadlineTimer deadline(limit);
    while (!look() && !deadline.hasExpired()) {
      pollfd ready[2] = {{exited, POLLIN, 0}, {open ? out[0] : -1, POLLIN, 0}};
      ::poll(ready, 2, exited >= 0 ? static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)) : 10);
    }
    if (exited >= 0) ::close(exited);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (WIFEXITED(status)) {
    run.ended = true;
    run.exitCode = WEXITSTATUS(status);
  }
  drain(out[0], run.output);
  ::close(out[0]);
  return run;
}

}  // namespace kq::test
