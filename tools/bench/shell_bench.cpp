// bramo as the user starts it: each run starts a private Xvfb, then bramo with the application
// library beside it, and waits for the X server to map bramo's top-level window.
//   shell_start_to_window_shown: process start until the main window is mapped (target < 0.5 s)
//   resident memory: VmRSS of bramo 3 s after its window was shown (target < 80 MB)
// The root shell runs bramo from a private install with a probe in its application library that
// reports the moment the root shell is shown, in a fresh private profile:
//   shell_start_to_root_shell_shown: process start until the root shell is shown (target <= 300 ms)
//   shell_memory_idle_then_trimmed: VmRSS 3 s after the shell was shown (target <= 80 MB), then
//     after the window was minimised and the memory trim ran 60 s later (target <= 60 MB)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kShowLimit = std::chrono::seconds(20);
constexpr auto kIdleAfterShow = std::chrono::seconds(3);

constexpr auto kTrimAfterMinimise = std::chrono::seconds(63);  // the trim runs 60 s after

struct Figures {
  double bestStart = 0;  // seconds
  double worstRssMb = 0;
  double bestShellShown = 0;  // seconds
  double idleRssMb = 0, trimmedRssMb = 0;
} figures;

// keepFd stays open in the child; stdoutFd, when given, becomes its standard output.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd = -1,
            int stdoutFd = -1) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    const int devnull = open("/dev/null", O_WRONLY);
    if (stdoutFd >= 0) {
      dup2(stdoutFd, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    } else if (keepFd < 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A private X server on a free display; its number comes back through -displayfd.
struct Xvfb {
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string fd = std::to_string(fds[1]);
    pid = spawn({"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, fds[1]);
    close(fds[1]);
    char buf[16] = {};
    std::string number;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + number;
  }
  ~Xvfb() { stop(pid); }
  pid_t pid = -1;
  std::string display;
};

double residentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

enum class Shown { mapped, exited, timedOut };

// Waits for a MapNotify of a window that is not override-redirect (a menu or tool tip would be),
// or for `pid` to end first.
Shown waitForMappedWindow(xcb_connection_t* connection, pid_t pid, Clock::time_point deadline) {
  const int fd = xcb_get_file_descriptor(connection);
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return Shown::exited;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY &&
                          !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
      std::free(event);
      if (mapped) return Shown::mapped;
    }
    fd_set read;
    FD_ZERO(&read);
    FD_SET(fd, &read);
    timeval tick{0, 2000};
    select(fd + 1, &read, nullptr, nullptr, &tick);
  }
  return Shown::timedOut;
}

void shell_start_to_window_shown(benchmark::State& state) {
  Xvfb x;
  xcb_connection_t* connection = xcb_connect(x.display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    state.SkipWithError("cannot reach Xvfb");
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);

  double best = 1e9, worstRss = 0;
  for (auto _ : state) {
    const fs::path runtime = fs::temp_directory_path() / ("kq-shell-bench-" + std::to_string(getpid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const Clock::time_point start = Clock::now();
    const pid_t bramo = spawn({KQ_BRAMO_PATH}, {"DISPLAY=" + x.display, "QT_QPA_PLATFORM=xcb",
                                                "XDG_RUNTIME_DIR=" + runtime.string(),
                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"});
    const Shown shown = waitForMappedWindow(connection, bramo, start + kShowLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (shown == Shown::mapped) {
      std::this_thread::sleep_for(kIdleAfterShow);
      worstRss = std::max(worstRss, residentMb(bramo));
    }
    if (shown != Shown::exited) stop(bramo);
    fs::remove_all(runtime);
    if (shown != Shown::mapped) {
      state.SkipWithError(shown == Shown::exited ? "bramo ended before it showed a window"
                                                 : "bramo did not show a window within 20 s");
      break;
    }
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  xcb_disconnect(connection);
  state.counters["rss_mb"] = worstRss;
  figures.bestStart = best;
  figures.worstRssMb = worstRss;
}

BENCHMARK(shell_start_to_window_shown)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// bramo and the probing application library in a private install, with a fresh private profile.
class ProbedBramo {
 public:
  ProbedBramo(const Xvfb& x, bool minimise) {
    root_ = fs::temp_directory_path() / ("kq-shell-bench-root-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "install" / "data");
    fs::copy_file(KQ_BRAMO_PATH, root_ / "install" / "bramo");
    fs::copy_file(KQ_SHELL_BENCH_APP_PATH, root_ / "install" / "data" / "libapp.so");
    std::vector<std::string> env{"DISPLAY=" + x.display, "QT_QPA_PLATFORM=xcb", "KQ_BENCH_SHELL=1",
                                 "HOME=" + (root_ / "home").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"};
    for (const char* dir : {"runtime", "data", "config", "cache"}) {
      fs::create_directories(root_ / "home" / dir);
      fs::permissions(root_ / "home" / dir, fs::perms::owner_all);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "home" / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "home" / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "home" / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "home" / "cache").string());
    if (minimise) env.push_back("KQ_BENCH_MINIMIZE=1");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    start_ = Clock::now();
    pid_ = spawn({(root_ / "install" / "bramo").string()}, env, -1, fds[1]);
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ProbedBramo() {
    stop(pid_);
    close(out_);
    fs::remove_all(root_);
  }
  // Seconds from the start until the probe printed `line`; negative when it did not in time.
  double waitForLine(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (output_.find("[ShellBench] " + line + "\n") != std::string::npos)
        return std::chrono::duration<double>(Clock::now() - start_).count();
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) return -1;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(out_, &readable);
      timeval tick{0, 1000};
      select(out_ + 1, &readable, nullptr, nullptr, &tick);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point start_;
  std::string output_;
};

void shell_start_to_root_shell_shown(benchmark::State& state) {
  Xvfb x;
  double best = 1e9;
  for (auto _ : state) {
    ProbedBramo bramo(x, false);
    const double seconds = bramo.waitForLine("root shell shown", kShowLimit);
    if (seconds < 0) {
      state.SkipWithError("bramo did not show the root shell within 20 s");
      break;
    }
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  figures.bestShellShown = best;
}

BENCHMARK(shell_start_to_root_shell_shown)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void shell_memory_idle_then_trimmed(benchmark::State& state) {
  Xvfb x;
  for (auto _ : state) {
    ProbedBramo bramo(x, true);
    if (bramo.waitForLine("idle", kShowLimit) < 0) {
      state.SkipWithError("bramo did not show the root shell within 20 s");
      break;
    }
    figures.idleRssMb = residentMb(bramo.pid());
    if (bramo.waitForLine("minimized", std::chrono::seconds(5)) < 0) {
      state.SkipWithError("bramo did not minimise its window");
      break;
    }
    std::this_thread::sleep_for(kTrimAfterMinimise);
    figures.trimmedRssMb = residentMb(bramo.pid());
  }
  state.counters["idle_rss_mb"] = figures.idleRssMb;
  state.counters["trimmed_rss_mb"] = figures.trimmedRssMb;
}

BENCHMARK(shell_memory_idle_then_trimmed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.worstRssMb > 0) {
    std::printf("shell_start (best of 3): %.0f ms from process start to window shown (target < 500 ms)\n",
                figures.bestStart * 1000);
    std::printf("shell_idle_memory (worst of 3): %.1f MB resident once idle after start (target < 80 MB)\n",
                figures.worstRssMb);
  }
  if (figures.bestShellShown > 0)
    std::printf("shell_root_shown (best of 3): %.0f ms from process start to root shell shown (target <= 300 ms)\n",
                figures.bestShellShown * 1000);
  if (figures.trimmedRssMb > 0)
    std::printf("shell_memory: %.1f MB resident idle with the root shell (target <= 80 MB), %.1f MB after a minimise "
                "and one trim (target <= 60 MB)\n",
                figures.idleRssMb, figures.trimmedRssMb);
  return 0;
}
