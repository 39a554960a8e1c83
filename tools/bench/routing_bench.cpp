// Core configuration build with a large pack: 200,000 domains, 50,000 CIDRs, three 20,000-entry
// rule subscriptions and 400 "regexp:" entries (targets: under 0.5 s and under 200 MB peak RSS);
// rule text parsing (target: at least 1,000,000 lines/s); ordered_json against json for big rule
// lists and for a wide object (the document needs insertion order, so ordered_json must be fast
// enough for the shape it has).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "client/routing/compact_json.h"
#include "client/routing/proxy_config.h"
#include "client/routing/rule_text_parser.h"
#include "client/routing/test_environment.h"

namespace {

using kq::RoutingRuleLists;

// Seconds taken by the last build iteration, as each iteration overwrites it. Zero means that
// benchmark did not run, for instance because a filter left it out, and main then prints no line
// for it.
double g_buildSeconds = 0;
double g_linesPerSecond = 0;

std::string domain(int i, const char* zone) { return "h" + std::to_string(i) + ".example-" + zone + ".lan"; }
std::string cidr(int i) {
  return std::to_string(10 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24";
}

// Splits the domains by the last digit of i: 100,000 proxy, 60,000 direct and 40,000 block. Each
// kind is written in another spelling (typed rule line, bare host, "domain:" prefix), so the build
// meets all three.
RoutingRuleLists bigPack() {
  struct {
    std::vector<std::string> directDomains, directIps, blockDomains, proxyDomains, proxyIps;
  } pack;
  for (int i = 0; i < 200000; ++i) {
    const int kind = i % 10;
    if (kind < 5) {
      pack.proxyDomains.push_back("DOMAIN-SUFFIX," + domain(i, "p") + ",PROXY");
    } else if (kind < 8) {
      pack.directDomains.push_back(domain(i, "d"));
    } else {
      pack.blockDomains.push_back("domain:" + domain(i, "b"));
    }
  }
  // The conditional yields the chosen vector itself, not a copy, so push_back lands in the pack:
  // 25,000 ranges go to each list.
  for (int i = 0; i < 50000; ++i) (i % 2 == 0 ? pack.directIps : pack.proxyIps).push_back(cidr(i));
  // The doubled backslash leaves one in the string, so the pattern matches a literal dot:
  // "regexp:^ads0\.lan$".
  for (int i = 0; i < 40; ++i) pack.blockDomains.push_back("regexp:^ads" + std::to_string(i) + "\\.lan$");
  for (int i = 0; i < 160; ++i) pack.proxyDomains.push_back("regexp:^p" + std::to_string(i) + "\\.lan$");
  RoutingRuleLists lists;
  lists.directDomains = std::move(pack.directDomains);
  lists.directIps = std::move(pack.directIps);
  lists.blockDomains = std::move(pack.blockDomains);
  lists.proxyDomains = std::move(pack.proxyDomains);
  lists.proxyIps = std::move(pack.proxyIps);
  return lists;
}

// Each group gets 6,667 block, 6,667 direct and 6,666 proxy domains, then 66 wildcard rules on the
// proxy list, which makes 198 wildcards over the three groups.
std::vector<kq::RuleSubscriptionSnapshotItem> userGroups() {
  std::vector<kq::RuleSubscriptionSnapshotItem> groups;
  for (int g = 0; g < 3; ++g) {
    kq::RuleSubscriptionSnapshotItem item;
    item.id = "sub" + std::to_string(g);
    std::vector<std::string> block, direct, proxy;
    for (int i = 0; i < 20000; ++i) {
      // The group number goes into the zone, so "h5.example-u0.lan" and "h5.example-u1.lan" differ
      // and no domain repeats between groups or in the big pack.
      const std::string zone = "u" + std::to_string(g);
      (i % 3 == 0 ? block : i % 3 == 1 ? direct : proxy).push_back(domain(i, zone.c_str()));
    }
    for (int i = 0; i < 66; ++i) proxy.push_back("*.w" + std::to_string(i) + ".sub" + std::to_string(g) + ".lan");
    item.rules.blockDomains = std::move(block);
    item.rules.directDomains = std::move(direct);
    item.rules.proxyDomains = std::move(proxy);
    groups.push_back(std::move(item));
  }
  return groups;
}

// Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the whole process
// and does not fall when memory is freed, so the inputs and every benchmark that ran before the
// call count too. Filter to the build benchmark to keep the others out of the figure.
long peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void BM_BuildProxyConfig(benchmark::State& state) {
  kq::LaneReasonLog lanes;
  kq::test::FixedProxyConfigEnvironment env;
  kq::ProxyConfig config(lanes, env);
  kq::ProxyConfigInputs in(kq::ServerNode("s.lan", "n", 443, "vless", nlohmann::ordered_json::object(), "id"));
  // The inputs are made once, ahead of the loop, so generating them costs no measured time, though
  // their memory is part of the peak RSS.
  in.airportRules = bigPack();
  in.userRuleGroups = userGroups();
  in.routeMode = kq::RouteMode::rule;
  in.adsBlock = true;
  in.routingCapability = {true, true, false, false, false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The body of the build worker: assemble, then encode.
    const std::string text = kq::writeCompactJson(config.assemble(in, {"1.1.1.1"}, env.fixedNow));
    // Read before text is freed, so this span covers assembling and encoding, while the library's
    // own time also includes freeing the string.
    g_buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildProxyConfig)->Unit(benchmark::kMillisecond)->Iterations(3);

// The eight line forms come in equal shares, 12,500 each. Comment lines and GEOSITE lines count
// towards the rate like the others.
void BM_ParseRuleText(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    switch (i % 8) {
      case 0: lines.push_back(domain(i, "bare")); break;
      case 1: lines.push_back("DOMAIN-SUFFIX," + domain(i, "c") + ",PROXY"); break;
      case 2: lines.push_back("domain:" + domain(i, "x")); break;
      case 3: lines.push_back(cidr(i)); break;
      // The remainder is at most 9998, so its decimal digits always fit the four hex digits of an
      // IPv6 group.
      case 4: lines.push_back("IP-CIDR6,2001:db8:" + std::to_string(i % 9999) + "::/48,DIRECT,no-resolve"); break;
      case 5: lines.push_back("# comment " + std::to_string(i)); break;
      case 6: lines.push_back("GEOSITE,category-games@cn"); break;
      // The trailing carriage return is what a line keeps when a file with CRLF endings is split
      // at the line feed.
      default: lines.push_back("full:" + domain(i, "f") + "\r"); break;
    }
  }
  std::int64_t parsed = 0;
  for (auto _ : state) {
    // Fresh counters for each iteration, made before the clock starts, so no counts carry over
    // from one pass to the next.
    kq::RuleParseCounters counters("bench");
    const auto start = std::chrono::steady_clock::now();
    for (const auto& line : lines) benchmark::DoNotOptimize(kq::RoutingRulesParse::parseRuleText(line, counters));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate of this pass alone: 100,000 lines in 0.05 s would give 2,000,000. The lines_per_s
    // counter below instead divides the lines of all passes by the time the library measured.
    g_linesPerSecond = static_cast<double>(lines.size()) / s;
    parsed += static_cast<std::int64_t>(lines.size());
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseRuleText)->Unit(benchmark::kMillisecond);

// The two shapes of big JSON: the routing section's rule objects with big "do" lists (where the
// document's size is), and one object with many keys (which the document does not have). Both
// flavours store arrays alike. An ordered object is a vector of fields that copies them when it
// grows, so the builders reserve its fields first (objectWithRoom); built from a braced list, the
// big list inside is copied once more.
using Ordered = nlohmann::ordered_json;
using Plain = nlohmann::json;

// Runs inside the timed loop for every rule, so making the 10,000 strings is part of each
// rule-list figure, equally for both flavours.
template <typename J>
J domainList() {
  J list = J::array();
  for (int i = 0; i < 10000; ++i) list.push_back("domain:" + domain(i, "j"));
  return list;
}
// nlohmann reads a braced list of pairs that start with a string as an object, so this gives
// {"R":{"ds":"in","rl":[...]}}.
template <typename J>
J section(J rules) {
  return J{{"R", {{"ds", "in"}, {"rl", std::move(rules)}}}};
}
template <typename J>
J bracedRuleLists() {
  J rules = J::array();
  for (int r = 0; r < 20; ++r) rules.push_back(J{{"tp", "f"}, {"do", domainList<J>()}, {"ot", "p0"}});
  return section(std::move(rules));
}
// Builds the same document as bracedRuleLists, with the fields in the same order, so the two
// timings differ by construction alone. The room asked for must match the number of fields set
// below; with less, adding a field would copy the big "do" list.
Ordered reservedRuleLists() {
  Ordered rules = Ordered::array();
  for (int r = 0; r < 20; ++r) {
    Ordered rule = kq::objectWithRoom(3);
    rule["tp"] = "f";
    rule["do"] = domainList<Ordered>();
    rule["ot"] = "p0";
    rules.push_back(std::move(rule));
  }
  return section(std::move(rules));
}
// An ordered object searches its fields one by one for each new key, about 12.5 million
// comparisons for 5,000 keys, while the plain one looks them up in a sorted map.
template <typename J>
J wideObject() {
  J wide = J::object();
  for (int i = 0; i < 5000; ++i) wide["k" + std::to_string(i)] = i;
  return wide;
}
// Make is a template argument, so each registration below is a function of its own. Building,
// dumping and freeing the document are all timed.
template <typename J, J (*Make)()>
void buildAndDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Make().dump());
}
BENCHMARK(buildAndDump<Ordered, reservedRuleLists>)->Name("BM_OrderedJson/rule_lists")->Unit(benchmark::kMillisecond);
BENCHMARK(buildAndDump<Ordered, bracedRuleLists<Ordered>>)->Name("BM_OrderedJson/rule_lists_braced")->Unit(benchmark::kMillisecond);
BENCHMARK(buildAndDump<Plain, bracedRuleLists<Plain>>)->Name("BM_PlainJson/rule_lists")->Unit(benchmark::kMillisecond);
BENCHMARK(buildAndDump<Ordered, wideObject<Ordered>>)->Name("BM_OrderedJson/wide_object")->Unit(benchmark::kMillisecond);
BENCHMARK(buildAndDump<Plain, wideObject<Plain>>)->Name("BM_PlainJson/wide_object")->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the verdict lines come after the library's own
// table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_buildSeconds > 0)
    std::printf("buildProxyConfig (large pack): %.3f s (target < 0.5 s), peak RSS %ld MB (target < 200 MB)\n",
                g_buildSeconds, peakRssMb());
  if (g_linesPerSecond > 0)
    std::printf("parseRuleText: %.0f lines/s (target >= 1000000)\n", g_linesPerSecond);
  return 0;
}
