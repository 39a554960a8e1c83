// Stand-in core vs the engine alone. Both run the same engine configuration (the stand-in's
// translation of one compact document); the stand-in should add nothing on the data path and
// little to the start.
//   core_transfer_standin / core_transfer_engine: 64 MiB through the SOCKS listener
//   core_start_standin / core_start_engine: start until the listeners accept
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace {

using json = nlohmann::ordered_json;
using namespace zuv::testing;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTransfer = 64LL * 1024 * 1024;

struct Core {
  Core() {
    handle = dlopen(KQ_CORE_DATA_DIR "/libzuvavoroz.so", RTLD_NOW);
    if (!handle) throw std::runtime_error(dlerror());
    begin = reinterpret_cast<int32_t (*)(const char*)>(dlsym(handle, "dravi_begin"));
    end = reinterpret_cast<int32_t (*)()>(dlsym(handle, "dravi_end"));
  }
  void* handle;
  int32_t (*begin)(const char*);
  int32_t (*end)();
};

Core& core() {
  static Core instance;
  return instance;
}

json compactDocument(int socksPort) {
  return {{"L", {{"lv", "warning"}}},
          {"D", {{"sv", {"localhost"}}}},
          {"I", {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}},
                  {"sf", {{"e", true}, {"dov", {"http", "tls"}}}}}}},
          {"O", {{{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}}},
          {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}}};
}

// The engine configuration the stand-in would run for that document.
std::string engineConfig(int socksPort) {
  zuv::TranslateContext context;
  context.apiPort = freeLoopbackPort();
  return zuv::translateConfig(compactDocument(socksPort), context).engine.dump();
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Figures {
  double standInSeconds = 0, engineSeconds = 0;  // per 64 MiB
  double standInStart = 0, engineStart = 0;      // ms
} figures;

void transfer(benchmark::State& state, int port, double& perTransfer) {
  LoopbackHttpTarget target;
  // The best run of each side is compared: on a shared machine the mean mostly measures the
  // neighbours.
  double best = 1e9;
  for (auto _ : state) {
    auto started = Clock::now();
    if (fetchViaSocks5(port, target.port(), kTransfer) != kTransfer) state.SkipWithError("transfer broke");
    best = std::min(best, seconds(started));
  }
  perTransfer = best;
  state.SetBytesProcessed(state.iterations() * kTransfer);
}

void core_transfer_standin(benchmark::State& state) {
  int port = freeLoopbackPort();
  if (core().begin(compactDocument(port).dump().c_str()) != 0) return state.SkipWithError("dravi_begin failed");
  transfer(state, port, figures.standInSeconds);
  core().end();
}

void core_transfer_engine(benchmark::State& state) {
  int port = freeLoopbackPort();
  PeerProcess engine(engineProgram(), zuv::engineRunArguments(), port, engineConfig(port));
  if (!engine.ready()) return state.SkipWithError("engine did not start");
  transfer(state, port, figures.engineSeconds);
}

void core_start_standin(benchmark::State& state) {
  double best = 1e9;
  for (auto _ : state) {
    int port = freeLoopbackPort();
    std::string document = compactDocument(port).dump();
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
    std::string config = engineConfig(port);
    auto started = Clock::now();
    auto engine = std::make_unique<PeerProcess>(engineProgram(), zuv::engineRunArguments(), port, config);
    if (!engine->ready()) state.SkipWithError("engine did not start");
    best = std::min(best, seconds(started));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  figures.engineStart = best * 1000;
}

BENCHMARK(core_transfer_standin)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(core_transfer_engine)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(core_start_standin)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(core_start_engine)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The engine started by hand copies the stand-in's one engine setting beyond the configuration.
  ::setenv("XRAY_BUF_SPLICE", "disable", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.standInSeconds > 0 && figures.engineSeconds > 0) {
    std::printf("core_transfer (best of 6): stand-in %.0f MiB/s, engine %.0f MiB/s, ratio %.2f (target >= 0.90)\n",
                64 / figures.standInSeconds, 64 / figures.engineSeconds, figures.engineSeconds / figures.standInSeconds);
  }
  if (figures.standInStart > 0 && figures.engineStart > 0) {
    std::printf("core_start (best of 5): stand-in %.0f ms, engine %.0f ms, overhead %+.0f ms (target <= +300 ms)\n",
                figures.standInStart, figures.engineStart, figures.standInStart - figures.engineStart);
  }
  return 0;
}
