// Core initialisation costs: one core log bridge pass over a full 256 KiB chunk (about 2,600
// lines), and the data directory mirror when every file already matches (size and SHA-256 of
// both sides, nothing copied) over data files of the shipped size (12 MiB).
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "client/core/core_log_bridge.h"
#include "client/core/core_path_resolver.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder for one benchmark, removed afterwards.
struct Scratch {
  // The process id keeps runs of two processes apart. Within one process the path is the same each
  // time, so one Scratch must be gone before the next is made; each benchmark function holds its
  // own until it returns.
  Scratch() : path(fs::temp_directory_path() / ("kq-core-init-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Scratch() {
    // The overload with an error code reports a failed removal here instead of throwing out of the
    // destructor, which would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Writes in blocks of 64 KiB with a shorter last one: 10,889,312 bytes become 166 full blocks and
// one of 10,336.
void writeFile(const fs::path& file, std::size_t size, char fill) {
  std::ofstream out(file, std::ios::binary);
  std::string block(64 * 1024, fill);
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Best single runs over all repetitions, printed with their targets at the end.
double bestPassMs = 1e9;
double bestMirrorMs = 1e9;

void BM_log_bridge_pass(benchmark::State& state) {
  Scratch scratch;
  const fs::path log = scratch.path / "zuvavoroz.log";
  {
    // The stream lives in its own scope, so the log is flushed and closed before the bridge reads
    // it.
    std::ofstream out(log, std::ios::binary);
    std::string line = "2026/01/01 00:00:00 [Warning] core: a line of the core's own text log, about 100 bytes..";
    line.push_back('\n');
    // Adds whole lines only, and stops before the one that would take the file past a single pass.
    for (std::size_t written = 0; written + line.size() <= kq::CoreLogBridge::kPassBytes; written += line.size()) out << line;
  }
  std::size_t lines = 0;
  kq::CoreLogBridgeSetup setup;
  setup.sessionActive = [] { return true; };
  setup.sessionEpoch = [] { return std::uint64_t{1}; };
  setup.log = [&lines](std::string_view) { ++lines; };
  kq::CoreLogBridge bridge(setup);
  bridge.setLogPath(log);
  for (auto _ : state) {
    // Rewinds before the clock starts, so each iteration goes over the same log again and the best
    // time leaves the rewind out.
    bridge.resetPosition();
    auto started = std::chrono::steady_clock::now();
    QCoro::waitFor(bridge.bridgeBacklog());
    bestPassMs = std::min(bestPassMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  // The count grows over all iterations, hence the division.
  state.counters["lines_per_pass"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_log_bridge_pass)->Name("log_bridge_pass")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_mirror_unchanged(benchmark::State& state) {
  Scratch scratch;
  const fs::path shipped = scratch.path / "shipped";
  fs::create_directories(shipped);
  // The four sizes add up to 12,590,944 bytes, just over 12 MiB.
  writeFile(shipped / "rd.bin", 10'889'312, 'd');
  writeFile(shipped / "rs.bin", 1'693'440, 's');
  writeFile(shipped / "geosite.dat", 4'096, 'g');
  writeFile(shipped / "geoip.dat", 4'096, 'i');
  kq::CorePathResolver resolver([support = scratch.path / "support"] { return support; },
                                [](std::string_view) {});
  resolver.mirrorDataDirBlocking(shipped);  // the first start copies everything
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    kq::DataMirrorResult result = resolver.mirrorDataDirBlocking(shipped);
    bestMirrorMs = std::min(bestMirrorMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    // The 4 is the number of files written above and has to change with them.
    if (result.copied != 0 || result.skipped != 4) state.SkipWithError("the mirror copied a matching file");
  }
}
BENCHMARK(BM_mirror_unchanged)->Name("mirror_unchanged")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // QCoro::waitFor runs a Qt event loop, so the application object has to exist before the
  // benchmarks run.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a filter still shows its starting value of 1e9 here.
  std::printf("log_bridge_pass (256 KiB, best): %.2f ms (target <= 10 ms)\n", bestPassMs);
  std::printf("mirror_unchanged (12 MiB in 4 files, best): %.2f ms (target <= 100 ms)\n", bestMirrorMs);
  return 0;
}
