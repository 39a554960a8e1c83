// appLog with a debug-log session active: stamp, seal (AES-256-GCM), size check and append per line.
// Target: at least 100,000 sealed lines per second on one core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"

namespace {

constexpr double kTargetLinesPerSecond = 100'000;

void BM_AppLogSealedLine(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kq-bench-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  kq::setDebugPrint({});  // the start-up silences the debug print; measure the sealed write alone
  std::array<std::uint8_t, 32> key{};
  auto random = kq::secureRandomBytes(key.size());
  std::copy(random.begin(), random.end(), key.begin());
  kq::DebugLogSession::begin(key, dir / "debug.log.enc", kq::DebugLogSessionType::localDiagnostic,
                             std::chrono::system_clock::now() + std::chrono::hours(1));
  const std::string text = "[MirdCore] connect stage=core_start node=node#3 elapsed_ms=182 result=ok";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) kq::appLog(text);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  kq::DebugLogSession::end();
  fs::remove_all(dir);

  const double perSecond = static_cast<double>(state.iterations()) / elapsed.count();
  state.counters["lines_per_s"] = perSecond;
  state.counters["target_lines_per_s"] = kTargetLinesPerSecond;
  state.counters["ratio_to_target"] = perSecond / kTargetLinesPerSecond;
}
BENCHMARK(BM_AppLogSealedLine)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The sealing alone (nonce, AES-256-GCM, base64url), for comparison with the full appLog line.
void BM_SealLogLine(benchmark::State& state) {
  const auto key = kq::secureRandomBytes(32);
  const std::string text = "[2026-12-14T17:17:11.123456Z] [MirdCore] connect stage=core_start elapsed_ms=182";
  for (auto _ : state) benchmark::DoNotOptimize(kq::sealLogLine(text, key));
}
BENCHMARK(BM_SealLogLine);

void BM_AppLogWithoutSession(benchmark::State& state) {
  for (auto _ : state) kq::appLog("[MirdCore] dropped");
}
BENCHMARK(BM_AppLogWithoutSession);

}  // namespace

BENCHMARK_MAIN();
