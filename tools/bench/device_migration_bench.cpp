// The device-id passes of the security start-up on an installation that needs nothing (its id is
// not a collided one), over a real store in a temporary folder:
//   device_migration_passes_needing_nothing: the resume pass then the full pass of one start.
//   "ui_cpu_ms" is the UI thread's CPU time over both passes (target <= 10 ms; blocking work runs
//   on workers and does not count), "stall_ms" the longest gap between two turns of its event loop.
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/device/device_fingerprint.h"
#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/device/migration/device_id_migration.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/test_support/temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kTargetMs = 10;
constexpr const char* kAirport = "airport-1";

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class Scope : public kq::IdentityScopeSource {
 public:
  std::optional<kq::ClientBootstrapTransportMode> transportMode() const override {
    return kq::ClientBootstrapTransportMode::v3Required;
  }
  std::string currentAirportId() const override { return kAirport; }
  std::int64_t airportGeneration() const override { return 0; }
  std::int64_t loginGeneration() const override { return 0; }
  std::optional<std::string> trustedApiOrigin() const override { return "https://panel.test"; }
};

// Notes the longest time the UI thread went without turning its event loop.
class StallWatch {
 public:
  StallWatch() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = Steady::now();
      longestMs_ = std::max(longestMs_, std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
    });
  }
  void start() {
    longestMs_ = 0;
    last_ = Steady::now();
    timer_.start();
  }
  // The stretch since the last turn counts too: a pass that never yields is one stall.
  double stop() {
    timer_.stop();
    return std::max(longestMs_, std::chrono::duration<double, std::milli>(Steady::now() - last_).count());
  }

 private:
  QTimer timer_;
  Steady::time_point last_;
  double longestMs_ = 0;
};

// One start's parts: store, keys and fingerprint over a profile signed in under an ordinary id.
struct Installation {
  explicit Installation(const std::filesystem::path& dir)
      : platform(kq::DeviceIdentityPlatform::createNative()), probe(*platform), prefs(dir / "shared_preferences.json"),
        store(prefs, kq::Clock::system(), *platform, probe, status), keys(kq::ClientBootstrapTransportMode::v3Required),
        fingerprint(*platform, {{std::string(32, 'c'), "C2"}}) {
    QCoro::waitFor(store.ensureInitialized());
    keys.setIdentityStorage(&store, &scope);
    QCoro::waitFor(store.write("device_id", "0123456789abcdef0123456789abcdef"));
    links.legacyTransport = [] { return false; };
    links.airportId = [] { return std::string(kAirport); };
    links.apiOrigin = [] { return std::optional<std::string>("https://panel.test"); };
    links.authOperationsInFlight = [] { return 0; };
    links.adoptionDeferred = [] { return false; };
  }
  std::unique_ptr<kq::DeviceIdentityPlatform> platform;
  kq::HardwareIdProbe probe;
  kq::PreferencesStore prefs;
  kq::SecureStorageStatus status;
  kq::SecureStorage store;
  Scope scope;
  kq::KeyManager keys;
  kq::DeviceFingerprint fingerprint;
  kq::DeviceIdMigrationLinks links;
};

std::vector<double> cpuMs;
std::vector<double> stallMs;

void BM_PassesNeedingNothing(benchmark::State& state) {
  kq::test::TempDir dir;
  Installation install(dir.path());
  StallWatch watch;
  for (auto _ : state) {
    kq::DeviceIdMigration migration(install.store, install.keys, install.fingerprint, dir.path() / "support",
                                    kq::Clock::system(), install.links);
    watch.start();
    const double cpuBefore = threadCpuMs();
    const auto start = Steady::now();
    const auto resume = QCoro::waitFor(migration.runResumePass());
    const auto full = QCoro::waitFor(migration.runFullPass());
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    cpuMs.push_back(threadCpuMs() - cpuBefore);
    stallMs.push_back(watch.stop());
    if (resume.outcome != "skip:nothing_to_resume" || full.outcome != "skip:not_collided")
      state.SkipWithError(("unexpected outcome: " + resume.outcome + " / " + full.outcome).c_str());
  }
  state.counters["ui_cpu_ms"] = cpuMs.empty() ? 0 : *std::max_element(cpuMs.begin(), cpuMs.end());
  state.counters["stall_ms"] = stallMs.empty() ? 0 : *std::max_element(stallMs.begin(), stallMs.end());
}
BENCHMARK(BM_PassesNeedingNothing)
    ->Name("device_migration_passes_needing_nothing")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(3);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!cpuMs.empty()) {
    const double worst = *std::max_element(cpuMs.begin(), cpuMs.end());
    std::printf("both passes, UI-thread CPU: median %.2f ms, worst %.2f ms (target <= %.0f ms): %s\n", median(cpuMs),
                worst, kTargetMs, worst <= kTargetMs ? "met" : "MISSED");
    std::printf("both passes, longest UI-thread stall: median %.2f ms, worst %.2f ms\n", median(stallMs),
                *std::max_element(stallMs.begin(), stallMs.end()));
  }
  return 0;
}
