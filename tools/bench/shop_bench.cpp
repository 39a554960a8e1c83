// Order fences: a submission arms a fence and settles it later, each one locked read, merge check
// and sealed write of the fence document. With 256 fences stored (the document's limit, the one
// armed here included) an operation should cost at most 1.3 x a bare readWithState plus writeJson
// of the same document. Both run once per iteration, interleaved, so the file is alike for both;
// "ratio" is the median of (arm + settle) / 2 over the median of the bare pair.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QtCore/QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/plan_order_fence_storage.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr double kTargetRatio = 1.3;

double secondsSince(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

fs::path freshFolder() {
  const fs::path dir = fs::temp_directory_path() / ("kq-bench-fences-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct FenceStore {
  FenceStore()
      : dir(freshFolder()), platform(kq::DeviceIdentityPlatform::createNative()), probe(*platform),
        prefs(dir / "shared_preferences.json"),
        store(prefs, kq::Clock::system(), *platform, probe, status), storage(store), fence(storage, kq::Clock::system()) {
    kq::installFieldBackups(store, prefs, kq::Clock::system(), status);
    QCoro::waitFor(store.ensureInitialized());
    for (int plan = 1; plan < 256; ++plan) QCoro::waitFor(fence.arm("AIRPORT_BENCH", "account", "", "month_price", plan));
  }
  ~FenceStore() { fs::remove_all(dir); }

  fs::path dir;
  std::unique_ptr<kq::DeviceIdentityPlatform> platform;
  kq::HardwareIdProbe probe;
  kq::PreferencesStore prefs;
  kq::SecureStorageStatus status;
  kq::SecureStorage store;
  kq::SecurePlanOrderFenceStorage storage;
  kq::PlanOrderFence fence;
};

void BM_fence_arm_and_settle(benchmark::State& state) {
  FenceStore s;
  const std::string key = kq::SecurePlanOrderFenceStorage::kDocumentKey;
  std::vector<double> fenceSeconds, bareSeconds;
  for (auto _ : state) {
    auto start = Steady::now();
    const kq::PlanOrderFenceRecord armed = QCoro::waitFor(s.fence.arm("AIRPORT_BENCH", "account", "", "month_price", 999));
    QCoro::waitFor(s.fence.settle("AIRPORT_BENCH", "account", armed.attemptId, 999));
    fenceSeconds.push_back(secondsSince(start) / 2);

    start = Steady::now();
    const kq::StorageReadResult read = QCoro::waitFor(s.store.readWithState(key));
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(read.value.value_or("{}"), nullptr, false);
    QCoro::waitFor(s.store.writeJson(key, document.is_discarded() ? nlohmann::ordered_json::object() : document));
    bareSeconds.push_back(secondsSince(start));
  }
  const double ratio = median(fenceSeconds) / std::max(median(bareSeconds), 1e-12);
  state.counters["fence_ms"] = median(fenceSeconds) * 1000;
  state.counters["bare_ms"] = median(bareSeconds) * 1000;
  state.counters["ratio"] = ratio;
  state.counters["within_target"] = ratio <= kTargetRatio ? 1 : 0;
  state.counters["file_bytes"] = double(fs::file_size(s.prefs.file()));
}
BENCHMARK(BM_fence_arm_and_settle)->Name("shop_fence_arm_and_settle_256")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
