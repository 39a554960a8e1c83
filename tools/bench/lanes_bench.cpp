// One lane health tick of the flow breaker: 200 closed flows (the most the tick asks the core for)
// against a revision history already at its 8192-flow bound (target: at most 1 ms a tick). The
// largest entry pool the paged protocol and the cache allow (16384 pools of 16 members, 16384
// hosts): its parse from text to a snapshot against the JSON library's bare parse of the same text
// (target: at most 1.5 times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "client/lanes/entry_lane_reasons.h"
#include "client/lanes/entry_pool_snapshot.h"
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

const std::string& largestPoolText() {
  static const std::string text = [] {
    json pools = json::object();
    json hosts = json::object();
    for (int p = 0; p < 16384; ++p) {
      const std::string key = "pool-" + std::to_string(p);
      json members = json::array();
      for (int m = 0; m < 16; ++m)
        members.push_back({{"addr", "198.51." + std::to_string(p % 256) + "." + std::to_string(m)},
                           {"port", 443},
                           {"priority", 100 - m},
                           {"probe_only", false}});
      pools[key] = std::move(members);
      hosts["origin-" + std::to_string(p) + ".example"] = key;
    }
    return json{{"version", "v-largest"}, {"pools", std::move(pools)}, {"hosts", std::move(hosts)}}.dump();
  }();
  return text;
}

void BM_EntryPoolBareJsonParse(benchmark::State& state) {
  const std::string& text = largestPoolText();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EntryPoolBareJsonParse)->Unit(benchmark::kMillisecond);

void BM_EntryPoolSnapshotParse(benchmark::State& state) {
  const std::string& text = largestPoolText();
  kq::EntryLaneReasons reasons;
  kq::EntryPoolParseOptions options;
  options.largeLimits = true;
  options.reasons = &reasons;
  for (auto _ : state) {
    const json document = json::parse(text);
    auto snapshot = kq::parseEntryPoolSnapshot(document, std::chrono::system_clock::time_point{}, options);
    if (!snapshot || snapshot->pools.size() != 16384) state.SkipWithError("the largest pool was rejected");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_EntryPoolSnapshotParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
