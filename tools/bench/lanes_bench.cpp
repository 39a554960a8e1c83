// One lane health tick of the flow breaker: 200 closed flows (the most the tick asks the core for)
// against a revision history already at its 8192-flow bound (target: at most 1 ms a tick).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "client/lanes/lane_flow_breaker.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const auto kStart = std::chrono::system_clock::time_point{} + 1'800'000'000'000ms;

std::string status(const char* tag) {
  return json{{"schema_version", 1}, {"outbound_tag", tag}, {"scope_id", "1"}, {"upload_bytes", 0}, {"download_bytes", 0}}
      .dump();
}

// `count` flows closed one millisecond apart from `closedFrom`, ids from `firstId` on.
std::string flows(int firstId, int count, std::chrono::system_clock::time_point closedFrom) {
  auto list = json::array();
  const auto fromMs = std::chrono::duration_cast<std::chrono::milliseconds>(closedFrom.time_since_epoch()).count();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"flow_id", "flow-" + std::to_string(firstId + i)},
                    {"record_revision", 1},
                    {"outbound_tag", i % 2 ? "proxy" : "p2"},
                    {"target_host", "host" + std::to_string(i % 7) + ".example"},
                    {"close_reason", i % 3 ? "eof" : "outbound_connect_timeout"},
                    {"bytes_down", i % 3 ? 512 : 0},
                    {"close_unix_ms", fromMs + i},
                    {"duration_ms", 40},
                    {"network", "tcp"}});
  }
  return json{{"flows", list}}.dump();
}

void BM_LaneFlowBreakerTick(benchmark::State& state) {
  const auto dedicated = status("proxy");
  const auto public_ = status("p2");
  const kq::LaneFlowBreaker::LaneContext context;
  kq::LaneFlowBreaker breaker;
  auto now = kStart;
  int nextId = 0;
  while (nextId < static_cast<int>(kq::LaneFlowBreaker::kRevisionLimit)) {
    now += 5s;
    (void)breaker.evaluate(dedicated, now, public_, flows(nextId, 200, now - 4s), context);
    nextId += 200;
  }
  for (auto _ : state) {
    state.PauseTiming();
    now += 5s;
    const auto text = flows(nextId, 200, now - 4s);
    nextId += 200;
    state.ResumeTiming();
    benchmark::DoNotOptimize(breaker.evaluate(dedicated, now, public_, text, context));
  }
}
BENCHMARK(BM_LaneFlowBreakerTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
