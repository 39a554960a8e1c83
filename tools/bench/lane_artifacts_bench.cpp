// Lane artefact installs over a generated 4 MiB lrb1 rule set. The store's install (the fetched
// body checked, inflated within the cap, checked again and written once through a temporary) is
// held against the same steps done bare, timed in the same run: the "ratio" counter is the
// install's time over the bare steps' (target: at most 1.3). The gzip bomb's "peak_bytes" is the
// most heap its verification held at once, against "cap_bytes".
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <qcoro/qcorotask.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <variant>

#include "client/foundation/async/clock.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/sha256_text.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_gzip.h"
#include "tools/bench/heap_peak.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRawBytes = 4 << 20;

std::string gzipOf(const std::string& raw) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(raw.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Rule lines as a compiled lane rule set carries them, a few domains of every kind.
std::string generatedRuleSet() {
  std::mt19937 rng(20261220);
  static const char* const kKinds[] = {"exact", "suffix", "suffix", "suffix", "regex"};
  static const char* const kZones[] = {"com", "net", "org", "io", "cn"};
  std::string raw = "lrb1\n";
  while (raw.size() < kRawBytes) {
    raw += kKinds[rng() % 5];
    raw += "\tdl" + std::to_string(rng() % 100000) + ".cdn" + std::to_string(rng() % 1000) + "." + kZones[rng() % 5];
    raw += rng() % 2 ? "\t443\n" : "\t80,443\n";
  }
  raw.resize(kRawBytes - 1);
  raw += "\n";
  return raw;
}

struct Fixture {
  std::string raw = generatedRuleSet();
  std::string gz = gzipOf(raw);
  std::string rawSha = kq::sha256Hex(raw);
  std::string gzSha = kq::sha256Hex(gz);
  fs::path dir = fs::temp_directory_path() / ("kq-lane-bench-" + std::to_string(::getpid()));
  Fixture() { fs::create_directories(dir); }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same work without the store: both digests, the inflate and one durable write.
Clock::duration bareSteps(const Fixture& f) {
  const auto began = Clock::now();
  const bool bodyOk = kq::sha256Hex(f.gz) == f.gzSha;
  const auto raw = kq::inflateGzipWithin(f.gz, kRawBytes);
  const bool rawOk = raw && kq::sha256Hex(*raw) == f.rawSha;
  if (bodyOk && rawOk) kq::writeFileAtomic(f.dir / "bare.lrb", *raw, 0600);
  const auto took = Clock::now() - began;
  fs::remove(f.dir / "bare.lrb");
  return took;
}

void BM_LaneRuleSetInstall(benchmark::State& state) {
  Fixture& f = fixture();
  kq::LaneArtifactStore store(kq::kLaneRuleSetLayout, 16777216, "LaneRuleSet", [&f] { return f.dir / "store"; },
                              kq::Clock::system());
  const kq::LaneArtifactFetcher fetcher = [&f](kq::LaneDownloadRequest) -> QCoro::Task<std::string> {
    co_return std::string(f.gz);
  };
  Clock::duration installs{}, bare{};
  for (auto _ : state) {
    const auto began = Clock::now();
    kq::LaneDownloadRequest request{"/api/v3/client/rules/lanes/" + f.gzSha + ".lrb", f.gzSha, f.rawSha,
                                    static_cast<std::int64_t>(f.gz.size()), static_cast<std::int64_t>(kRawBytes)};
    const auto result = QCoro::waitFor(store.ensureArtifact(std::move(request), fetcher));
    installs += Clock::now() - began;
    if (result != kq::LaneRuleSetInstallResult::written) state.SkipWithError("install did not write");
    state.PauseTiming();
    fs::remove(store.artifactPath(f.rawSha));
    bare += bareSteps(f);
    state.ResumeTiming();
  }
  state.counters["ratio"] = std::chrono::duration<double>(installs) / std::chrono::duration<double>(bare);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRawBytes));
}

void BM_LaneGzipBombVerify(benchmark::State& state) {
  // 256 MiB of zeros inflate from well under a mebibyte; the check stops at the 4 MiB cap.
  static const std::string bomb = gzipOf(std::string(256u << 20, '\0'));
  static const std::string bombSha = kq::sha256Hex(bomb);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t start = kq::bench::startHeapPeak();
    const auto verified =
        kq::LaneArtifactStore::verifyDownload(bomb, bombSha, std::string(64, '0'), std::nullopt, kRawBytes);
    peak = std::max(peak, kq::bench::heapPeakSince(start));
    if (!std::holds_alternative<kq::LaneRuleSetInstallResult>(verified)) state.SkipWithError("bomb was accepted");
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["cap_bytes"] = static_cast<double>(kRawBytes);
}

BENCHMARK(BM_LaneRuleSetInstall)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_LaneGzipBombVerify)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
