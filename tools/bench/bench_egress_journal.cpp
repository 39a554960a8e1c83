// Egress journal: what a switch pays for its crash safety on the real Linux file layer.
// - egress_journal_request: one pending intent appended to an empty ledger (writeNew) and the
//   selected-node record written, each one request on a journal worker, against writeFileAtomic
//   of the same two files' bytes in the same folder. Both run once per iteration, interleaved, so
//   the disk's state is the same for both (target: journal <= 1.5 x atomic writes, by median).
// - egress_journal_switch: the journal time of a whole switch: writeNew, replace armed,
//   committed and applied, the selected-node write and the removal of the intent.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/egress_ledger.h"
#include "client/system_route/egress/egress_records.h"
#include "tools/test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using P = kq::TransactionalEgressHostPhase;

constexpr double kRequestTargetRatio = 1.5;

kq::EgressIntent pendingIntent(const std::string& operationId) {
  kq::EgressIntent intent;
  intent.phase = P::pending;
  intent.operationId = operationId;
  intent.stableNodeId = std::string(64, 'a');
  intent.accountScope = std::string(64, 'b');
  intent.airportScope = std::string(64, 'c');
  intent.scopeId = "sha256:" + std::string(64, 'd');
  intent.configFingerprint = "hmac-sha256:" + std::string(64, 'e');
  intent.dialAddress = "10.0.0.1";
  return intent;
}

double secondsSince(Steady::time_point from) { return std::chrono::duration<double>(Steady::now() - from).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The journal, its folder and files in a temporary application-support folder of their own.
struct Journal {
  kq::test::TempDir appSupport;
  std::string ledger = kq::egressLedgerPath(appSupport.path()).string();
  kq::TransactionalEgressJournalHandle handle{ledger};
  kq::SelectedNodeFile selected{ledger};
};

void egress_journal_request(benchmark::State& state) {
  Journal journal;
  const fs::path folder = fs::path(journal.ledger).parent_path();
  const fs::path atomicLedger = folder / "atomic-ledger.json";
  const fs::path atomicSelected = folder / "atomic-selected-node.json";
  std::vector<double> journalSeconds, atomicSeconds;
  int n = 0;
  for (auto _ : state) {
    const kq::EgressIntent intent = pendingIntent("op-" + std::to_string(n++));
    const kq::DurableSelectedNode record = kq::DurableSelectedNode::fromIntent(intent);
    const std::string ledgerBytes = kq::encodeEgressLedger({intent});
    const std::string selectedBytes = kq::encodeSelectedNode(record);

    auto start = Steady::now();
    QCoro::waitFor(journal.handle.writeNew(intent));
    QCoro::waitFor(journal.selected.write(record));
    const double journalTime = secondsSince(start);

    start = Steady::now();
    kq::writeFileAtomic(atomicLedger, ledgerBytes);
    kq::writeFileAtomic(atomicSelected, selectedBytes);
    const double atomicTime = secondsSince(start);

    state.SetIterationTime(journalTime);
    journalSeconds.push_back(journalTime);
    atomicSeconds.push_back(atomicTime);
    // Back to an empty ledger (untimed: the manual time is all that counts), so every iteration
    // appends to the same state.
    QCoro::waitFor(journal.handle.remove(intent));
  }
  const double journalMedian = median(journalSeconds);
  const double atomicMedian = median(atomicSeconds);
  const double ratio = atomicMedian > 0 ? journalMedian / atomicMedian : 0;
  state.counters["journal_median_ms"] = journalMedian * 1e3;
  state.counters["atomic_median_ms"] = atomicMedian * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["ratio_target"] = kRequestTargetRatio;
  if (ratio > kRequestTargetRatio) state.SetLabel("over target");
}

void egress_journal_switch(benchmark::State& state) {
  Journal journal;
  std::vector<double> seconds;
  int n = 0;
  for (auto _ : state) {
    const kq::EgressIntent pending = pendingIntent("op-" + std::to_string(n++));
    const kq::EgressIntent armed = pending.armedWith(n);
    const kq::EgressIntent committed = armed.committed();
    const kq::EgressIntent applied = committed.applied();

    const auto start = Steady::now();
    QCoro::waitFor(journal.handle.writeNew(pending));
    QCoro::waitFor(journal.handle.replace(armed, pending.operationId));
    QCoro::waitFor(journal.handle.replace(committed, pending.operationId));
    QCoro::waitFor(journal.handle.replace(applied, pending.operationId));
    QCoro::waitFor(journal.selected.write(kq::DurableSelectedNode::fromIntent(applied)));
    QCoro::waitFor(journal.handle.remove(applied));
    const double elapsed = secondsSince(start);
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  state.counters["switch_median_ms"] = median(seconds) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  benchmark::RegisterBenchmark("egress_journal_request", egress_journal_request)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("egress_journal_switch", egress_journal_switch)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
