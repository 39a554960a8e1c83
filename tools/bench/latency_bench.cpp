// The latency test through the stand-in core, every node on loopback: half vmess to one v2ray
// server, half SOCKS to one microsocks, all fetching one 204 target.
//   latency_single: one node per batch, alternately vmess and SOCKS; the slowest of them
//   latency_batch: 500 nodes on the four workers, while a 2 ms timer on the UI thread's event loop
//     records the longest gap between its ticks and how much of that gap the thread itself ran or
//     waited for a CPU (a busy machine stalls every thread; only the first is the batch's doing)
// Targets: the batch takes at most the slowest single probe x ceil(500 / 4); the longest UI
// thread stall during the batch is at most 50 ms.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "client/core/zuvavoroz.h"
#include "client/nodes/latency_test.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBatchNodes = 500;
constexpr int kSingleRuns = 10;
constexpr double kStallTargetMs = 50;

double msSince(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

// The peers, the core and the latency test, made once in main.
struct Rig {
  Rig() {
    kq::ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = KQ_BUILD_BIN_DIR;
    coreSetup.log = [](std::string_view) {};
    core = std::make_unique<kq::ZuvavOroz>(coreSetup);
    // The shipped data folder the test mirrors, naming only the loopback target.
    const auto shipped = exe.path() / "data" / "plomtar_assets" / "assets" / "bin";
    std::filesystem::create_directories(shipped);
    std::ofstream(shipped / "ping_targets.dat")
        << json{{"targets", {{{"url", "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204"}, {"label", "lo"}}}}}.dump();
    v2ray = zuv::testing::protocolCase("vmess_to_v2ray").upstream(vmessPort, {}, json::object());
    microsocks = zuv::testing::startMicrosocks(socksPort);
    kq::LatencyTestSetup setup;
    setup.core = core.get();
    setup.executableDir = exe.path();
    setup.appSupportDir = [this] { return support.path(); };
    setup.resolver.systemResolve = [](std::string) -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    test = std::make_unique<kq::LatencyTest>(setup);
  }
  bool ready() const { return v2ray->ready() && microsocks->ready(); }

  // Even positions are vmess nodes, odd ones SOCKS.
  kq::ServerNode node(std::size_t i) const {
    std::string name = "n";
    name += std::to_string(i);  // g++ 12 warns falsely (-Wrestrict) on "n" + std::to_string(i)
    if (i % 2 == 0) {
      return kq::ServerNode("127.0.0.1", name, vmessPort, "vmess", json::object(), zuv::testing::kCaseUuid, "0");
    }
    return kq::ServerNode("127.0.0.1", name, socksPort, "socks", json::object());
  }

  zuv::testing::ProbePeer target{zuv::testing::ProbePeer::Mode::NoContent};
  kq::test::TempDir exe, support;
  int vmessPort = zuv::testing::freeLoopbackPort();
  int socksPort = zuv::testing::freeLoopbackPort();
  std::unique_ptr<zuv::testing::PeerProcess> v2ray, microsocks;
  std::unique_ptr<kq::ZuvavOroz> core;
  std::unique_ptr<kq::LatencyTest> test;
};

Rig* rig = nullptr;

// The UI thread's own time so far from the scheduler: on a CPU, and runnable but waiting for one.
struct ThreadTimes {
  double onCpuMs = 0;
  double waitingMs = 0;
};

// Ticks on the UI thread's event loop and keeps the longest gap between two ticks, including the
// gap up to `stop()` (a batch that blocks the loop at its very end counts too), with how much of
// it the thread ran and how much it waited for a CPU: the rest it was blocked.
class StallMeter {
 public:
  struct Gap {
    double ms = 0;
    ThreadTimes within;
  };

  StallMeter() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  ~StallMeter() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  void start() {
    last_ = Steady::now();
    lastTimes_ = threadTimes();
    timer_.start();
  }
  Gap stop() {
    tick();
    timer_.stop();
    return longest_;
  }

 private:
  ThreadTimes threadTimes() const {
    char text[96] = {};
    unsigned long long onCpu = 0, waiting = 0;
    if (schedstat_ < 0 || ::pread(schedstat_, text, sizeof text - 1, 0) <= 0 ||
        std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2) {
      return {};
    }
    return {static_cast<double>(onCpu) / 1e6, static_cast<double>(waiting) / 1e6};
  }
  void tick() {
    const auto now = Steady::now();
    const ThreadTimes times = threadTimes();
    const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
    if (gap > longest_.ms) {
      longest_ = {gap, {times.onCpuMs - lastTimes_.onCpuMs, times.waitingMs - lastTimes_.waitingMs}};
    }
    last_ = now;
    lastTimes_ = times;
  }
  int schedstat_;
  QTimer timer_;
  Steady::time_point last_;
  ThreadTimes lastTimes_;
  Gap longest_;
};

std::size_t measured(const std::vector<kq::ServerNode>& nodes) {
  return static_cast<std::size_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const kq::ServerNode& n) { return n.latencyMs && *n.latencyMs >= 0; }));
}

std::vector<kq::ServerNode*> pointers(std::vector<kq::ServerNode>& nodes) {
  std::vector<kq::ServerNode*> out;
  for (kq::ServerNode& n : nodes) out.push_back(&n);
  return out;
}

struct Figures {
  double slowestSingleMs = 0;
  double medianSingleMs = 0;
  double batchMs = 0;
  StallMeter::Gap stall;
  std::size_t batchMeasured = 0;
} figures;

void latency_single(benchmark::State& state) {
  // Untimed: loads the core, mirrors its data and has each server seen once.
  std::vector<kq::ServerNode> warm = {rig->node(0), rig->node(1)};
  QCoro::waitFor(rig->test->runBatch(pointers(warm)));
  if (measured(warm) != warm.size()) return state.SkipWithError("the warm-up probes failed");
  std::vector<double> runs;
  for (auto _ : state) {
    for (int i = 0; i < kSingleRuns; ++i) {
      std::vector<kq::ServerNode> one = {rig->node(static_cast<std::size_t>(i))};
      const auto started = Steady::now();
      QCoro::waitFor(rig->test->runBatch(pointers(one)));
      runs.push_back(msSince(started));
      if (measured(one) != 1) state.SkipWithError("a single probe failed");
    }
  }
  std::sort(runs.begin(), runs.end());
  figures.slowestSingleMs = runs.back();
  figures.medianSingleMs = runs[runs.size() / 2];
  state.counters["slowest_ms"] = figures.slowestSingleMs;
  state.counters["median_ms"] = figures.medianSingleMs;
}

void latency_batch(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<kq::ServerNode> nodes;
    for (std::size_t i = 0; i < kBatchNodes; ++i) nodes.push_back(rig->node(i));
    StallMeter meter;
    meter.start();
    const auto started = Steady::now();
    QCoro::waitFor(rig->test->runBatch(pointers(nodes)));
    figures.batchMs = msSince(started);
    figures.stall = meter.stop();
    figures.batchMeasured = measured(nodes);
    state.SetIterationTime(figures.batchMs / 1000);
  }
  state.counters["batch_ms"] = figures.batchMs;
  state.counters["ui_stall_ms"] = figures.stall.ms;
  state.counters["measured"] = static_cast<double>(figures.batchMeasured);
}

void report() {
  const std::size_t chunk = (kBatchNodes + kq::LatencyTest::kMaxWorkers - 1) / kq::LatencyTest::kMaxWorkers;
  if (figures.slowestSingleMs > 0) {
    std::printf("latency_single (%d probes alone): slowest %.0f ms, median %.0f ms\n", kSingleRuns, figures.slowestSingleMs,
                figures.medianSingleMs);
  }
  if (figures.batchMs > 0) {
    std::printf("latency_batch: %zu nodes (%zu measured) on %zu workers in %.0f ms\n", kBatchNodes, figures.batchMeasured,
                kq::LatencyTest::kMaxWorkers, figures.batchMs);
  }
  if (figures.slowestSingleMs > 0 && figures.batchMs > 0) {
    const double bound = figures.slowestSingleMs * static_cast<double>(chunk);
    std::printf("latency_batch %.0f ms vs slowest single probe %.0f ms x %zu = %.0f ms (target: batch <= slowest single probe x "
                "ceil(%zu/%zu)): %s\n",
                figures.batchMs, figures.slowestSingleMs, chunk, bound, kBatchNodes, kq::LatencyTest::kMaxWorkers,
                figures.batchMs <= bound ? "met" : "MISSED");
    std::printf("latency_batch longest UI thread stall %.1f ms (of it on a CPU %.1f ms, waiting for a CPU %.1f ms) "
                "(target <= %.0f ms): %s\n",
                figures.stall.ms, figures.stall.within.onCpuMs, figures.stall.within.waitingMs, kStallTargetMs,
                figures.stall.ms <= kStallTargetMs ? "met" : "MISSED");
  }
}

// The latency test's per-node lines go to the debug console; here they would bury the figures.
void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler(quietDebug);
  Rig built;
  if (!built.ready()) {
    std::fprintf(stderr, "v2ray or microsocks did not start\n");
    return 1;
  }
  rig = &built;
  benchmark::RegisterBenchmark("latency_single", latency_single)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("latency_batch", latency_batch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}
