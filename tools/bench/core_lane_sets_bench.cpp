// Lane set reloads in the stand-in core, against the engine's own routing reload of the same rules.
//   core_lane_ip_set: a lip1 set of 5120 ranges (IPv4 and IPv6)
//   core_lane_rule_set: an lrb1 set of 4 MiB, each match kind at its 5120 rules
// Each iteration reloads the other of two generated sets from its file and polls the status until
// it reads "ready", then gives the engine the very same rules written out in a routing reload.
// Counters: "call_max_us" the longest reload call (target: under 5000 us, where the client logs a
// slow call; "slow_calls" counts those over it) and "call_cpu_max_us" the most processor time one
// took; "ready_ms" the best time from the call to "ready", "engine_ms" the best routing reload,
// "ratio" the two (target: at most 1.5); "raw_bytes" and "engine_entries" the size of a set. The
// best times are compared: on a shared machine a mean mostly measures the neighbours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>

#include "native/zuvavoroz/lane_sets.h"
#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace {

using json = nlohmann::ordered_json;
using namespace zuv::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRuleSetBytes = 4 << 20;
constexpr int kRuns = 6;
constexpr std::int64_t kSlowCallMicros = 5000;

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) out += {kHex[byte >> 4], kHex[byte & 15]};
  return out;
}

std::string letters(std::mt19937& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('a' + rng() % 26);
  return out;
}

// A host name of exactly `length` characters in labels of at most 63.
std::string hostName(std::mt19937& rng, std::size_t length) {
  std::string name;
  for (std::size_t left = length; left > 0;) {
    std::size_t take = std::min<std::size_t>(left, 63);
    if (left - take == 1) --take;  // the next label needs a letter after its dot
    name += letters(rng, take);
    left -= take;
    if (left > 0) {
      name += '.';
      --left;
    }
  }
  return name;
}

// Every match kind at its limit of rules; the port lists run from any port to fifty ports, and the
// host names grow until the text reaches 4 MiB.
std::string generatedRuleSet(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> portLists{""};
  for (int count : {1, 2, 10, 20, 30, 40, 50}) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      if (i) list += ',';
      list += std::to_string(count == 1 ? 443 : 8000 + 7 * i + count);
    }
    portLists.push_back(list);
  }
  std::string text = "lrb1\n";
  for (std::size_t i = 0; i < zuv::kLaneMaxRulesPerKind; ++i) {
    text += "regex\t^(?:cdn|dl)[0-9]*-" + letters(rng, 88) + "\\." + std::to_string(i) + "\\.example\\.com$\t" +
            portLists[rng() % portLists.size()] + "\n";
  }
  // The port lists first, so that what is left for the host names is known and spread evenly.
  const std::size_t hostRules = 2 * zuv::kLaneMaxRulesPerKind;
  const auto kindOf = [](std::size_t i) { return std::string(i % 2 ? "suffix" : "exact"); };
  std::vector<std::size_t> ports(hostRules);
  std::size_t fixed = 0;  // the bytes besides their names of the host lines still to come
  for (std::size_t i = 0; i < hostRules; ++i) {
    ports[i] = rng() % portLists.size();
    fixed += kindOf(i).size() + portLists[ports[i]].size() + 3;
  }
  for (std::size_t i = 0; i < hostRules; ++i) {
    const std::string& list = portLists[ports[i]];
    const std::size_t left = kRuleSetBytes - std::min(kRuleSetBytes, text.size() + fixed);  // for names
    fixed -= kindOf(i).size() + list.size() + 3;
    const std::size_t rulesLeft = hostRules - i;
    const std::size_t length = std::clamp<std::size_t>((left + rulesLeft - 1) / rulesLeft, 24, 253);
    text += kindOf(i) + "\t" + hostName(rng, length - std::to_string(i).size() - 1) + "." + std::to_string(i) + "\t" +
            list + "\n";
  }
  return text;
}

void putBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// 5120 ranges, 4096 IPv4 and 1024 IPv6, each the union of a few neighbouring blocks (as merged
// address lists give them), none aligned to one network.
std::string generatedIpSet(unsigned seed) {
  std::mt19937 rng(seed);
  constexpr std::uint32_t kV4 = 4096, kV6 = 1024;
  std::string bytes = "LIP1";
  putBigEndian(bytes, 1);
  putBigEndian(bytes, kV4);
  putBigEndian(bytes, kV6);
  std::uint32_t at = 0x01000000;
  for (std::uint32_t i = 0; i < kV4; ++i) {
    const std::uint32_t first = at + 256 * (1 + rng() % 3);
    const std::uint32_t last = first + 256 * (1 + rng() % 5) + 64 * (rng() % 4) - 1;
    putBigEndian(bytes, first);
    putBigEndian(bytes, last);
    at = last + 1;
  }
  std::uint32_t block = 0;  // counts /48 networks under 2001:db8::/32
  for (std::uint32_t i = 0; i < kV6; ++i) {
    const std::uint32_t first = block + 1 + rng() % 3;
    const std::uint32_t last = first + 1 + rng() % 5;
    for (std::uint32_t edge : {first, last}) {
      std::array<std::uint8_t, 16> address{0x20, 0x01, 0x0d, 0xb8};
      address[4] = static_cast<std::uint8_t>(edge >> 8);
      address[5] = static_cast<std::uint8_t>(edge & 0xff);
      if (edge == last) std::fill(address.begin() + 6, address.end(), 0xff);
      bytes.append(reinterpret_cast<const char*>(address.data()), address.size());
    }
    block = last;
  }
  return bytes;
}

// The routing of the session: lane hosts and lane addresses direct, the rest blocked.
json laneRouting() {
  return {{"ds", "as"},
          {"rl",
           {{{"tp", "f"}, {"do", {"ext:lane-dl"}}, {"n", "tcp"}, {"ot", "d0"}},
            {{"tp", "f"}, {"ip", {"ext:lane-ip"}}, {"ot", "d0"}},
            {{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "x0"}}}}};
}

// The same routing with the set's entries written out, as the engine's own reload takes them.
json writtenOutRouting(const zuv::LaneSetEntries& entries) {
  json rules = json::array();
  if (entries.ip) {
    rules.push_back({{"tp", "f"}, {"ip", entries.cidrs}, {"ot", "d0"}});
  } else {
    for (const auto& [ports, domains] : entries.domainsByPorts) {
      json rule = {{"tp", "f"}, {"do", domains}, {"n", "tcp"}, {"ot", "d0"}};
      if (!ports.empty()) rule["p"] = ports;
      rules.push_back(std::move(rule));
    }
  }
  rules.push_back({{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "x0"}});
  return {{"R", {{"ds", "as"}, {"rl", rules}}}};
}

struct LaneSetFile {
  std::string path, sha, routing;  // the file, its raw digest, its rules written out
  std::size_t bytes = 0, entries = 0;
};

const std::filesystem::path& benchDir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq-lane-sets-bench-" + std::to_string(::getpid()));
  return dir;
}

LaneSetFile laneSetFile(const std::string& name, const std::string& bytes, const zuv::LaneSetEntries& entries) {
  std::filesystem::create_directories(benchDir());
  const std::filesystem::path path = benchDir() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  const std::size_t count = entries.ip ? entries.cidrs.size() : [&entries] {
    std::size_t n = 0;
    for (const auto& [ports, domains] : entries.domainsByPorts) n += domains.size();
    return n;
  }();
  return {path.string(), sha256Hex(bytes), writtenOutRouting(entries).dump(), bytes.size(), count};
}

// This thread's processor time: a call that took long on the clock but not here waited for a
// processor, which says more about the machine than about the call.
std::int64_t threadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void laneSetReload(benchmark::State& state, const char* name, const std::vector<LaneSetFile>& sets) {
  auto* reloadFile = core().sym<int32_t (*)(const char*, const char*, const char*, const char*)>("dravi_reload_rule_set_file");
  auto* status = core().sym<char* (*)(const char*)>("dravi_rule_set_status");
  json document = compactDocument(json{{"c", "b4"}, {"t", "p0"}}, freeLoopbackPort(), freeLoopbackPort());
  document["R"] = laneRouting();
  document["rule_sets"] = {{{"name", "lane-dl"}, {"source", {{"inline", {{"rules", json::array()}}}}}}};
  const std::string restore = json{{"R", laneRouting()}}.dump();
  if (core().begin(document.dump().c_str()) != 0) return state.SkipWithError(("dravi_begin: " + core().lastError()).c_str());

  std::int64_t callMax = 0, callCpuMax = 0;
  int slowCalls = 0;
  Clock::duration bestReady = Clock::duration::max(), bestEngine = Clock::duration::max();
  std::int64_t buildMs = 0;
  std::size_t run = 0;
  for (auto _ : state) {
    const LaneSetFile& set = sets[run++ % sets.size()];
    // The engine's reload below left the lane rules written out: name the sets again (untimed).
    if (core().reloadRouting(restore.c_str()) != 0) return state.SkipWithError(("restore: " + core().lastError()).c_str());
    const std::int64_t cpuBefore = threadCpuMicros();
    const auto called = Clock::now();
    const int32_t code = reloadFile(name, set.path.c_str(), set.sha.c_str(), "{}");
    const auto returned = Clock::now();
    callCpuMax = std::max(callCpuMax, threadCpuMicros() - cpuBefore);
    if (code != 0) return state.SkipWithError(("reload: " + core().lastError()).c_str());
    const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(returned - called).count();
    callMax = std::max(callMax, micros);
    if (micros > kSlowCallMicros) ++slowCalls;
    json answer;
    for (const auto deadline = called + 120s; Clock::now() < deadline; std::this_thread::sleep_for(100us)) {
      answer = json::parse(core().take(status(name)));
      if (answer["state"] != "pending" && answer["state"] != "building") break;
    }
    const auto ready = Clock::now();
    if (answer["state"] != "ready") return state.SkipWithError(("not ready: " + answer.dump()).c_str());
    bestReady = std::min(bestReady, ready - called);
    buildMs = std::max<std::int64_t>(buildMs, answer.value("build_ms", 0));

    const auto began = Clock::now();
    if (core().reloadRouting(set.routing.c_str()) != 0) return state.SkipWithError(("engine: " + core().lastError()).c_str());
    bestEngine = std::min(bestEngine, Clock::now() - began);
  }
  core().end();
  state.counters["call_max_us"] = static_cast<double>(callMax);
  state.counters["slow_calls"] = slowCalls;
  state.counters["call_cpu_max_us"] = static_cast<double>(callCpuMax);
  state.counters["ready_ms"] = millis(bestReady);
  state.counters["build_ms_max"] = static_cast<double>(buildMs);
  state.counters["engine_ms"] = millis(bestEngine);
  state.counters["ratio"] = millis(bestReady) / millis(bestEngine);
  state.counters["raw_bytes"] = static_cast<double>(sets[0].bytes);
  state.counters["engine_entries"] = static_cast<double>(sets[0].entries);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<LaneSetFile> ipSets, ruleSets;
  for (unsigned seed : {1u, 2u}) {
    const std::string ip = generatedIpSet(seed);
    ipSets.push_back(laneSetFile("ip-" + std::to_string(seed) + ".lip", ip, zuv::laneSetEntries(zuv::readLip1(ip))));
    const std::string rules = generatedRuleSet(seed);
    ruleSets.push_back(
        laneSetFile("rules-" + std::to_string(seed) + ".lrb", rules, zuv::laneSetEntries(zuv::readLrb1(rules))));
  }
  benchmark::RegisterBenchmark("core_lane_ip_set", laneSetReload, "lane-ip", ipSets)
      ->Iterations(kRuns)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("core_lane_rule_set", laneSetReload, "lane-dl", ruleSets)
      ->Iterations(kRuns)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}
