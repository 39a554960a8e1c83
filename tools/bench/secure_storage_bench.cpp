// Secure store: what a start-up pays for its key derivation (PBKDF2, 100,000 iterations, on a
// worker), and what one sealed read and one sealed write cost once the key is held. A write seals
// the value and rewrites the whole preferences file, here with 1,000 sealed records in it.
// "derivations" counts the key derivations per operation: 1 per start-up, 0 per read or write.
// Beside 1 MiB of backup records, an ordinary write should stay within 50 ms. With the entry pool's
// ~31 MiB cache record stored, an unrelated write should take at most 1.3 times as long.
// Start to ready: a new process up to its first protected read, on a plain profile, on one whose
// value only a fallback key opens, and on a first start in keyring mode after a host rename
// (within 1 s).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QtCore/QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/fallback_key_search.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_key_candidate.h"

namespace {

namespace fs = std::filesystem;

struct BenchStore {
  explicit BenchStore(const fs::path& file)
      : platform(kq::DeviceIdentityPlatform::createNative()), probe(*platform), prefs(file),
        store(prefs, kq::Clock::system(), *platform, probe, status) {}
  std::unique_ptr<kq::DeviceIdentityPlatform> platform;
  kq::HardwareIdProbe probe;
  kq::PreferencesStore prefs;
  kq::SecureStorageStatus status;
  kq::SecureStorage store;
};

fs::path benchFolder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string("kq-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_startup_derivation(benchmark::State& state) {
  const fs::path dir = benchFolder("secure-start");
  const fs::path file = dir / "shared_preferences.json";
  { BenchStore first(file); QCoro::waitFor(first.store.ensureInitialized()); }  // salt in place
  std::int64_t derivations = 0;
  for (auto _ : state) {
    BenchStore process(file);  // a new process: nothing memoised
    QCoro::waitFor(process.store.ensureInitialized());
    derivations += process.store.kdfStats().started;
  }
  state.counters["derivations"] = benchmark::Counter(double(derivations), benchmark::Counter::kAvgIterations);
  fs::remove_all(dir);
}
BENCHMARK(BM_startup_derivation)->Name("secure_startup_derivation")->Unit(benchmark::kMillisecond)->UseRealTime();

// A started store over a file with 1,000 sealed records.
struct FilledStore {
  FilledStore() : dir(benchFolder("secure-1000")), bench(std::make_unique<BenchStore>(dir / "shared_preferences.json")) {
    QCoro::waitFor(bench->store.ensureInitialized());
    // Each record sealed for its own preference key, as the store writes them.
    for (int i = 0; i < 1000; ++i) {
      const std::string key = "secure_bench_" + std::to_string(i);
      bench->prefs.setString(key, bench->store.seal(std::string(200, 'v'), key));
    }
  }
  ~FilledStore() {
    bench.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<BenchStore> bench;
};

void BM_sealed_read(benchmark::State& state) {
  FilledStore filled;
  kq::SecureStorage& s = filled.bench->store;
  QCoro::waitFor(s.write("auth_api_token", std::string(200, 't')));
  const auto before = s.kdfStats().started;
  for (auto _ : state) benchmark::DoNotOptimize(QCoro::waitFor(s.read("auth_api_token")));
  state.counters["derivations"] = double(s.kdfStats().started - before);
}
BENCHMARK(BM_sealed_read)->Name("secure_sealed_read")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_sealed_write_1000_records(benchmark::State& state) {
  FilledStore filled;
  kq::SecureStorage& s = filled.bench->store;
  const auto before = s.kdfStats().started;
  int n = 0;
  for (auto _ : state) QCoro::waitFor(s.write("auth_api_token", "token-" + std::to_string(n++)));
  state.counters["derivations"] = double(s.kdfStats().started - before);
  state.counters["file_bytes"] = double(fs::file_size(filled.bench->prefs.file()));
}
BENCHMARK(BM_sealed_write_1000_records)->Name("secure_sealed_write_1000_records")->Unit(benchmark::kMillisecond)->UseRealTime();

// An unrelated write with the entry pool's cache record (~31 MiB, near the most it may hold)
// stored, against the same write without it (target: at most 1.3 times).
double unrelatedWriteMs(bool withRecord, benchmark::State* state) {
  const fs::path dir = benchFolder(withRecord ? "secure-record" : "secure-norecord");
  double total = 0;
  int runs = 0;
  {
    BenchStore bench(dir / "shared_preferences.json");
    QCoro::waitFor(bench.store.ensureInitialized());
    if (withRecord) {
      std::string record;
      while (record.size() < (31u << 20)) record += R"({"addr":"relay-1.example","port":443,"priority":100},)";
      QCoro::waitFor(bench.store.write("entry_pool_snapshot", record));
    }
    QCoro::waitFor(bench.store.write("auth_api_token", "token"));
    for (int n = 0; n < 5; ++n) {
      const auto start = std::chrono::steady_clock::now();
      QCoro::waitFor(bench.store.write("auth_api_token", "token-" + std::to_string(n)));
      total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ++runs;
    }
    if (state) state->counters["file_bytes"] = double(fs::file_size(bench.prefs.file()));
  }
  fs::remove_all(dir);
  return total / runs;
}

void BM_unrelated_write_with_entry_pool_record(benchmark::State& state) {
  double with = 0, without = 0;
  for (auto _ : state) {
    without = unrelatedWriteMs(false, nullptr);
    with = unrelatedWriteMs(true, &state);
  }
  state.counters["write_ms_without"] = without;
  state.counters["write_ms_with"] = with;
  state.counters["with_over_without"] = without > 0 ? with / without : 0;
}
BENCHMARK(BM_unrelated_write_with_entry_pool_record)
    ->Name("secure_unrelated_write_with_entry_pool_record")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A started store with the real backup hook beside 1 MiB of backup records (64 of 16 KiB), one
// of them the superseded record of the field the benchmarks write.
struct BackedUpStore {
  BackedUpStore() : dir(benchFolder("secure-backups")), bench(std::make_unique<BenchStore>(dir / "shared_preferences.json")) {
    kq::installFieldBackups(bench->store, bench->prefs, kq::Clock::system(), bench->status);
    QCoro::waitFor(bench->store.ensureInitialized());
    for (int i = 0; i < 64; ++i) {
      const std::string field = i == 0 ? "auth_api_token" : "bench_" + std::to_string(i);
      const nlohmann::ordered_json record{{"version", 1},
                                          {"slot", field},
                                          {"raw", "ENCv3:" + std::string(16 * 1024, 'b')},
                                          {"tried", nlohmann::ordered_json::array()},
                                          {"superseded_at", 1}};
      bench->prefs.setString("storage_unreadable_v1_" + field, record.dump());
    }
  }
  ~BackedUpStore() {
    bench.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<BenchStore> bench;
};

// The ordinary write: the old value opens, so nothing is copied; the backups cost the check only.
void BM_write_beside_1mib_backups(benchmark::State& state) {
  BackedUpStore backed;
  kq::SecureStorage& s = backed.bench->store;
  QCoro::waitFor(s.write("auth_api_token", "token"));
  int n = 0;
  for (auto _ : state) QCoro::waitFor(s.write("auth_api_token", "token-" + std::to_string(n++)));
  state.counters["file_bytes"] = double(fs::file_size(backed.bench->prefs.file()));
}
BENCHMARK(BM_write_beside_1mib_backups)->Name("secure_write_beside_1mib_backups")->Unit(benchmark::kMillisecond)->UseRealTime();

// The rare costly write: the old value no longer opens, so it is first copied into its record
// (a reload and a rewrite), the record is marked superseded (again both) and the value stored.
void BM_overwrite_unreadable_beside_1mib_backups(benchmark::State& state) {
  BackedUpStore backed;
  kq::SecureStorage& s = backed.bench->store;
  const kq::Bytes gone = kq::CryptoService::randomBytes(32);  // a key this machine no longer has
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    backed.bench->prefs.setString("secure_auth_api_token",
                                  kq::sealed_value::seal(gone, "old-" + std::to_string(n), "secure_auth_api_token"));
    state.ResumeTiming();
    QCoro::waitFor(s.write("auth_api_token", "token-" + std::to_string(n++)));
  }
  state.counters["file_bytes"] = double(fs::file_size(backed.bench->prefs.file()));
}
BENCHMARK(BM_overwrite_unreadable_beside_1mib_backups)
    ->Name("secure_overwrite_unreadable_beside_1mib_backups")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// ---- start to ready ------------------------------------------------------------------------------
// A new process starts the store (with the fallback search and the migration of older forms, as
// in production) and reads one protected value. On the plain profile the value opens under the
// write key: one derivation. On the other it was sealed before two machine inputs changed, so the
// read searches the variants before the one that opens it, then re-seals it (put back before each
// run, outside the timing).

struct ReadyProfile {
  ReadyProfile(const char* name, bool needsFallback) : dir(benchFolder(name)), file(dir / "shared_preferences.json") {
    BenchStore first(file);
    kq::installLegacyKeySupport(first.store);
    QCoro::waitFor(first.store.ensureInitialized());  // salt and migration marker in place
    for (int i = 0; i < 20; ++i) QCoro::waitFor(first.store.write("device_name", std::string(100, 'n')));
    const std::string key = "secure_user_id";
    if (needsFallback) {
      const auto variants = kq::machineIdentityVariants(first.store.machineIdentityInputs(true));
      kq::Bytes variantKey = QCoro::waitFor(first.store.deriveMachineKey(variants.back().parts));
      sealed = kq::sealed_value::seal(variantKey, "u-42", key);
      derivationsExpected = 1 + std::int64_t(variants.size());
    } else {
      sealed = first.store.seal("u-42", key);
      derivationsExpected = 1;
    }
    first.prefs.setString(key, sealed);
  }
  ~ReadyProfile() { fs::remove_all(dir); }
  fs::path dir;
  fs::path file;
  std::string sealed;
  std::int64_t derivationsExpected = 0;
};

void runStartToReady(benchmark::State& state, ReadyProfile& profile) {
  std::int64_t derivations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      kq::PreferencesStore reset(profile.file);
      reset.setString("secure_user_id", profile.sealed);
    }
    state.ResumeTiming();
    BenchStore process(profile.file);
    kq::FallbackKeySearch& search = kq::installLegacyKeySupport(process.store);
    QCoro::waitFor(process.store.ensureInitialized());
    if (QCoro::waitFor(process.store.read("user_id")) != std::optional<std::string>("u-42")) {
      state.SkipWithError("the value did not open");
      break;
    }
    QCoro::waitFor(search.awaitReseals());
    derivations += process.store.kdfStats().started;
  }
  state.counters["derivations"] = benchmark::Counter(double(derivations), benchmark::Counter::kAvgIterations);
  state.counters["derivations_expected"] = double(profile.derivationsExpected);
}

void BM_start_to_ready_plain(benchmark::State& state) {
  ReadyProfile profile("secure-ready-plain", false);
  runStartToReady(state, profile);
}
BENCHMARK(BM_start_to_ready_plain)->Name("secure_start_to_ready_plain")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_start_to_ready_fallback(benchmark::State& state) {
  ReadyProfile profile("secure-ready-fallback", true);
  runStartToReady(state, profile);
}
BENCHMARK(BM_start_to_ready_fallback)->Name("secure_start_to_ready_fallback")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- keyring adoption after a host change -------------------------------------------------------
// A first start in keyring mode (a canonical hardware id through the platform seam) over a profile
// sealed under the machine key of the host's old name, which /etc/hostname still holds: the
// adoption's search opens the proof fields with the "etc_hostname" combination, makes a keyring
// entry and re-seals. The profile goes back to its pre-adoption state before each run.

class RenamedHost final : public kq::DeviceIdentityPlatform {
 public:
  explicit RenamedHost(std::string host) : host_(std::move(host)) {}
  std::string platformName() const override { return "linux"; }
  std::optional<std::string> hostName() const override { return host_; }
  std::optional<std::string> homeDirectory() const override { return "/home/bench"; }
  std::optional<std::string> osVersion() const override { return "Debian GNU/Linux 12 Build 6.1.0"; }
  std::string machineId() const override { return "0123456789abcdef0123456789abcdef"; }
  kq::HardwareIdOutcome readSmbiosOutcome() const override {
    return {kq::HardwareIdStatus::ok, "4C4C4544-0042-3510-8057-B4C04F4A4E32", "smbios_ok"};
  }
  bool readsFirmwareId() const override { return true; }
  std::optional<kq::CanonicalHardwareId> canonicalHardwareId() const override {
    return kq::CanonicalHardwareId{"linux_machine_id", machineId()};
  }
  std::optional<std::string> etcHostname() const override { return "bench-old"; }
  std::optional<std::string> productName() const override { return std::nullopt; }
  std::optional<std::string> computerName() const override { return std::nullopt; }

 private:
  std::string host_;
};

struct KeyringBenchStore {
  KeyringBenchStore(const fs::path& file, std::string host)
      : platform(std::move(host)), probe(platform), prefs(file), store(prefs, kq::Clock::system(), platform, probe, status) {
    kq::installFieldBackups(store, prefs, kq::Clock::system(), status);
    kq::installLegacyKeySupport(store);
  }
  RenamedHost platform;
  kq::HardwareIdProbe probe;
  kq::PreferencesStore prefs;
  kq::SecureStorageStatus status;
  kq::SecureStorage store;
};

void BM_start_to_ready_keyring_adoption(benchmark::State& state) {
  const fs::path dir = benchFolder("secure-ready-adoption");
  const fs::path file = dir / "shared_preferences.json";
  const fs::path sealed = dir / "sealed.json";
  {
    // The old installation: legacy mode on the old host name (no canonical id there).
    class OldHost final : public kq::DeviceIdentityPlatform {
     public:
      std::string platformName() const override { return "linux"; }
      std::optional<std::string> hostName() const override { return "bench-old"; }
      std::optional<std::string> homeDirectory() const override { return "/home/bench"; }
      std::optional<std::string> osVersion() const override { return std::nullopt; }
      std::string machineId() const override { return {}; }
      kq::HardwareIdOutcome readSmbiosOutcome() const override {
        return {kq::HardwareIdStatus::ok, "4C4C4544-0042-3510-8057-B4C04F4A4E32", "smbios_ok"};
      }
      bool readsFirmwareId() const override { return true; }
      std::optional<kq::CanonicalHardwareId> canonicalHardwareId() const override { return std::nullopt; }
      std::optional<std::string> etcHostname() const override { return std::nullopt; }
      std::optional<std::string> productName() const override { return std::nullopt; }
      std::optional<std::string> computerName() const override { return std::nullopt; }
    } old;
    kq::HardwareIdProbe probe(old);
    kq::PreferencesStore prefs(file);
    kq::SecureStorageStatus status;
    kq::SecureStorage store(prefs, kq::Clock::system(), old, probe, status);
    QCoro::waitFor(store.ensureInitialized());
    QCoro::waitFor(store.write("security_client_identity_key_bundle", R"({"storage_version":2,"entries":{}})"));
    QCoro::waitFor(store.write("device_id", "bench-device"));
    QCoro::waitFor(store.write("user_id", "u-42"));
  }
  fs::copy_file(file, sealed, fs::copy_options::overwrite_existing);
  std::int64_t derivations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(sealed, file, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    KeyringBenchStore process(file, "bench-new");
    QCoro::waitFor(process.store.ensureInitialized());
    if (process.store.keyringStatus() != "adopted:etc_hostname" ||
        QCoro::waitFor(process.store.read("user_id")) != std::optional<std::string>("u-42")) {
      state.SkipWithError("the profile was not adopted");
      break;
    }
    derivations += process.store.kdfStats().started;
    state.PauseTiming();
    QCoro::waitFor(process.store.awaitPendingWrite());  // the post-start sweep, outside the timing
    state.ResumeTiming();
  }
  state.counters["derivations"] = benchmark::Counter(double(derivations), benchmark::Counter::kAvgIterations);
  fs::remove_all(dir);
}
BENCHMARK(BM_start_to_ready_keyring_adoption)
    ->Name("secure_start_to_ready_keyring_adoption")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
