#include "native/zuvavoroz/child_process.h"

#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/zuvavoroz/launcher_thread.h"

extern char** environ;

namespace zuv {
namespace {

class PosixChild final : public ChildProcess {
 public:
  PosixChild(ChildLaunch launch, pid_t pid, int input, int output)
      : launch_(std::move(launch)), pid_(pid), input_(input), output_(output) {
    reader_ = std::thread([this] { readLoop(); });
    reaper_ = std::thread([this] { reap(); });
  }

  ~PosixChild() override {
    if (!exitStatus()) {
      kill();
    }
    if (reaper_.joinable()) reaper_.join();
    if (reader_.joinable()) reader_.join();
    closeInput();
  }

  bool writeInputAndClose(std::string_view input) override {
    // A socket pair rather than a pipe: MSG_NOSIGNAL keeps a child that died early from raising
    // SIGPIPE in the host process.
    bool ok = true;
    while (!input.empty()) {
      ssize_t n = ::send(input_, input.data(), input.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      input.remove_prefix(static_cast<size_t>(n));
    }
    closeInput();
    return ok;
  }

  std::optional<int> exitStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  bool waitForExit(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return exited_.wait_for(lock, limit, [this] { return status_.has_value(); });
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }
  long pid() const override { return pid_; }

 private:
  void signal(int sig) {
    std::lock_guard lock(mutex_);
    if (!status_) ::kill(pid_, sig);  // not yet reaped, so the pid is still ours
  }

  void closeInput() {
    std::lock_guard lock(mutex_);
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }

  void readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        if (launch_.onOutput) launch_.onOutput(std::string_view(pending).substr(0, end));
      }
    }
    if (!pending.empty() && launch_.onOutput) launch_.onOutput(pending);
    ::close(output_);
  }

  void reap() {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    {
      std::lock_guard lock(mutex_);
      status_ = status;
    }
    exited_.notify_all();
    if (launch_.onExit) launch_.onExit(status);
  }

  ChildLaunch launch_;
  pid_t pid_;
  int input_;
  int output_;
  mutable std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<int> status_;
  std::thread reader_;
  std::thread reaper_;
};

// What the child needs, all of it made before the vfork: between vfork and exec only
// async-signal-safe calls may run, and the child writes nothing the host reads, since it borrows
// the host's memory until its exec.
struct Exec {
  const char* program;
  char* const* argv;
  char* const* envp;
  int input;   // becomes standard input
  int output;  // becomes standard output and error
  int report;  // where an exec failure's errno goes
  pid_t parent;
  int highest;  // descriptors to close when they cannot all be marked at once
  sigset_t noSignals;
};

int highestDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) return 65536;
  return static_cast<int>(limit.rlim_cur);
}

[[noreturn]] void execChild(const Exec& exec) {
  // Killed with its host, however the host ends; a host that died before this call is seen as a
  // changed parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != exec.parent) ::_exit(127);
  // Moved above the standard three first, so that none is overwritten before it is copied.
  int input = ::fcntl(exec.input, F_DUPFD, 3);
  int output = ::fcntl(exec.output, F_DUPFD, 3);
  bool wired = input >= 0 && output >= 0 && ::dup2(input, 0) == 0 && ::dup2(output, 1) == 1 && ::dup2(output, 2) == 2;
  if (wired) {
    // Only the standard three cross the exec; the report pipe stays open until the exec succeeds.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < exec.highest; ++fd) {
        if (fd != exec.report) ::close(fd);
      }
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &standard, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &exec.noSignals, nullptr);
    ::execve(exec.program, exec.argv, exec.envp);
  }
  int error = errno;
  [[maybe_unused]] ssize_t written = ::write(exec.report, &error, sizeof error);
  ::_exit(127);
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(ChildLaunch launch) {
  int in[2];
  int out[2];
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    throw std::runtime_error(std::string("cannot create the engine's input channel: ") + std::strerror(errno));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll({in[0], in[1]});
    throw std::runtime_error(std::string("cannot create the engine's output pipe: ") + std::strerror(err));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll({in[0], in[1], out[0], out[1]});
    throw std::runtime_error(std::string("cannot create the start report pipe: ") + std::strerror(err));
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : launch.environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{launch.program};
  argText.insert(argText.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Exec exec{launch.program.c_str(), argv.data(), envp.data(), in[0], out[1], report[1], ::getpid(), highestDescriptor(), {}};
  sigemptyset(&exec.noSignals);

  pid_t pid = -1;
  int forkError = 0;
  runOnLauncherThread([&] {
    // vfork rather than fork: a fork copies the host's whole page table (a large host paid
    // milliseconds for each `ip` call, and copy-on-write faults after it). This thread holds every
    // signal, so none of the host's handlers runs in the child before it has put back the defaults.
    pid = ::vfork();
    if (pid == 0) execChild(exec);
    if (pid < 0) forkError = errno;
  });
  closeAll({in[0], out[1], report[1]});
  int execError = 0;
  if (pid > 0) {
    // Nothing arrives when the exec succeeded: the pipe closes with it.
    ssize_t n;
    while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    if (n != sizeof execError) execError = 0;
  }
  ::close(report[0]);
  if (pid < 0 || execError != 0) {
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    closeAll({in[1], out[0]});
    throw std::runtime_error("cannot start " + launch.program + ": " + std::strerror(pid < 0 ? forkError : execError));
  }
  return std::make_unique<PosixChild>(std::move(launch), pid, in[1], out[0]);
}

Environment environmentWithout(const std::vector<std::string>& names) {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = text.substr(0, eq);
    bool dropped = false;
    for (const std::string& banned : names) dropped = dropped || banned == name;
    if (!dropped) env.emplace_back(name, text.substr(eq + 1));
  }
  return env;
}

}  // namespace zuv
