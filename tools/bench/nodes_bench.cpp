// Subscription parse throughput: a 10,000-node clash-style document read into nodes, against
// yaml-cpp's bare YAML::Load of the same text as the base (target: at most 1.5 x the bare load),
// and a 10,000-line share-link list in one base64 block (target: under 100 ms). Prints nodes per
// second and the peak heap of one parse. The inputs are generated here.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <QtCore/QByteArray>

#include "client/nodes/clash_entries.h"
#include "client/nodes/share_links.h"
#include "tools/bench/clash_document.h"
#include "tools/bench/heap_peak.h"

namespace {

constexpr int kNodes = 10000;

// Standard alphabet with `=` padding and no line breaks, which is what QByteArray::toBase64 gives
// by default.
std::string base64(const std::string& s) { return QByteArray::fromStdString(s).toBase64().toStdString(); }

std::string linkList() {
  std::string lines;
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "n" + n + ".edge.example.net";
    switch (i % 5) {
      case 0:
        // The JSON is spliced together as text, which works because `n` and `host` hold only
        // letters, digits and dots and need no escaping.
        lines += "vmess://" + base64(R"({"v":"2","ps":"HK )" + n + R"(","add":")" + host +
                                     R"(","port":"443","id":"4b1f3c2e-9d7a-4e61-8c55-2a9f0e6b7d10","aid":"0","net":"ws","type":"none","host":")" +
                                     host + R"(","path":"/ray","tls":"tls","sni":")" + host + R"("})");
        break;
      case 1:
        lines += "vless://5c2a-" + n + "@" + host +
                 ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
                 "&pbk=Zm9vYmFyYmF6cXV4Zm9vYmFy&sid=6ba85179e30d4fc2&type=tcp&headerType=none#JP%20" + n;
        break;
      case 2:
        lines += "trojan://pw" + n + "@" + host + ":443?sni=" + host + "&type=ws&path=%2Fws&allowInsecure=0#US%20" + n;
        break;
      case 3:
        lines += "ss://" + base64("aes-256-gcm:s3cret-" + n) + "@203.0.113." + std::to_string(i % 250) + ":8388#SG%20" + n;
        break;
      default:
        lines += "hy2://hy" + n + "@" + host + ":8443?sni=" + host + "&obfs=salamander&obfs-password=op#DE%20" + n;
    }
    lines += "\n";
  }
  return base64(lines);
}

// Filled by `measure` and read by `main` once the benchmarks have run; a benchmark left out by a
// filter leaves its zeros.
struct Figure {
  double seconds = 0;
  std::size_t peakBytes = 0;
  std::size_t nodes = 0;
};
Figure g_bare, g_clash, g_links;

// The library may call a benchmark several times with growing iteration counts. Each call starts
// `best` afresh and overwrites `seconds`, whereas `peakBytes` keeps the maximum over all calls.
template <typename F>
void measure(benchmark::State& state, Figure& figure, F parse) {
  double best = 1e9;
  for (auto _ : state) {
    // Taken before the clock starts, and the peak is read after it stops, so the heap bookkeeping
    // calls stay out of the timed span.
    const std::size_t before = kq::bench::startHeapPeak();
    const auto start = std::chrono::steady_clock::now();
    // `parse` returns only a count, so what it built is also destroyed inside the timed span, for
    // the bare load and our parsers alike.
    const std::size_t nodes = parse();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    figure.peakBytes = std::max(figure.peakBytes, kq::bench::heapPeakSince(before));
    figure.nodes = nodes;
    // Needed by `UseManualTime`: the library counts this value, not its own clock, towards
    // `MinTime`.
    state.SetIterationTime(seconds);
  }
  figure.seconds = best;
  // A plain counter, already a rate: 10,000 nodes with a best run of 0.05 s shows as 200,000.
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(figure.nodes) / best);
  state.counters["peak_MB"] = static_cast<double>(figure.peakBytes) / (1024.0 * 1024.0);
}

const std::string& document() {
  static const std::string doc = kq::bench::clashDocument(kNodes);
  return doc;
}
const std::string& links() {
  static const std::string text = linkList();
  return text;
}

void BM_YamlBareLoad(benchmark::State& state) {
  measure(state, g_bare, [] {
    const YAML::Node root = YAML::Load(document());
    return root["proxies"].size();
  });
}
BENCHMARK(BM_YamlBareLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseClashProxies(benchmark::State& state) {
  measure(state, g_clash, [] { return kq::parseClashProxies(document()).size(); });
}
BENCHMARK(BM_ParseClashProxies)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseShareLinksBase64(benchmark::State& state) {
  measure(state, g_links, [] { return kq::parseShareLinks(links()).size(); });
}
BENCHMARK(BM_ParseShareLinksBase64)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto mb = [](std::size_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); };
  std::printf("\nclash document: %zu bytes, %zu nodes\n", document().size(), g_clash.nodes);
  std::printf("  yaml-cpp bare load   %8.1f ms  peak %6.1f MB\n", g_bare.seconds * 1e3, mb(g_bare.peakBytes));
  std::printf("  parseClashProxies    %8.1f ms  peak %6.1f MB  %9.0f nodes/s\n", g_clash.seconds * 1e3,
              mb(g_clash.peakBytes), g_clash.nodes / g_clash.seconds);
  // Zero means the bare load did not run, so there is no base to divide by.
  if (g_bare.seconds > 0) {
    const double ratio = g_clash.seconds / g_bare.seconds;
    std::printf("  ratio %.2f x the bare load (target <= 1.50): %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
  }
  std::printf("base64 link list: %zu bytes, %zu nodes\n", links().size(), g_links.nodes);
  std::printf("  parseShareLinks      %8.1f ms  peak %6.1f MB  %9.0f nodes/s (target < 100 ms): %s\n",
              g_links.seconds * 1e3, mb(g_links.peakBytes), g_links.nodes / g_links.seconds,
              g_links.seconds < 0.1 ? "met" : "MISSED");
  return 0;
}
