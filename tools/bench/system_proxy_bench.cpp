// The Linux desktop proxy against the real desktop tools, one backend at a time:
//   system_proxy_gnome: gsettings on a keyfile in a temporary XDG_CONFIG_HOME
//   system_proxy_kde: kwriteconfig5/kreadconfig5 on a temporary XDG_CONFIG_HOME, the desktop KDE,
//     a private session bus for the reparse signal
// Each runs a few cycles of capture, apply + verify, and restore over a temporary preferences
// store, counting the child processes each step started through the command runner, and times a
// bare read of the mode (`gsettings get ... mode`, `kreadconfig5 ... ProxyType`) a few times,
// beside the same read through our runner and a bare write (figures for comparison only). GNOME
// goes through GIO in this process where it reaches the keyfile, as the app does; its state
// reads and writes are counted as the gsettings processes they would otherwise be.
// Budgets: each step's median time <= 1.3 x (its processes x the bare read's median); a GNOME
// state read takes one process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/api_domain_manager.h"
#include "client/foundation/platform/child_process.h"
#include "client/system_route/desktop_proxy_runner.h"
#include "client/system_route/desktop_system_proxy_ops.h"
#include "client/system_route/gio_proxy_settings.h"
#include "client/system_route/gnome_proxy_backend.h"
#include "client/system_route/kde_proxy_backend.h"
#include "client/system_route/linux_desktop_proxy.h"
#include "client/system_route/windows/windows_proxy_bypass.h"
#include "tools/test_support/temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr kq::LocalProxyListeners kListeners{21081, 21080};
constexpr int kCycles = 5;
constexpr int kBareRunsPerCycle = 3;
constexpr double kBudgetFactor = 1.3;

double msSince(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct BareResult {
  int exitCode = -1;
  std::string standardOutput;
};

// One program straight from posix_spawn, its output read through a pipe: the cost of the process
// alone, without our runner.
BareResult runBare(const std::string& program, const std::vector<std::string>& arguments,
                   const kq::ProcessEnvironment& overrides) {
  std::vector<std::string> envText;
  for (const auto& [name, value] : kq::childProcessEnvironment(overrides)) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  BareResult result;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.standardOutput.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Child processes started through the runner, by program.
struct ProcessCount {
  std::map<std::string, int> byProgram;
  int total = 0;
  double childMs = 0;  // spent waiting for the commands, the rest of a step is our own
  void reset() { *this = {}; }
  std::string text() const {
    std::string out;
    for (const auto& [program, n] : byProgram) out += (out.empty() ? "" : ", ") + program + " " + std::to_string(n);
    return out;
  }
};

// A free coroutine with its inputs by value: the runner's std::function may go while it runs.
QCoro::Task<kq::ProxyCommandResult> countedRun(kq::ProxyProcessRunner real, std::shared_ptr<ProcessCount> count,
                                               kq::ProxyCommand command) {
  ++count->total;
  ++count->byProgram[command.program];
  const auto started = Steady::now();
  kq::ProxyCommandResult result = co_await real(std::move(command));
  count->childMs += msSince(started);
  co_return result;
}

kq::ProxyProcessRunner countingRunner(kq::ProxyProcessRunner real, std::shared_ptr<ProcessCount> count) {
  return [real = std::move(real), count = std::move(count)](kq::ProxyCommand command) {
    return countedRun(real, count, std::move(command));
  };
}

// GNOME's settings calls, each of which is one gsettings process on the command path: the in-process
// path is held to the budget of the work it replaces.
class CountedGnome : public kq::GnomeProxyBackend {
 public:
  CountedGnome(kq::LinuxProxyCommand command, std::shared_ptr<const kq::GioProxySettings> settings,
               std::shared_ptr<ProcessCount> count)
      : GnomeProxyBackend(std::move(command), std::move(settings)), count_(std::move(count)) {}
  QCoro::Task<kq::ProxyItemValues> readAll() const override {
    countCall("gio read");
    return GnomeProxyBackend::readAll();
  }
  QCoro::Task<void> write(const std::string& item, const std::string& value) const override {
    countCall("gio write");
    return GnomeProxyBackend::write(item, value);
  }

 private:
  void countCall(const std::string& what) const {
    ++count_->total;
    ++count_->byProgram[what];
  }
  std::shared_ptr<ProcessCount> count_;
};

// A private session bus for KDE's reparse signal, so dbus-send reaches a daemon as in a session.
class SessionBus {
 public:
  SessionBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                   QStringLiteral("--address=unix:path=") + QString::fromStdString(dir_.file("bus").string())});
    if (!daemon_.waitForStarted(5000)) return;
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = daemon_.readLine().trimmed().toStdString();
  }
  ~SessionBus() {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  const std::string& address() const { return address_; }

 private:
  kq::test::TempDir dir_;
  QProcess daemon_;
  std::string address_;
};

// One backend's rig: its settings folder, the preferences store, the counted command.
struct Desktop {
  std::string name;  // "gnome" / "kde"
  kq::test::TempDir home;
  kq::test::TempDir prefsDir;
  kq::ProcessEnvironment env;
  std::shared_ptr<ProcessCount> count = std::make_shared<ProcessCount>();
  std::optional<kq::LinuxProxyCommand> command;

  // The bare mode read, and a bare listing of every item (to compare before and after).
  std::string bareProgram;
  std::vector<std::string> bareArguments;
  // A bare write of a value already set, for comparison only (most of a step is writes).
  std::string writeProgram;
  std::vector<std::string> writeArguments;
  std::function<std::string()> listing;
  std::function<bool()> seedUser;
  std::function<bool()> applied;

  std::shared_ptr<kq::DesktopSystemProxyOps> ops(std::shared_ptr<kq::DesktopProxyBackend> backend,
                                                 kq::PreferencesStore& prefs) const {
    kq::LinuxDesktopProxyConfig config{*command, name == "kde" ? "KDE" : "", {}, &kq::Clock::system(), {backend}, {}};
    config.defaultBypass = kq::defaultProxyBypass(kq::ApiDomainManager::defaultBaseUrls());
    kq::DesktopProxyStateConfig state;
    state.preferences = &prefs;
    state.platform = std::make_shared<kq::LinuxDesktopProxy>(std::move(config));
    state.journal = [](const std::string&, const std::string&) {};
    return std::make_shared<kq::DesktopSystemProxyOps>(std::make_shared<kq::DesktopProxyState>(std::move(state)));
  }
};

std::unique_ptr<Desktop> gnomeDesktop() {
  auto d = std::make_unique<Desktop>();
  d->name = "gnome";
  d->env = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", d->home.path().string()}};
  d->bareProgram = "gsettings";
  d->bareArguments = {"get", "org.gnome.system.proxy", "mode"};
  d->writeProgram = "gsettings";
  d->writeArguments = {"set", "org.gnome.system.proxy.ftp", "port", "0"};
  Desktop* self = d.get();
  auto gset = [self](const std::string& schema, const std::string& key, const std::string& value) {
    return runBare("gsettings", {"set", schema, key, value}, self->env).exitCode == 0;
  };
  d->listing = [self] { return runBare("gsettings", {"list-recursively", "org.gnome.system.proxy"}, self->env).standardOutput; };
  d->seedUser = [gset] {
    return gset("org.gnome.system.proxy.http", "host", "'user.proxy'") && gset("org.gnome.system.proxy.http", "port", "3128") &&
           gset("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp']") &&
           gset("org.gnome.system.proxy", "mode", "'auto'");
  };
  d->applied = [self] {
    return runBare("gsettings", {"get", "org.gnome.system.proxy", "mode"}, self->env).standardOutput == "'manual'\n";
  };
  return d;
}

std::unique_ptr<Desktop> kdeDesktop(const std::string& busAddress) {
  auto d = std::make_unique<Desktop>();
  d->name = "kde";
  d->env = {{"XDG_CONFIG_HOME", d->home.path().string()}, {"XDG_CURRENT_DESKTOP", "KDE"}};
  if (!busAddress.empty()) d->env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
  d->bareProgram = "kreadconfig5";
  d->bareArguments = {"--file", kq::kKioslaveFile, "--group", kq::kKioslaveGroup, "--key", "ProxyType"};
  d->writeProgram = "kwriteconfig5";
  d->writeArguments = {"--file", kq::kKioslaveFile, "--group", kq::kKioslaveGroup, "--key", "ReversedException", "false"};
  Desktop* self = d.get();
  auto kread = [self](const std::string& key) {
    return runBare("kreadconfig5", {"--file", kq::kKioslaveFile, "--group", kq::kKioslaveGroup, "--key", key}, self->env)
        .standardOutput;
  };
  auto kset = [self](const std::string& key, const std::string& value) {
    return runBare("kwriteconfig5", {"--file", kq::kKioslaveFile, "--group", kq::kKioslaveGroup, "--key", key, value}, self->env)
               .exitCode == 0;
  };
  d->listing = [kread] {
    std::string out;
    for (const char* key : kq::kKdeProxyKeys) out += std::string(key) + "=" + kread(key);
    return out + "ReversedException=" + kread("ReversedException");
  };
  d->seedUser = [kset] {
    return kset("httpProxy", "http://user.proxy 3128") && kset("NoProxyFor", "localhost,*.corp") && kset("ProxyType", "4") &&
           kset("ReversedException", "false");
  };
  d->applied = [kread] { return kread("ProxyType") == "1\n"; };
  return d;
}

struct StepFigures {
  std::vector<double> ms;
  std::vector<double> childMs;
  int processes = 0;  // the most any cycle started
  std::string programs;
};

void addRun(StepFigures& step, double ms, const ProcessCount& count) {
  step.ms.push_back(ms);
  step.childMs.push_back(count.childMs);
  if (count.total >= step.processes) {
    step.processes = count.total;
    step.programs = count.text();
  }
}

// The step's budget, or the text naming it when it was exceeded.
std::string checkBudget(benchmark::State& state, const std::string& label, const StepFigures& step, double bareMs) {
  const double ms = median(step.ms);
  const double budget = kBudgetFactor * step.processes * bareMs;
  state.counters[label + "_ms"] = ms;
  state.counters[label + "_procs"] = step.processes;
  state.counters[label + "_child_ms"] = median(step.childMs);
  state.counters[label + "_budget_ms"] = budget;
  std::printf("  %s: median %.1f ms over %zu cycles (in the commands %.1f ms), %d processes (%s), budget 1.3 x %d x "
              "%.1f = %.1f ms: %s\n",
              label.c_str(), ms, step.ms.size(), median(step.childMs), step.processes, step.programs.c_str(),
              step.processes, bareMs, budget, ms <= budget ? "met" : "EXCEEDED");
  if (ms <= budget) return {};
  char text[200];
  std::snprintf(text, sizeof text, "%s budget exceeded: %.1f ms > 1.3 x %d processes x %.1f ms = %.1f ms", label.c_str(), ms,
                step.processes, bareMs, budget);
  return text;
}

void runDesktop(benchmark::State& state, Desktop& desktop) {
  desktop.command.emplace(std::nullopt, countingRunner(kq::desktopProxyProcessRunner(desktop.env), desktop.count));
  std::shared_ptr<kq::DesktopProxyBackend> backend;
  if (desktop.name == "gnome") {
    if (auto settings = kq::GioProxySettings::open(desktop.env))
      backend = std::make_shared<CountedGnome>(*desktop.command, std::move(settings), desktop.count);
    else if (QCoro::waitFor(kq::GnomeProxyBackend::available(*desktop.command)))
      backend = std::make_shared<kq::GnomeProxyBackend>(*desktop.command);
  } else if (const auto tool = QCoro::waitFor(kq::findKdeConfigTool(*desktop.command))) {
    backend = std::make_shared<kq::KdeProxyBackend>(*desktop.command, *tool);
  }
  if (!backend) return state.SkipWithError(("no " + desktop.name + " settings tool").c_str());
  if (!desktop.seedUser()) return state.SkipWithError("seeding the user's settings failed");
  const std::string userSettings = desktop.listing();

  // The bare call, once untimed to warm the caches, then a few times before each cycle so both
  // see the same load; the same call through our runner shows the runner's own share.
  runBare(desktop.bareProgram, desktop.bareArguments, desktop.env);
  const kq::ProxyProcessRunner plainRunner = kq::desktopProxyProcessRunner(desktop.env);
  std::vector<double> bare, viaRunner, bareWrite;
  auto sampleBare = [&]() -> bool {
    for (int i = 0; i < kBareRunsPerCycle; ++i) {
      auto started = Steady::now();
      const BareResult r = runBare(desktop.bareProgram, desktop.bareArguments, desktop.env);
      bare.push_back(msSince(started));
      started = Steady::now();
      const kq::ProxyCommandResult q = QCoro::waitFor(plainRunner({desktop.bareProgram, desktop.bareArguments}));
      viaRunner.push_back(msSince(started));
      started = Steady::now();
      const BareResult w = runBare(desktop.writeProgram, desktop.writeArguments, desktop.env);
      bareWrite.push_back(msSince(started));
      if (r.exitCode != 0 || q.exitCode != 0 || w.exitCode != 0) return false;
    }
    return true;
  };

  StepFigures apply, restore;
  int readProcesses = 0;
  std::string readPrograms;
  double totalMs = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      if (!sampleBare()) return state.SkipWithError("the bare call failed");
      kq::test::TempDir prefsDir;
      kq::PreferencesStore prefs(prefsDir.file("prefs.json"));
      auto ops = desktop.ops(backend, prefs);
      try {
        desktop.count->reset();
        QCoro::waitFor(backend->readAll());
        readProcesses = std::max(readProcesses, desktop.count->total);
        readPrograms = desktop.count->text();

        ops->clearCapturedProxyEntries();
        QCoro::waitFor(ops->captureDesktopProxyState(kListeners));

        desktop.count->reset();
        auto started = Steady::now();
        QCoro::waitFor(ops->setPlatformRoute(true, kListeners, {}));
        const double applyMs = msSince(started);
        addRun(apply, applyMs, *desktop.count);
        QCoro::waitFor(ops->writeLegacyProxyOwner(kListeners));
        if (!desktop.applied()) return state.SkipWithError("the proxy did not read back as applied");

        desktop.count->reset();
        started = Steady::now();
        const bool recovered = QCoro::waitFor(ops->recoverDesktopProxyState());
        const double restoreMs = msSince(started);
        addRun(restore, restoreMs, *desktop.count);
        if (!recovered) return state.SkipWithError("the restore found no record");
        totalMs += applyMs + restoreMs;
      } catch (...) {
        return state.SkipWithError(kq::errorText(std::current_exception()).c_str());
      }
      if (desktop.listing() != userSettings) return state.SkipWithError("the restore did not give the user's settings back");
    }
    state.SetIterationTime(totalMs / 1000);
  }

  const double bareMs = median(bare);
  const double runnerMs = median(viaRunner);
  const double writeMs = median(bareWrite);
  std::printf("%s: bare `%s` read median %.1f ms over %zu runs (through our runner %.1f ms, a bare `%s` write %.1f ms); "
              "a state read starts %d process(es) (%s)\n",
              desktop.name.c_str(), desktop.bareProgram.c_str(), bareMs, bare.size(), runnerMs,
              desktop.writeProgram.c_str(), writeMs, readProcesses, readPrograms.c_str());
  state.counters["bare_write_ms"] = writeMs;
  state.counters["bare_ms"] = bareMs;
  state.counters["runner_call_ms"] = runnerMs;
  state.counters["read_procs"] = readProcesses;
  std::string failure = checkBudget(state, "apply_verify", apply, bareMs);
  if (const std::string r = checkBudget(state, "restore", restore, bareMs); failure.empty()) failure = r;
  if (desktop.name == "gnome" && readProcesses != 1 && failure.empty())
    failure = "GNOME state read budget exceeded: " + std::to_string(readProcesses) + " processes, one allowed";
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}

void system_proxy_gnome(benchmark::State& state) {
  auto desktop = gnomeDesktop();
  runDesktop(state, *desktop);
}

void system_proxy_kde(benchmark::State& state) {
  SessionBus bus;
  if (bus.address().empty()) return state.SkipWithError("the private session bus did not start");
  auto desktop = kdeDesktop(bus.address());
  runDesktop(state, *desktop);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  benchmark::RegisterBenchmark("system_proxy_gnome", system_proxy_gnome)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("system_proxy_kde", system_proxy_kde)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
