// A worst-case diagnostic pack: a full core log tail and error records that stay over 1 MiB at the
// smallest counts, so the pack runs every round of the size ladder. The UI thread's longest stall
// (the widest gap between 1 ms timer ticks while the pack builds; target <= 16 ms) and the peak
// memory are given.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <algorithm>
#include <random>

#include "client/telemetry/diag_pack_builder.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
constexpr double kStallTargetMs = 16;

std::string noise(std::mt19937& random, std::size_t size) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::string out(size, ' ');
  for (auto& c : out) c = kLetters[random() % (sizeof(kLetters) - 1)];
  return out;
}

DiagPackSources worstCase() {
  std::mt19937 random(7);
  DiagRecords errors;
  for (std::size_t i = 0; i < DiagPackSources::kErrorRecords; ++i)
    errors.push_back(json{{"code", "KQ-C201"}, {"context", "connect-start"}, {"t", 1000},
                          {"detail", noise(random, i + 6 >= DiagPackSources::kErrorRecords ? 300000 : 400)}});
  DiagRecords connections(DiagPackSources::kConnectionRecords,
                          json{{"outcome", "failed"}, {"protocol", "vmess"}, {"duration_ms", 12}});
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kCoreLogTailLines; ++i)
    lines.push_back("dial Tokyo-Fast tcp 10.9.8." + std::to_string(i % 250) + ":443 " + noise(random, 600));
  DiagPackSources s;
  s.errors = [errors]() -> QCoro::Task<DiagRecords> { co_return errors; };
  s.connections = [connections]() -> QCoro::Task<DiagRecords> { co_return connections; };
  s.coreLog = [lines]() -> QCoro::Task<std::vector<std::string>> { co_return lines; };
  s.versions = [] { return json{{"app_version", "1.2.52"}, {"build", "52"}, {"platform", "linux"}}; };
  return s;
}

long peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void BM_WorstCaseDiagPack(benchmark::State& state) {
  test::FakeClock clock;
  DiagPackBuilder builder(worstCase(), clock);
  DiagOccurrence occurrence;
  occurrence.trigger = DiagTrigger::connectFailed;
  occurrence.code = "KQ-C201";
  double worstStallMs = 0;
  std::size_t gzBytes = 0;
  for (auto _ : state) {
    QElapsedTimer sinceTick;
    double stallMs = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      stallMs = std::max(stallMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
    });
    sinceTick.start();
    ticks.start();
    const DiagPack pack = test::waitFor(builder.build(occurrence));
    ticks.stop();
    gzBytes = pack.gz.size();
    worstStallMs = std::max(worstStallMs, stallMs);
  }
  // Every round ran: the smallest counts still leave the pack oversized.
  if (gzBytes <= DiagPack::kMaxGzipBytes) state.SkipWithError("the pack fitted before the last ladder round");
  state.counters["ui_stall_max_ms"] = worstStallMs;
  state.counters["ui_stall_target_ms"] = kStallTargetMs;
  state.counters["gz_bytes"] = static_cast<double>(gzBytes);
  state.counters["peak_rss_mb"] = static_cast<double>(peakRssMb());
}
BENCHMARK(BM_WorstCaseDiagPack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kq

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
