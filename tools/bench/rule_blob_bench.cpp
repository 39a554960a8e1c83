// Rule blob decoding over a generated 4 MiB pack of domain and address rules, against two
// yardsticks: nlohmann parsing the same six lists as JSON (target: decode at most 0.1 x of it) and
// a bare copy of every entry out of the blob with no checks (target: at most 2 x). The peak heap
// during a decode is held against the blob's size (target: at most 3 x). Every allocation of this
// program goes through the heap counter, the yardsticks' as much as the decoder's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/routing/rule_blob.h"
#include "tools/bench/heap_peak.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kq::RoutingRuleLists;

// 4,194,304 bytes. generatedPack stops at the first entry that reaches this size, so the pack
// overshoots by less than one entry.
constexpr std::size_t kBlobBytes = 4 << 20;
constexpr int kRounds = 15;

// Labels and zones in the proportions a real airport pack has: mostly ASCII suffix rules, a few
// full and keyword rules, some internationalised names, IPv4 ranges and a share of IPv6.
RoutingRuleLists generatedPack() {
  // The seed is fixed and the standard defines this generator's sequence, so runs of one build
  // decode the same pack. Taking remainders in pick avoids the standard distributions, whose
  // results differ between libraries.
  std::mt19937 rng(20240501);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const kWords[] = {"cdn",   "api",  "static", "img",    "video", "edge",  "login", "mail",
                                       "shop",  "news", "cloud",  "stream", "app",   "media", "assets", "update",
                                       "track", "ads",  "metric", "store"};
  static const char* const kZones[] = {"com", "net", "org", "cn", "io", "jp", "co.uk", "com.cn", "tv", "xyz"};
  static const char* const kIdn[] = {"例子", "测试", "ドメイン", "пример", "beispiel-ü"};
  const auto label = [&] {
    std::string s = kWords[pick(std::size(kWords))];
    if (pick(3) == 0) s += std::to_string(pick(1000));
    return s;
  };
  // One to three labels, then in one case of a hundred an internationalised label, then the zone,
  // as in "cdn.api7.com".
  const auto domain = [&] {
    std::string d = label();
    for (std::size_t n = pick(3); n > 0; --n) d += "." + label();
    if (pick(100) == 0) d += std::string(".") + kIdn[pick(std::size(kIdn))];
    return d + "." + kZones[pick(std::size(kZones))];
  };
  // Out of 20, 14 are suffix rules, 4 full and 2 keyword: 70, 20 and 10 percent.
  const auto rule = [&] {
    const std::size_t kind = pick(20);
    if (kind < 14) return "domain:" + domain();
    if (kind < 18) return "full:" + domain();
    return "keyword:" + label();
  };
  // The first octet runs from 1 to 223, which leaves out 0 and the multicast range from 224 up.
  // Prefix lengths run from 16 to 24.
  const auto ipv4 = [&] {
    return std::to_string(1 + pick(223)) + "." + std::to_string(pick(256)) + "." + std::to_string(pick(256)) + ".0/" +
           std::to_string(16 + pick(9));
  };
  // The longest text, such as "240f:ffff:ffff::/48", has 19 characters, well within the buffer.
  // Prefix lengths run from 32 to 48.
  const auto ipv6 = [&] {
    char buf[48];
    std::snprintf(buf, sizeof buf, "240%x:%x:%x::/%zu", unsigned(pick(16)), unsigned(rng() & 0xFFFF),
                  unsigned(rng() & 0xFFFF), 32 + pick(17));
    return std::string(buf);
  };

  RoutingRuleLists pack;
  pack.airportId = "airport-7";
  pack.version = "2024.05.01-r3";
  pack.fetchedAt = kq::WideTime(std::chrono::seconds(1714557600));
  // Follows the layout bareCopy walks: 5 + 1 + 2 + 8 = 16 fixed bytes, the two strings, and a
  // 4-byte count for each of six lists. Here that is 16 + 9 + 13 + 24 = 62 before the first entry.
  std::size_t bytes = 16 + pack.airportId.size() + pack.version.size() + 6 * 4;
  std::vector<std::string> directDomains, directIps, blockDomains, proxyDomains, blockIps, proxyIps;
  while (bytes < kBlobBytes) {
    // The bounds are cumulative percentages: 40 proxy domains, 25 direct domains, 10 block
    // domains, 13 direct ranges, 7 proxy ranges and 5 block ranges.
    const std::size_t slot = pick(100);
    std::string entry;
    std::vector<std::string>* list;
    if (slot < 40) {
      list = &proxyDomains, entry = rule();
    } else if (slot < 65) {
      list = &directDomains, entry = rule();
    } else if (slot < 75) {
      list = &blockDomains, entry = rule();
    } else if (slot < 88) {
      list = &directIps, entry = pick(5) == 0 ? ipv6() : ipv4();
    } else if (slot < 95) {
      list = &proxyIps, entry = pick(5) == 0 ? ipv6() : ipv4();
    } else {
      list = &blockIps, entry = ipv4();
    }
    // An entry costs a 2-byte length plus its UTF-8 bytes, so "keyword:cdn" adds 13. This has to
    // come before the move, after which the size of entry is unspecified.
    bytes += 2 + entry.size();
    list->push_back(std::move(entry));
  }
  pack.directDomains = std::move(directDomains);
  pack.directIps = std::move(directIps);
  pack.blockDomains = std::move(blockDomains);
  pack.proxyDomains = std::move(proxyDomains);
  pack.blockIps = std::move(blockIps);
  pack.proxyIps = std::move(proxyIps);
  return pack;
}

// Holds the same six lists and header values as the blob, so the JSON parse is measured on equal
// content. The time is written as a literal that must match the one in generatedPack.
std::string asJson(const RoutingRuleLists& pack) {
  nlohmann::ordered_json j;
  j["version"] = pack.version;
  j["airport_id"] = pack.airportId;
  j["fetched_at"] = 1714557600;
  j["direct_domains"] = pack.directDomains.texts();
  j["direct_ips"] = pack.directIps.texts();
  j["block_domains"] = pack.blockDomains.texts();
  j["proxy_domains"] = pack.proxyDomains.texts();
  j["block_ips"] = pack.blockIps.texts();
  j["proxy_ips"] = pack.proxyIps.texts();
  return j.dump();
}

// The least a reader of the format must do: walk the lengths and copy each entry into a list.
RoutingRuleLists bareCopy(const Bytes& blob) {
  // No length is compared with the blob's end, so the argument must be a complete blob from
  // encodeRoutingRulesBinary.
  const std::uint8_t* p = blob.data();
  const auto u16 = [&] {
    const std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    p += 2;
    return v;
  };
  // Entries of any length precede a count, so p may be unaligned; memcpy reads it without an
  // aligned access. The value is taken in the host's byte order, which fits the format on
  // little-endian machines.
  const auto u32 = [&] {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  RoutingRuleLists out;
  p += 5;
  const std::size_t airport = *p++;
  out.airportId.assign(reinterpret_cast<const char*>(p), airport);
  p += airport;
  const std::size_t version = u16();
  out.version.assign(reinterpret_cast<const char*>(p), version);
  // Steps over the version text and the 8 bytes behind it, which are not read, so fetchedAt keeps
  // its default in the result.
  p += version + 8;
  // The blob stores its lists without names, so this order is part of the format and must match
  // the encoder's.
  for (auto* list : {&out.directDomains, &out.directIps, &out.blockDomains, &out.proxyDomains, &out.blockIps,
                     &out.proxyIps}) {
    const std::uint32_t n = u32();
    std::vector<std::string> texts;
    // The count is known up front; reserving keeps vector regrowth out of the yardstick.
    texts.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t len = u16();
      texts.emplace_back(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    *list = std::move(texts);
  }
  return out;
}

// Takes the fastest of the rounds, since other load on the machine can only add time. The result
// is a temporary that dies before the clock is read again, so freeing it is included, alike for
// the decoder and both yardsticks.
template <typename F>
double bestSeconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::size_t entries(const RoutingRuleLists& p) {
  return p.directDomains.size() + p.directIps.size() + p.blockDomains.size() + p.proxyDomains.size() +
         p.blockIps.size() + p.proxyIps.size();
}

void BM_RuleBlobDecode(benchmark::State& state) {
  const RoutingRuleLists pack = generatedPack();
  const Bytes blob = kq::encodeRoutingRulesBinary(pack);
  const std::string json = asJson(pack);
  // Checked before any timing: the ratios mean something only if the decoder and the bare copy
  // both give back the pack's rules.
  if (!RoutingRuleLists::sameRules(&pack, kq::RoutingRulesBinaryReader::decode(blob)) ||
      !RoutingRuleLists::sameRules(&pack, bareCopy(blob))) {
    state.SkipWithError("the blob does not decode to the pack");
    return;
  }

  double decode = 0, parse = 0, bare = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    decode = bestSeconds([&] { return kq::RoutingRulesBinaryReader::decode(blob); });
    parse = bestSeconds([&] { return nlohmann::ordered_json::parse(json); });
    bare = bestSeconds([&] { return bareCopy(blob); });
    // The heap figure comes from a separate decode after the timed rounds. Its result lives until
    // the end of the statement, so the peak includes the finished lists as well as working memory.
    const std::size_t before = kq::bench::startHeapPeak();
    benchmark::DoNotOptimize(kq::RoutingRulesBinaryReader::decode(blob));
    peak = kq::bench::heapPeakSince(before);
    // Reports the best single decode as the iteration's time, not the 46 runs the loop body makes.
    state.SetIterationTime(decode);
  }
  const double mib = static_cast<double>(blob.size()) / (1024.0 * 1024.0);
  state.counters["blob_mib"] = mib;
  state.counters["json_mib"] = static_cast<double>(json.size()) / (1024.0 * 1024.0);
  state.counters["entries"] = static_cast<double>(entries(pack));
  state.counters["decode_ms"] = decode * 1e3;
  state.counters["json_parse_ms"] = parse * 1e3;
  state.counters["bare_copy_ms"] = bare * 1e3;
  state.counters["decode_to_json"] = decode / parse;
  state.counters["decode_to_bare"] = decode / bare;
  state.counters["peak_to_blob"] = static_cast<double>(peak) / static_cast<double>(blob.size());
  state.counters["decode_mib_per_s"] = mib / decode;

  std::printf("\nrule blob: %.2f MiB, %zu entries (the same lists as JSON: %.2f MiB)\n", mib, entries(pack),
              static_cast<double>(json.size()) / (1024.0 * 1024.0));
  std::printf("  decode %.2f ms, JSON parse %.2f ms, bare copy %.2f ms (best of %d)\n", decode * 1e3, parse * 1e3,
              bare * 1e3, kRounds);
  // The verdict uses the unrounded ratio, so 0.1004 prints as 0.100 and still reads MISSED.
  std::printf("  decode / JSON parse %.3f (target <= 0.1): %s\n", decode / parse, decode / parse <= 0.1 ? "met" : "MISSED");
  std::printf("  decode / bare copy  %.2f (target <= 2): %s\n", decode / bare, decode / bare <= 2 ? "met" : "MISSED");
  std::printf("  peak heap / blob    %.2f (target <= 3): %s\n\n", static_cast<double>(peak) / blob.size(),
              static_cast<double>(peak) / blob.size() <= 3 ? "met" : "MISSED");
}
// One iteration is enough because bestSeconds repeats the work itself; more would repeat the
// printed report's measurements without being shown.
BENCHMARK(BM_RuleBlobDecode)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
