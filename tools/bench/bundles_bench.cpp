// Policy bundles: what the 1 s status poll and the journal cost.
// - bundles_refresh_changed: a reader that has published nothing yet refreshes the status of a
//   core holding 500 rows of each of the four kinds (target <= 5 ms).
// - bundles_refresh_unchanged: the same reader refreshes again with nothing changed (<= 0.5 ms).
// - bundles_journal: 32 envelopes near 5 MiB written and read back through the journal, against
//   writeFileAtomic and a read of the same bytes (target <= 1.5 x by median). Each timed part
//   starts with the allocator's free memory given back (malloc_trim): otherwise whether a part
//   met warm pages or faulted in fresh ones followed the allocator thresholds that earlier
//   benchmarks had set, and the journal measured more in the whole binary than alone. The file
//   system's flushes vary by tens of milliseconds under load: at least 3 s of journal time.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/bundles/bundle_runtime.h"
#include "client/bundles/confirmed_envelope_journal.h"
#include "client/bundles/zuvavoroz_bundle_calls.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/platform/atomic_file.h"
#include "native/zuvavoroz/testing/bundle_signer.h"
#include "tools/test_support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr int kRowsPerKind = 500;
constexpr double kChangedTargetMs = 5.0;
constexpr double kUnchangedTargetMs = 0.5;
constexpr double kJournalTargetRatio = 1.5;

double secondsSince(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The stand-in core of this build, holding 4 x 500 active rows signed by a test publisher.
struct LoadedCore {
  LoadedCore() {
    kq::ZuvavOrozSetup setup;
    setup.executableDir = KQ_BUILD_BIN_DIR;
    core = std::make_unique<kq::ZuvavOroz>(setup);
    if (!QCoro::waitFor(core->initialize())) throw std::runtime_error("the stand-in core did not load");
    signer.writeTrustFile(dataDir.path());
    if (core->setup(dataDir.path().string()) != 0) throw std::runtime_error("the stand-in core refused its data folder");
    calls = std::make_unique<kq::ZuvavOrozBundleCalls>(*core);
    kq::BundleRuntime runtime(*calls, transitions);
    const std::pair<const char*, const char*> kinds[] = {{"protocol_template", "template_id"}, {"packet_template", "template_id"},
                                                         {"flow_persona", "persona_id"}, {"scenario_policy", "policy_id"}};
    json batch = json::array();
    for (const auto& [kind, idKey] : kinds) {
      for (int i = 0; i < kRowsPerKind; ++i) {
        const std::string id = std::string(kind) + "-" + std::to_string(i);
        batch.push_back(signer.sign({{"bundle_id", id}, {"payload_kind", kind}, {"sequence", i + 1},
                                     {"payload", {{idKey, id}, {"applies_to", {"p0", "p1"}}, {"persona_kind", "low_latency"}}}}));
      }
    }
    if (QCoro::waitFor(runtime.loadMany(batch.dump())) != 4 * kRowsPerKind) throw std::runtime_error("staging failed");
    for (const json& envelope : batch) QCoro::waitFor(runtime.activate(envelope["bundle_id"].get<std::string>()));
  }

  kq::test::TempDir dataDir;
  zuv::testing::BundleSigner signer;
  std::unique_ptr<kq::ZuvavOroz> core;
  std::unique_ptr<kq::ZuvavOrozBundleCalls> calls;
  kq::KillSwitchTransitions transitions;
};

LoadedCore& loadedCore() {
  static LoadedCore* core = new LoadedCore();  // one per run; the core's state is process-wide
  return *core;
}

void bundles_refresh_changed(benchmark::State& state) {
  LoadedCore& loaded = loadedCore();
  std::vector<double> seconds;
  for (auto _ : state) {
    kq::BundleRuntime reader(*loaded.calls, loaded.transitions);
    const auto start = Steady::now();
    const kq::BundleStatus& status = reader.refreshStatus();
    const double elapsed = secondsSince(start);
    benchmark::DoNotOptimize(status);
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  state.counters["median_ms"] = median(seconds) * 1e3;
  state.counters["target_ms"] = kChangedTargetMs;
  if (median(seconds) * 1e3 > kChangedTargetMs) state.SetLabel("over target");
}

void bundles_refresh_unchanged(benchmark::State& state) {
  LoadedCore& loaded = loadedCore();
  kq::BundleRuntime reader(*loaded.calls, loaded.transitions);
  reader.refreshStatus();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Steady::now();
    const kq::BundleStatus& status = reader.refreshStatus();
    const double elapsed = secondsSince(start);
    benchmark::DoNotOptimize(status);
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  state.counters["median_ms"] = median(seconds) * 1e3;
  state.counters["target_ms"] = kUnchangedTargetMs;
  if (median(seconds) * 1e3 > kUnchangedTargetMs) state.SetLabel("over target");
}

void bundles_journal(benchmark::State& state) {
  kq::test::TempDir appSupport;
  kq::ConfirmedEnvelopeJournal journal(appSupport.path());
  const std::string scope = kq::bundleScopeKey("AIRPORT_1", "digest");
  // 32 envelopes whose journal text stays just under the 5 MiB cap.
  std::vector<kq::BundleEnvelope> envelopes;
  const std::string filler(kq::kJournalMaxBytes / kq::kJournalMaxEnvelopes - 512, 'x');
  for (std::size_t i = 0; i < kq::kJournalMaxEnvelopes; ++i) {
    envelopes.push_back({{"bundle_id", "b" + std::to_string(i)}, {"payload_kind", "flow_persona"},
                         {"sequence", static_cast<int>(i) + 1}, {"payload", {{"persona_id", "p"}, {"blob", filler}}}});
  }
  journal.write(scope, envelopes);
  const std::string bytes = kq::readFileBytes(journal.file(scope)).value();
  const auto bare = appSupport.file("bare.json");
  // Each part starts with the allocator's free memory given back, and they take turns going
  // first, so neither inherits the other's warm pages or its deferred file-system work.
  auto timed = [](auto&& part) {
    malloc_trim(0);
    const auto start = Steady::now();
    part();
    return secondsSince(start);
  };
  auto journalPart = [&] {
    journal.write(scope, envelopes);
    auto read = journal.read(scope);
    if (!read || read->size() != envelopes.size()) throw std::runtime_error("the journal lost envelopes");
  };
  auto barePart = [&] {
    kq::writeFileAtomic(bare, bytes);
    auto again = kq::readFileBytes(bare);
    benchmark::DoNotOptimize(again);
  };
  std::vector<double> journalSeconds, bareSeconds;
  for (auto _ : state) {
    const bool bareFirst = journalSeconds.size() % 2 == 1;
    const double bareFirstTime = bareFirst ? timed(barePart) : 0;
    const double journalTime = timed(journalPart);
    const double bareTime = bareFirst ? bareFirstTime : timed(barePart);
    state.SetIterationTime(journalTime);
    journalSeconds.push_back(journalTime);
    bareSeconds.push_back(bareTime);
  }
  const double ratio = median(bareSeconds) > 0 ? median(journalSeconds) / median(bareSeconds) : 0;
  state.counters["journal_median_ms"] = median(journalSeconds) * 1e3;
  state.counters["bare_median_ms"] = median(bareSeconds) * 1e3;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = kJournalTargetRatio;
  if (ratio > kJournalTargetRatio) state.SetLabel("over target");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  benchmark::RegisterBenchmark("bundles_refresh_changed", bundles_refresh_changed)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("bundles_refresh_unchanged", bundles_refresh_unchanged)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("bundles_journal", bundles_journal)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
