// One lane health tick of the connection manager's lane status registry: the two lane outbound
// statuses and 200 closed flows (the most the tick asks the core for), with the flow revision
// history already at its 8192-flow bound, so every new flow also evicts the oldest one. Each tick's
// answer repeats the previous answer's last 100 flows at a higher revision (behind the close
// high-water mark, so read and passed over) and adds 100 new ones; the dedicated lane's flows all
// fail without receiving (it counts failures and hosts every tick), the public lane's receive. Counters: "tick_max_us" the longest tick and "tick_median_us" the
// median (target: at most 1000 us), "over_target" the ticks over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/lane_status_registry.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
using Time = kq::LaneStatusRegistry::Time;

constexpr int kFlowsPerTick = 200;
constexpr int kRepeated = 100;
constexpr double kTargetMicros = 1000;
const auto kStart = Time{} + 1'800'000'000'000ms;

std::int64_t unixMs(Time time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string status(const char* tag, std::int64_t downloaded) {
  return json{{"schema_version", 1},
              {"outbound_tag", tag},
              {"scope_id", "1"},
              {"upload_bytes", downloaded / 4},
              {"download_bytes", downloaded}}
      .dump();
}

json flow(int id, int revision, std::int64_t closeMs) {
  const bool dedicated = id % 2 == 0;
  return {{"flow_id", "flow-" + std::to_string(id)},
          {"record_revision", revision},
          {"outbound_tag", dedicated ? "proxy" : "p2"},
          {"target_host", "host" + std::to_string(id % 13) + ".example"},
          {"close_reason", dedicated ? "outbound_connect_timeout" : "eof"},
          {"bytes_down", dedicated ? 0 : 512},
          {"close_unix_ms", closeMs},
          {"duration_ms", 40},
          {"network", "tcp"}};
}

// The core's answers tick by tick: the previous answer's newest flows again, revised, then new
// flows closed after every flow seen so far.
class FlowAnswers {
 public:
  std::string next(Time now) {
    auto list = json::array();
    const auto closeFrom = unixMs(now - 4s);
    for (int id = nextId_ - kRepeated; id < nextId_; ++id)
      if (id >= 0) list.push_back(flow(id, revision_ + 1, closeFrom + id - nextId_ + kRepeated));
    for (int i = static_cast<int>(list.size()); i < kFlowsPerTick; ++i) list.push_back(flow(nextId_++, 1, closeFrom + 1000 + i));
    ++revision_;
    return json{{"flows", std::move(list)}}.dump();
  }

  int issued() const { return nextId_; }

 private:
  int nextId_ = 0;
  int revision_ = 1;
};

void BM_LaneStatusRegistryEvaluate(benchmark::State& state) {
  kq::LaneStatusRegistry registry;
  registry.reset(kStart, false);
  registry.setActive(true);
  FlowAnswers answers;
  auto now = kStart;
  std::int64_t downloaded = 0;
  auto tick = [&](const std::string& flowsText) {
    return registry.evaluate(status("proxy", 0), now, status("p2", downloaded), flowsText);
  };
  // Enough ticks that the revision history has reached its bound and evicts.
  while (answers.issued() < static_cast<int>(kq::LaneFlowBreaker::kRevisionLimit) + 2 * kFlowsPerTick) {
    now += 5s;
    downloaded += 1024 * 1024;
    (void)tick(answers.next(now));
  }
  if (registry.flows().knownRevision("flow-0")) state.SkipWithError("the revision history never reached its bound");
  std::vector<double> ticks;
  ticks.reserve(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    now += 5s;
    downloaded += 1024 * 1024;
    const auto dedicated = status("proxy", 0);
    const auto public_ = status("p2", downloaded);
    const auto flowsText = answers.next(now);
    state.ResumeTiming();
    const auto began = Steady::now();
    auto result = registry.evaluate(dedicated, now, public_, flowsText);
    ticks.push_back(std::chrono::duration<double, std::micro>(Steady::now() - began).count());
    benchmark::DoNotOptimize(result);
    if (!result) state.SkipWithError("the tick did not read its inputs");
  }
  if (ticks.empty()) return;
  std::sort(ticks.begin(), ticks.end());
  state.counters["tick_max_us"] = ticks.back();
  state.counters["tick_median_us"] = ticks[ticks.size() / 2];
  state.counters["over_target"] =
      static_cast<double>(ticks.end() - std::upper_bound(ticks.begin(), ticks.end(), kTargetMicros));
}
BENCHMARK(BM_LaneStatusRegistryEvaluate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
