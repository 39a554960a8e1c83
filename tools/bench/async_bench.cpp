// Async toolkit costs: runOnWorker round trip (thread start, work, queued resume on the UI thread)
// and SharedTask fan-out (one completion resuming N awaiters).
#include <benchmark/benchmark.h>

#include <vector>

#include <QtCore/QCoreApplication>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"

namespace {

void BM_worker_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    auto work = [] { return 1; };
    benchmark::DoNotOptimize(QCoro::waitFor(kq::runOnWorker(work)));
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_worker_round_trip)->Name("worker_round_trip")->UseRealTime();

void BM_shared_fanout(benchmark::State& state) {
  const auto awaiters = static_cast<std::size_t>(state.range(0));
  std::vector<QCoro::Task<int>> waiting;
  waiting.reserve(awaiters);
  for (auto _ : state) {
    kq::Completer<int> completer;
    for (std::size_t i = 0; i < awaiters; ++i) waiting.push_back(completer.future().get());
    completer.complete(7);
    // Completion resumes every awaiter at once; each task is finished here.
    for (auto& task : waiting) benchmark::DoNotOptimize(task.isReady());
    waiting.clear();
  }
  state.counters["awaiters_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * awaiters), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_shared_fanout)->Name("shared_fanout")->Arg(1)->Arg(16)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
