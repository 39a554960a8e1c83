// Stand-in core vs the engine alone, and an outbound swap while a transfer runs. The engine
// started by hand runs the stand-in's own translation of the same compact document against the
// same upstream server, so what differs is what the stand-in adds.
//   core_transfer/<protocol>: 64 MiB through each one's SOCKS listener, the two taken in turns
//   core_start_standin / core_start_engine: start until every listener accepts
//   core_swap: "p0" swapped from server A to server B while a long transfer runs through A, until
//     a new fetch has been carried by B; and how the transfer on A ends
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/runtime_folders.h"
#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/protocol_cases.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace {

using json = nlohmann::ordered_json;
using namespace zuv::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kTransfer = 64 * kMiB;
constexpr int kTransferRuns = 10;
constexpr int kStartRuns = 5;
constexpr int kSwapRuns = 5;
const std::vector<std::string> kTransferProtocols = {"vmess", "vless_reality_vision", "hysteria2"};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

const json kDirect = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};

// The engine configuration the stand-in would run for that document, with its API on a socket of
// the benchmark's own: the stand-in's is named after this process too.
zuv::TranslatedConfig engineConfig(const json& document) {
  static const std::string socket = (zuv::userFolder() / ("bench-api-" + std::to_string(::getpid()) + ".sock")).string();
  // One engine runs by hand at a time, and the last one was killed: its socket and lock file stay.
  std::filesystem::remove(socket);
  std::filesystem::remove(socket + ".lock");
  zuv::TranslateContext context;
  context.apiListen = socket + ",0600";
  return zuv::translateConfig(document, context);
}

// The engine run by hand, ready once every listener of its configuration accepts (as the stand-in
// waits for them all).
std::unique_ptr<PeerProcess> startEngine(const zuv::TranslatedConfig& config, int socksPort) {
  auto engine = std::make_unique<PeerProcess>(engineProgram(), zuv::engineRunArguments(), socksPort, config.engine.dump());
  for (auto deadline = Clock::now() + 10s; engine->ready();) {
    bool all = std::all_of(config.listeners.begin(), config.listeners.end(),
                           [](const zuv::ListenEndpoint& endpoint) { return portAccepts(endpoint.port); });
    if (all) return engine;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

// The test certificate the TLS and QUIC upstreams present, made in main and trusted by every
// engine started after it.
std::optional<TestCertificate> testCertificate;

struct TransferFigures {
  std::string protocol;
  double standIn = 0, engine = 0;  // best seconds per 64 MiB
};

struct SwapFigures {
  std::vector<double> untilCarried;  // ms from the call until a fetch through B has arrived
  std::vector<double> call;          // ms the call itself took
  int runs = 0, stillRunning = 0, finished = 0, failed = 0, hung = 0;
};

struct Figures {
  std::vector<TransferFigures> transfers;
  double standInStart = 0, engineStart = 0;  // ms
  SwapFigures swap;
} figures;

// The best time of each side is compared: on a shared machine the mean mostly measures the
// neighbours. The two run side by side and take turns, so that a slow phase of the machine meets
// both alike.
void core_transfer(benchmark::State& state, const std::string& protocol) {
  ProtocolCase c = protocolCase(protocol);
  int upstreamPort = freeLoopbackPort();
  auto upstream = c.upstream(upstreamPort, *testCertificate, json::object());
  if (!upstream->ready()) return state.SkipWithError("the upstream did not start");
  int standInPort = freeLoopbackPort();
  if (core().begin(compactDocument(c.outbound(upstreamPort), standInPort, freeLoopbackPort()).dump().c_str()) != 0) {
    return state.SkipWithError(("dravi_begin failed: " + core().lastError()).c_str());
  }
  int enginePort = freeLoopbackPort();
  auto engine = startEngine(engineConfig(compactDocument(c.outbound(upstreamPort), enginePort, freeLoopbackPort())), enginePort);
  if (!engine) {
    core().end();
    return state.SkipWithError("the engine did not start");
  }
  LoopbackHttpTarget target;
  FetchOptions options;
  options.host = c.targetHost;
  // Untimed: each side's first fetch also sets up its connection to the upstream (a QUIC one for
  // hysteria2) and the congestion state that the transfers then start from.
  for (int port : {standInPort, enginePort}) {
    if (fetchViaSocks5(port, target.port(), 4 * kMiB, options) != 4 * kMiB) {
      core().end();
      return state.SkipWithError("the first fetch failed");
    }
  }
  double bestStandIn = 1e9, bestEngine = 1e9;
  int turn = 0;
  for (auto _ : state) {
    for (int side : {turn % 2, 1 - turn % 2}) {
      auto started = Clock::now();
      if (fetchViaSocks5(side == 0 ? standInPort : enginePort, target.port(), kTransfer, options) != kTransfer) {
        state.SkipWithError(side == 0 ? "transfer through the stand-in broke" : "transfer through the engine broke");
      }
      (side == 0 ? bestStandIn : bestEngine) = std::min(side == 0 ? bestStandIn : bestEngine, seconds(started));
    }
    ++turn;
  }
  core().end();
  figures.transfers.push_back({protocol, bestStandIn, bestEngine});
  state.SetBytesProcessed(state.iterations() * 2 * kTransfer);
}

void core_start_standin(benchmark::State& state) {
  double best = 1e9;
  for (auto _ : state) {
    std::string document = compactDocument(kDirect, freeLoopbackPort(), freeLoopbackPort()).dump();
    auto started = Clock::now();
    if (core().begin(document.c_str()) != 0) state.SkipWithError("dravi_begin failed");
    best = std::min(best, seconds(started));
    state.PauseTiming();
    core().end();
    state.ResumeTiming();
  }
  figures.standInStart = best * 1000;
}

void core_start_engine(benchmark::State& state) {
  double best = 1e9;
  for (auto _ : state) {
    int port = freeLoopbackPort();
    zuv::TranslatedConfig config = engineConfig(compactDocument(kDirect, port, freeLoopbackPort()));
    auto started = Clock::now();
    auto engine = startEngine(config, port);
    if (!engine) state.SkipWithError("the engine did not start");
    best = std::min(best, seconds(started));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  figures.engineStart = best * 1000;
}

// Access log lines of connections the server accepted for 127.0.0.1:port; the engine writes its
// log a moment after the connection, so this waits for `atLeast` of them up to a second.
int acceptedFor(const std::filesystem::path& log, int port, int atLeast) {
  const std::string needle = " accepted tcp:127.0.0.1:" + std::to_string(port);
  auto names = [&](const std::string& line) {
    size_t at = line.find(needle);
    return at != std::string::npos && (at + needle.size() == line.size() || line[at + needle.size()] == ' ');
  };
  int count = 0;
  for (auto deadline = Clock::now() + 1s;;) {
    std::ifstream in(log);
    count = 0;
    for (std::string line; std::getline(in, line);) count += names(line);
    if (count >= atLeast || Clock::now() > deadline) return count;
    std::this_thread::sleep_for(10ms);
  }
}

// Both servers are vmess engine servers. A sends connections for the probe target to a blackhole,
// so a probe fetch that arrives cannot have gone through A; B's access log then names the probe
// target as well, so it went through B (and not, say, direct).
void core_swap(benchmark::State& state) {
  constexpr int64_t kLong = 1024 * kMiB;  // several seconds at this machine's loopback rates
  constexpr auto kOldTransferLimit = 30s;
  SwapFigures& out = figures.swap;
  ProtocolCase vmess = protocolCase("vmess");
  LoopbackHttpTarget bulk;
  LoopbackHttpTarget probe;
  const std::filesystem::path logB = testCertificate->certFile.parent_path() / "b-access.log";
  int portA = freeLoopbackPort();
  int portB = freeLoopbackPort();
  auto serverA = vmess.upstream(
      portA, *testCertificate,
      {{"outbounds", {{{"protocol", "freedom"}, {"tag", "out"}}, {{"protocol", "blackhole"}, {"tag", "block"}}}},
       {"routing", {{"rules", {{{"type", "field"}, {"port", probe.port()}, {"outboundTag", "block"}}}}}}});
  auto serverB = vmess.upstream(portB, *testCertificate, {{"log", {{"loglevel", "warning"}, {"access", logB.string()}}}});
  if (!serverA->ready() || !serverB->ready()) return state.SkipWithError("the servers did not start");
  const std::string toB = vmess.outbound(portB).dump();
  for (auto _ : state) {
    int socksPort = freeLoopbackPort();
    if (core().begin(compactDocument(vmess.outbound(portA), socksPort, freeLoopbackPort()).dump().c_str()) != 0) {
      return state.SkipWithError(("dravi_begin failed: " + core().lastError()).c_str());
    }
    if (fetchViaSocks5(socksPort, probe.port(), 4096)) {
      core().end();
      return state.SkipWithError("A carried the probe; the swap could not be told apart");
    }
    std::atomic<int64_t> received{0};
    auto transfer = std::async(std::launch::async, [&] {
      FetchOptions options;
      options.progress = &received;
      return fetchViaSocks5(socksPort, bulk.port(), kLong, options);
    });
    // The swap comes half a second into a transfer that has moved 16 MiB at least, not in the
    // session's first moments (when the converter the core starts ahead may still be starting).
    auto transferStart = Clock::now();
    while ((received < 16 * kMiB || Clock::now() < transferStart + 500ms) && Clock::now() < transferStart + 10s) {
      std::this_thread::sleep_for(1ms);
    }

    auto called = Clock::now();
    if (core().swapOutbound(toB.c_str()) != 0) {
      std::string error = core().lastError();
      core().end();
      return state.SkipWithError(("swap failed: " + error).c_str());
    }
    double callMs = seconds(called) * 1000;
    bool carried = false;
    for (auto deadline = Clock::now() + 5s; !carried && Clock::now() < deadline;) {
      carried = fetchViaSocks5(socksPort, probe.port(), 4096) == 4096;
    }
    double carriedMs = seconds(called) * 1000;
    bool running = received < kLong && transfer.wait_for(0s) == std::future_status::timeout;
    ++out.runs;
    if (!carried || acceptedFor(logB, probe.port(), out.runs) < out.runs) {
      core().end();
      return state.SkipWithError("no fetch through B after the swap");
    }
    out.call.push_back(callMs);
    out.untilCarried.push_back(carriedMs);
    out.stillRunning += running;
    // The old transfer either ends by itself within the limit, or the session's end closes it.
    if (transfer.wait_for(kOldTransferLimit) == std::future_status::ready) {
      (transfer.get() == kLong ? out.finished : out.failed) += 1;
    } else {
      ++out.hung;
    }
    core().end();
  }
}

std::string spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  char text[96];
  std::snprintf(text, sizeof text, "best %.0f ms, median %.0f ms, worst %.0f ms", ms.front(), ms[ms.size() / 2], ms.back());
  return text;
}

void report() {
  for (const TransferFigures& t : figures.transfers) {
    std::printf("core_transfer %s (best of %d): stand-in %.0f MiB/s, engine %.0f MiB/s, ratio %.2f (target >= 0.90)\n",
                t.protocol.c_str(), kTransferRuns, 64 / t.standIn, 64 / t.engine, t.engine / t.standIn);
  }
  if (figures.standInStart > 0 && figures.engineStart > 0) {
    std::printf("core_start (best of %d): stand-in %.0f ms, engine %.0f ms, overhead %+.0f ms (target <= +300 ms)\n", kStartRuns,
                figures.standInStart, figures.engineStart, figures.standInStart - figures.engineStart);
  }
  const SwapFigures& s = figures.swap;
  if (!s.untilCarried.empty()) {
    std::printf("core_swap (vmess A -> B, %zu runs): until a fetch carried by B %s (target <= 150 ms); the call alone %s\n",
                s.untilCarried.size(), spread(s.untilCarried).c_str(), spread(s.call).c_str());
    std::printf("core_swap: the 1 GiB transfer on A was still running at that point in %d of %zu; it then finished %d, failed %d, "
                "did not end within 30 s %d\n",
                s.stillRunning, s.untilCarried.size(), s.finished, s.failed, s.hung);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The engine started by hand copies the stand-in's one engine setting beyond the configuration.
  ::setenv("XRAY_BUF_SPLICE", "disable", 1);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kq-core-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testCertificate = makeTestCertificate(dir);
  if (!testCertificate) {
    std::fprintf(stderr, "openssl could not make the test certificate\n");
    return 1;
  }
  trustForEngines(*testCertificate);
  for (const std::string& protocol : kTransferProtocols) {
    benchmark::RegisterBenchmark(("core_transfer/" + protocol).c_str(), core_transfer, protocol)
        ->Iterations(kTransferRuns)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("core_start_standin", core_start_standin)->Iterations(kStartRuns)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("core_start_engine", core_start_engine)->Iterations(kStartRuns)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("core_swap", core_swap)->Iterations(kSwapRuns)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  std::filesystem::remove_all(dir);
  return 0;
}
