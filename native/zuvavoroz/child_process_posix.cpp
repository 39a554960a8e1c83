#include "native/zuvavoroz/child_process.h"

#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(ChildLaunch launch) {
  int in[2];
  int out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    throw std::runtime_error(std::string("cannot create the engine's input channel: ") + std::strerror(errno));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::string("cannot create the engine's output pipe: ") + std::strerror(err));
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + launch.program + ": " + std::strerror(rc));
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
