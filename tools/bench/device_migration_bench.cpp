// The device-id passes of the security start-up on an installation that needs nothing (its id is
// not a collided one), over a real store in a temporary folder:
//   device_migration_passes_needing_nothing: the resume pass then the full pass of one start.
//   "ui_cpu_ms" is the UI thread's CPU time over both passes (target <= 10 ms; blocking work runs
//   on workers and does not count), "stall_ms" the longest gap between two turns of its event loop.
//   device_migration_step: the full pass of a start on a collided id, which migrates at the local
//   test panel over the real HTTPS client (key pair, request, the answer sealed to the request's
//   key, the switch; the re-login is counted, not run): "stall_ms" is the longest UI-thread stall
//   (target <= 50 ms). The step's durable writes flush on workers.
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
#include "client/device/testing/collided_panel_account.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr double kTargetMs = 10;
constexpr double kStepTargetMs = 50;
constexpr const char* kAirport = "airport-1";
const std::string kCollided(32, 'c');

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class Scope : public kq::IdentityScopeSource {
 public:
  Scope(std::string airport, std::string origin) : airport_(std::move(airport)), origin_(std::move(origin)) {}
  std::optional<kq::ClientBootstrapTransportMode> transportMode() const override {
    return kq::ClientBootstrapTransportMode::v3Required;
  }
  std::string currentAirportId() const override { return airport_; }
  std::int64_t airportGeneration() const override { return 0; }
  std::int64_t loginGeneration() const override { return 0; }
  std::optional<std::string> trustedApiOrigin() const override { return origin_; }

 private:
  std::string airport_;
  std::string origin_;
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

// One start's parts: store, keys and fingerprint over a profile signed in under deviceId.
struct Installation {
  Installation(const std::filesystem::path& dir, const std::string& deviceId, std::string airport = kAirport,
               std::string origin = "https://panel.test")
      : platform(kq::DeviceIdentityPlatform::createNative()), probe(*platform), prefs(dir / "shared_preferences.json"),
        store(prefs, kq::Clock::system(), *platform, probe, status), scope(airport, origin),
        keys(kq::ClientBootstrapTransportMode::v3Required),
        fingerprint(*platform, {{kCollided, "C2"}}) {
    QCoro::waitFor(store.ensureInitialized());
    keys.setIdentityStorage(&store, &scope);
    QCoro::waitFor(store.write("device_id", deviceId));
    links.legacyTransport = [] { return false; };
    links.airportId = [airport] { return airport; };
    links.apiOrigin = [origin] { return std::optional<std::string>(origin); };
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

// An installation on the collided id, signed in at the panel, whose migration posts there.
struct MigratingInstallation {
  MigratingInstallation(const std::filesystem::path& dir, const kq::test::TestPanel& panel, const std::string& email)
      : install(dir, kCollided, panel.airportId(), panel.origins().at(0)), tls(panel.caPem()),
        resolver(kq::Clock::system(), noAirport, panel.airportId()), pinning("https://api.pinned.test", {}, {}),
        http(kq::Clock::system(), resolver, tls, pinning, reality) {
    install.keys.setRsaKeyPairStore(
        std::make_unique<kq::RsaKeyPairStore>(install.store, [] { return std::optional<kq::Bytes>(kq::Bytes(32, 7)); }));
    kq::DeviceIdMigrationLinks& links = install.links;
    links.deviceName = []() -> QCoro::Task<std::string> { co_return std::string("Linux PC"); };
    links.postJson = [this](std::string url, nlohmann::ordered_json body, kq::HttpHeaders headers,
                            std::chrono::milliseconds limit) {
      return http.postJson(std::move(url), std::move(body), std::move(headers), limit);
    };
    links.adoptMigratedId = [](const std::string&) {};
    links.nextLoginGeneration = [] {};
    links.resetEncryptedSession = [] {};
    links.reloginForMigration = [this](std::string) -> QCoro::Task<std::string> {
      ++relogins;
      co_return std::string("renewed");
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    kq::test::CollidedPanelAccount account = kq::test::openCollidedPanelAccount(panel, kCollided, email, true, now.count());
    QCoro::waitFor(install.keys.writeKeyBundle(panel.airportId(), kCollided, std::move(account.bundleEntry)));
  }
  Installation install;
  kq::SecureSocketContextProvider tls;
  kq::NoAirportConfiguration noAirport;
  kq::NameResolver resolver;
  kq::CertificatePinning pinning;
  kq::NoApiRealityRoute reality;
  kq::RhttpClient http;
  int relogins = 0;
};

std::vector<double> cpuMs;
std::vector<double> stallMs;

void BM_PassesNeedingNothing(benchmark::State& state) {
  kq::test::TempDir dir;
  Installation install(dir.path(), "0123456789abcdef0123456789abcdef");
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

// The stall watch turns the event loop without pause, so the step's UI-thread CPU time is not told.
std::vector<double> stepStallMs;

// Each run migrates a fresh installation of its own panel account.
void BM_MigrationStep(benchmark::State& state) {
  kq::test::TestPanel panel;
  StallWatch watch;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kq::test::TempDir dir;
    MigratingInstallation migrating(dir.path(), panel, "step" + std::to_string(run++) + "@example.test");
    kq::DeviceIdMigration migration(migrating.install.store, migrating.install.keys, migrating.install.fingerprint,
                                    dir.path() / "support", kq::Clock::system(), migrating.install.links);
    // A process builds its TLS context (loading the system's roots, ~70 ms) once, at its first HTTPS
    // request: the bootstrap walk, which precedes any migration. Each run's fresh provider builds it
    // here, so the step pays only its own connection and handshake.
    (void)migrating.tls.context();
    state.ResumeTiming();
    watch.start();
    const auto start = Steady::now();
    const auto full = QCoro::waitFor(migration.runFullPass());
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    stepStallMs.push_back(watch.stop());
    if (full.outcome != "switched" || migrating.relogins != 1)
      state.SkipWithError(("unexpected outcome: " + full.outcome).c_str());
  }
  state.counters["stall_ms"] = stepStallMs.empty() ? 0 : *std::max_element(stepStallMs.begin(), stepStallMs.end());
}
BENCHMARK(BM_MigrationStep)
    ->Name("device_migration_step")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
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
  if (!stepStallMs.empty()) {
    const double worst = *std::max_element(stepStallMs.begin(), stepStallMs.end());
    std::printf("migration step, longest UI-thread stall: median %.2f ms, worst %.2f ms (target <= %.0f ms): %s\n",
                median(stepStallMs), worst, kStepTargetMs, worst <= kStepTargetMs ? "met" : "MISSED");
  }
  return 0;
}
