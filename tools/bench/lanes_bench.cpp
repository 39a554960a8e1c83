// One lane health tick of the flow breaker: 200 closed flows (the most the tick asks the core for)
// against a revision history already at its 8192-flow bound (target: at most 1 ms a tick). The
// largest entry pool the paged protocol and the cache allow (16384 pools of 16 members, 16384
// hosts): its parse from text to a snapshot against the JSON library's bare parse of the same text
// (target: at most 1.5 times). The longest the UI thread stalls while a refresh fetches that pool
// page by page, adopts it and caches it, and while a later start restores it from the cache
// (target: at most 50 ms), each page decoded on the UI thread as the panel client does. Restoring a
// record near the store's 32 MiB against the bare parse of its text (target: at most 1.5 times).
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "client/lanes/entry_lane_reasons.h"
#include "client/lanes/entry_pool.h"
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

constexpr int kPagePools = 256;
constexpr int kPages = 16384 / kPagePools;

// The largest paged pool as the panel sends it: 64 pages of 256 pools, the texts of their answers.
const std::vector<std::string>& largestPoolPages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out;
    for (int page = 0; page < kPages; ++page) {
      json pools = json::object();
      json hosts = json::object();
      for (int p = page * kPagePools; p < (page + 1) * kPagePools; ++p) {
        const std::string key = "pool-" + std::to_string(p);
        json members = json::array();
        for (int m = 0; m < 16; ++m)
          members.push_back({{"addr", "198.51." + std::to_string(p % 256) + "." + std::to_string(m)},
                             {"port", 443},
                             {"priority", 100 - m}});
        pools[key] = std::move(members);
        hosts["origin-" + std::to_string(p) + ".example"] = key;
      }
      const int cursor = page * kPagePools;
      const json next = page + 1 < kPages ? json(cursor + kPagePools) : json();
      const json info = {{"protocol", "entry-pool-pages@1"}, {"cursor", cursor}, {"snapshot_version", "v-largest"},
                         {"truncated", false},                 {"next_cursor", next}};
      out.push_back(json{{"version", "v-largest/" + std::to_string(cursor)},
                         {"unchanged", false},
                         {"pools", std::move(pools)},
                         {"hosts", std::move(hosts)},
                         {"probe", kq::EntryFailoverPolicy{}.toJson()},
                         {"ext", {{"page", info}}}}
                        .dump());
    }
    return out;
  }();
  return pages;
}

// The longest gap between the beats of a 1 ms timer on the UI thread while it runs.
class UiStallMeter {
 public:
  UiStallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
  }
  void start() {
    longest_ = {};
    last_ = std::chrono::steady_clock::now();
    timer_.start();
  }
  double stopMs() {
    beat();
    timer_.stop();
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  void beat() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// A signed-in pool reading pages from the texts above, one event-loop turn per answer, over an
// in-memory secure store.
struct BenchPool {
  std::map<std::string, std::string> store;
  kq::EntryLaneReasons reasons;
  kq::EntryPool pool{parts()};

  kq::EntryPoolParts parts() {
    kq::EntryPoolParts p;
    p.airportId = [] { return std::string("AIRPORT_BENCH"); };
    p.accountId = [] { return std::optional<std::string>("user-1"); };
    p.loginGeneration = [] { return 1; };
    p.providerSelection = [] {
      return std::optional(json{{"decision", "use_v3"}, {"authenticated_read_actions", {"entry.pool", "entry.pool.page"}}});
    };
    p.allowsV3Mutation = [](const std::string&) { return false; };
    p.query = [](std::string, json params) -> QCoro::Task<json> {
      co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      const auto cursor = params.value("cursor", 0);
      co_return json::parse(largestPoolPages().at(static_cast<std::size_t>(cursor / kPagePools)));
    };
    p.readSecure = [this](std::string key) -> QCoro::Task<std::optional<std::string>> {
      const auto it = store.find(key);
      co_return it == store.end() ? std::nullopt : std::optional(it->second);
    };
    p.writeSecure = [this](std::string key, std::string value) -> QCoro::Task<void> {
      store[key] = std::move(value);
      co_return;
    };
    p.deleteSecure = [this](std::string key) -> QCoro::Task<void> {
      store.erase(key);
      co_return;
    };
    p.appendErrorJournal = [](const std::string&, const std::string&) {};
    p.lanes = &reasons;
    return p;
  }
  // Runs the event loop until `done` or 60 s.
  static bool turnUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
  }
};

QCoro::Task<void> refreshInto(kq::EntryPool& pool, bool& done) {
  co_await pool.refresh("bench");
  done = true;
}

QCoro::Task<void> loadInto(kq::EntryPool& pool, bool& done) {
  co_await pool.ensureLoaded();
  done = true;
}

void BM_EntryPoolRefreshUiStall(benchmark::State& state) {
  (void)largestPoolPages();
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchPool>();
    UiStallMeter meter;
    state.ResumeTiming();
    meter.start();
    bool done = false;
    (void)refreshInto(bench->pool, done);
    const bool cached = BenchPool::turnUntil([&] { return done && bench->store.contains(kq::EntryPool::kSnapshotKey); });
    longest = std::max(longest, meter.stopMs());
    const auto snapshot = bench->pool.heldSnapshot();
    if (!cached || !snapshot || snapshot->pools.size() != 16384) {
      state.SkipWithError("the largest pool was not adopted");
      break;
    }
  }
  state.counters["ui_stall_ms"] = longest;
}
BENCHMARK(BM_EntryPoolRefreshUiStall)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EntryPoolRestoreUiStall(benchmark::State& state) {
  std::string record;
  {
    BenchPool source;
    bool done = false;
    (void)refreshInto(source.pool, done);
    if (!BenchPool::turnUntil([&] { return done && source.store.contains(kq::EntryPool::kSnapshotKey); })) {
      state.SkipWithError("the largest pool was not cached");
      return;
    }
    record = source.store.at(kq::EntryPool::kSnapshotKey);
  }
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchPool>();
    bench->store[kq::EntryPool::kSnapshotKey] = record;
    UiStallMeter meter;
    state.ResumeTiming();
    meter.start();
    bool done = false;
    (void)loadInto(bench->pool, done);
    const bool restored = BenchPool::turnUntil([&] { return done; });
    longest = std::max(longest, meter.stopMs());
    const auto snapshot = bench->pool.heldSnapshot();
    if (!restored || !snapshot || snapshot->pools.size() != 16384) {
      state.SkipWithError("the cached pool was not restored");
      break;
    }
  }
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["ui_stall_ms"] = longest;
}
BENCHMARK(BM_EntryPoolRestoreUiStall)->Unit(benchmark::kMillisecond)->Iterations(3);

// A cache record near the 32 MiB the store allows: the largest pool with long entry host names.
std::string largestRecord() {
  json pools = json::object();
  json hosts = json::object();
  const std::string suffix = ".entry-relays-of-the-benchmark-airport.example";
  for (int p = 0; p < 16384; ++p) {
    const std::string key = "pool-" + std::to_string(p);
    json members = json::array();
    for (int m = 0; m < 16; ++m)
      members.push_back({{"addr", "relay-" + std::to_string(p) + "-" + std::to_string(m) + suffix},
                         {"port", 443},
                         {"priority", 100 - m}});
    pools[key] = std::move(members);
    hosts["origin-" + std::to_string(p) + ".example"] = key;
  }
  kq::EntryLaneReasons reasons;
  kq::EntryPoolParseOptions options;
  options.largeLimits = true;
  options.reasons = &reasons;
  const auto snapshot = kq::parseEntryPoolSnapshot(
      json{{"version", "v-record"}, {"pools", std::move(pools)}, {"hosts", std::move(hosts)}},
      std::chrono::system_clock::now(), options);
  if (!snapshot) return {};
  return json{{"scope", *kq::dataScopeKeyFor("AIRPORT_BENCH", std::string("user-1"))}, {"snapshot", snapshot->toJson()}}
      .dump();
}

// A start restoring that record (read, parse on the worker, adoption) against the JSON library's
// bare parse of its text (target: at most 1.5 times). The store here is in memory: reading the
// sealed file is the secure store's own cost, the same in both.
void BM_EntryPoolRestoreRatio(benchmark::State& state) {
  const std::string record = largestRecord();
  if (record.empty() || record.size() > kq::EntryPool::kMaxRecordBytes) {
    state.SkipWithError("the record does not fit the store");
    return;
  }
  double restoreMs = 0;
  double parseMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchPool>();
    bench->store[kq::EntryPool::kSnapshotKey] = record;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    bool done = false;
    (void)loadInto(bench->pool, done);
    const bool restored = BenchPool::turnUntil([&] { return done; });
    restoreMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto snapshot = bench->pool.heldSnapshot();
    if (!restored || !snapshot || snapshot->pools.size() != 16384) {
      state.SkipWithError("the record was not restored");
      break;
    }
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(json::parse(record));
    parseMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["restore_over_bare_parse"] = parseMs > 0 ? restoreMs / parseMs : 0;
}
BENCHMARK(BM_EntryPoolRestoreRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
