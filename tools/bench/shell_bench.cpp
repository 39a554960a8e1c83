// bramo as the user starts it: each run starts a private Xvfb, then bramo with the application
// library beside it, and waits for the X server to map bramo's top-level window.
//   shell_start_to_window_shown: process start until the main window is mapped (target < 0.5 s)
//   resident memory: VmRSS of bramo 3 s after its window was shown (target < 80 MB)
// The start-up gate runs bramo from a private install with a probe in its application library that
// reports the moments the window, the sign-in screen and the root shell are shown. A local test
// panel is named in the settings file this build trusts while these run:
//   shell_start_to_sign_in_shown: a fresh profile, the panel up (the security start-up fetches its
//     bootstrap first): process start until the sign-in screen is shown (target <= 1 s)
//   shell_start_to_shell_saved_session: a profile signed in once (a saved session with a fresh
//     offline trust), the panel stopped since: process start until the root shell is shown
//     (target <= 1 s, and <= 200 ms after the window was shown)
//   shell_memory_idle_then_trimmed: that profile again; VmRSS 3 s after the shell was shown (target
//     <= 80 MB), then after the window was minimised and the memory trim ran 60 s later (target
//     <= 60 MB)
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
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kShowLimit = std::chrono::seconds(20);
constexpr auto kIdleAfterShow = std::chrono::seconds(3);
constexpr auto kSignInLimit = std::chrono::seconds(60);

constexpr auto kTrimAfterMinimise = std::chrono::seconds(63);  // the trim runs 60 s after

struct Figures {
  double bestStart = 0;  // seconds
  double worstRssMb = 0;
  double bestSignInShown = 0;  // seconds
  double bestSavedSessionShell = 0, worstShellAfterWindow = 0;  // seconds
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

// bramo and the probing application library in a private install, with a private profile (home
// and XDG folders) that lasts as long as the object.
class Profile {
 public:
  Profile() {
    fs::create_directories(install() / "data");
    fs::copy_file(KQ_BRAMO_PATH, bramo());
    fs::copy_file(KQ_SHELL_BENCH_APP_PATH, install() / "data" / "libapp.so");
    env_ = {"HOME=" + home().string()};
    for (const auto& [dir, variable] : {std::pair{"runtime", "XDG_RUNTIME_DIR"}, std::pair{"data", "XDG_DATA_HOME"},
                                        std::pair{"config", "XDG_CONFIG_HOME"}, std::pair{"cache", "XDG_CACHE_HOME"}}) {
      fs::create_directories(home() / dir);
      fs::permissions(home() / dir, fs::perms::owner_all);
      env_.push_back(std::string(variable) + "=" + (home() / dir).string());
    }
  }
  fs::path bramo() const { return install() / "bramo"; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  fs::path install() const { return root_.path() / "install"; }
  fs::path home() const { return root_.path() / "home"; }

  kq::test::TempDir root_;
  std::vector<std::string> env_;
};

// One start of the probed bramo in a profile, ended with the object.
class ProbedBramo {
 public:
  ProbedBramo(const Xvfb& x, const Profile& profile, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env{"DISPLAY=" + x.display, "QT_QPA_PLATFORM=xcb", "KQ_BENCH_SHELL=1",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session"};
    env.insert(env.end(), profile.env().begin(), profile.env().end());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    start_ = Clock::now();
    pid_ = spawn({profile.bramo().string()}, env, -1, fds[1]);
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ProbedBramo() {
    if (!ended_) stop(pid_);
    close(out_);
  }
  // Seconds from the start until the probe printed `line`; negative when it did not in time.
  double waitForLine(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!seen_.count(line) && Clock::now() < deadline && read()) {
    }
    return seen_.count(line) ? seen_[line] : -1;
  }
  bool printed(const std::string& line) const { return seen_.count(line) != 0; }
  // Until bramo has ended by itself; false when it did not in time.
  bool waitForExit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && read()) {
    }
    return ended_;
  }
  pid_t pid() const { return pid_; }

 private:
  // Takes in what the probe printed, noting when each line arrived; false once bramo has ended.
  bool read() {
    if (ended_) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      const double at = std::chrono::duration<double>(Clock::now() - start_).count();
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
        const std::string prefix = "[ShellBench] ";
        if (pending_.rfind(prefix, 0) == 0) seen_.emplace(pending_.substr(prefix.size(), end - prefix.size()), at);
      }
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ended_ = true;
      return false;
    }
    if (n == 0) {
      // The end of its output: bramo is ending.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(out_, &readable);
    timeval tick{0, 1000};
    select(out_ + 1, &readable, nullptr, nullptr, &tick);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  Clock::time_point start_;
  std::string pending_;
  std::map<std::string, double> seen_;
};

void shell_start_to_sign_in_shown(benchmark::State& state) {
  try {
    Xvfb x;
    const kq::test::TestPanel panel;
    const kq::test::PanelSettingsFile settings(panel, KQ_PANEL_SETTINGS_FILE);
    double best = 1e9;
    for (auto _ : state) {
      const Profile profile;
      ProbedBramo bramo(x, profile);
      const double seconds = bramo.waitForLine("sign-in shown", kShowLimit);
      if (seconds < 0) {
        state.SkipWithError("bramo did not show the sign-in screen within 20 s");
        break;
      }
      state.SetIterationTime(seconds);
      best = std::min(best, seconds);
    }
    figures.bestSignInShown = best;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(shell_start_to_sign_in_shown)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A profile signed in once, through the sign-in screen, to a local panel that has stopped since:
// its saved session carries a fresh offline trust. Made on first use; the benchmarks that start
// from it write the panel's settings again, as the profile's session belongs to that panel.
struct SignedIn {
  kq::test::TestPanel panel;
  Profile profile;
};
std::unique_ptr<SignedIn> signedIn;

SignedIn& signedInProfile() {
  if (signedIn) return *signedIn;
  auto made = std::make_unique<SignedIn>();
  const std::string email = "bench@example.test";
  const std::string password = "bench-" + std::to_string(std::random_device{}());
  made->panel.control("/users", {{"email", email}, {"password", password}});
  {
    const kq::test::PanelSettingsFile settings(made->panel, KQ_PANEL_SETTINGS_FILE);
    Xvfb x;
    ProbedBramo bramo(x, made->profile,
                      {"KQ_BENCH_SIGN_IN_EMAIL=" + email, "KQ_BENCH_SIGN_IN_PASSWORD=" + password});
    if (bramo.waitForLine("signed in", kSignInLimit) < 0 || !bramo.waitForExit(std::chrono::seconds(10)))
      throw std::runtime_error("bramo did not sign in to the local panel and quit");
  }
  made->panel.stop();
  signedIn = std::move(made);
  return *signedIn;
}

void shell_start_to_shell_saved_session(benchmark::State& state) {
  try {
    SignedIn& account = signedInProfile();
    const kq::test::PanelSettingsFile settings(account.panel, KQ_PANEL_SETTINGS_FILE);
    Xvfb x;
    double best = 1e9, worstAfterWindow = 0;
    for (auto _ : state) {
      ProbedBramo bramo(x, account.profile);
      const double shell = bramo.waitForLine("root shell shown", kShowLimit);
      // The shell is shown only inside the shown window.
      const double window = bramo.waitForLine("window shown", std::chrono::seconds(0));
      if (shell < 0 || window < 0 || bramo.printed("sign-in shown")) {
        state.SkipWithError("bramo did not open the root shell from the saved session within 20 s");
        break;
      }
      state.SetIterationTime(shell);
      best = std::min(best, shell);
      worstAfterWindow = std::max(worstAfterWindow, shell - window);
    }
    state.counters["after_window_ms"] = worstAfterWindow * 1000;
    figures.bestSavedSessionShell = best;
    figures.worstShellAfterWindow = worstAfterWindow;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(shell_start_to_shell_saved_session)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void shell_memory_idle_then_trimmed(benchmark::State& state) {
  try {
    SignedIn& account = signedInProfile();
    const kq::test::PanelSettingsFile settings(account.panel, KQ_PANEL_SETTINGS_FILE);
    Xvfb x;
    for (auto _ : state) {
      ProbedBramo bramo(x, account.profile, {"KQ_BENCH_MINIMIZE=1"});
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
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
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
  signedIn.reset();
  if (figures.worstRssMb > 0) {
    std::printf("shell_start (best of 3): %.0f ms from process start to window shown (target < 500 ms)\n",
                figures.bestStart * 1000);
    std::printf("shell_idle_memory (worst of 3): %.1f MB resident once idle after start (target < 80 MB)\n",
                figures.worstRssMb);
  }
  if (figures.bestSignInShown > 0)
    std::printf("shell_sign_in_shown (best of 3): %.0f ms from process start to the sign-in screen in a fresh profile "
                "(target <= 1000 ms)\n",
                figures.bestSignInShown * 1000);
  if (figures.bestSavedSessionShell > 0)
    std::printf("shell_saved_session (best of 3): %.0f ms from process start to root shell shown from a saved session "
                "without the panel (target <= 1000 ms); at most %.0f ms after the window was shown (target <= 200 ms)\n",
                figures.bestSavedSessionShell * 1000, figures.worstShellAfterWindow * 1000);
  if (figures.trimmedRssMb > 0)
    std::printf("shell_memory: %.1f MB resident idle with the root shell (target <= 80 MB), %.1f MB after a minimise "
                "and one trim (target <= 60 MB)\n",
                figures.idleRssMb, figures.trimmedRssMb);
  return 0;
}
