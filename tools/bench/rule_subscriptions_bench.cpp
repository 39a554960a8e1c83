// Rule subscriptions, one run each against a yardstick of the same input:
// - a generated 5 MiB, 200,000-entry rule file through the file parser, against parseRuleText over
//   its lines (target: at most 2.5 x; the file parser reads each line twice);
// - a one-entry edit of a 200,000-rule subscription, against one ruleEntryKey pass over its rules
//   (target: at most 1.3 x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_file_parser.h"

namespace {

using kq::RoutingRuleLists;
using kq::RuleEntry;
using kq::RuleEntryAction;

constexpr std::size_t kEntries = 200000;
constexpr std::size_t kFileBytes = 5u << 20;
constexpr int kRounds = 5;

// Domain rules in the forms rule files carry: bare hosts, typed ones and a share of comments.
std::vector<std::string> generatedLines() {
  std::mt19937 rng(20261220);
  static const char* const kZones[] = {"com", "net", "org", "cn", "io", "co.uk"};
  static const char* const kForms[] = {"", "domain:", "full:", "DOMAIN-SUFFIX,"};
  std::vector<std::string> lines;
  lines.reserve(kEntries);
  const std::size_t perLine = kFileBytes / kEntries - 1;  // one byte for the line break
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string host = "h" + std::to_string(i) + "-";
    const std::string form = kForms[rng() % std::size(kForms)];
    const std::string zone = std::string(".") + kZones[rng() % std::size(kZones)];
    while (form.size() + host.size() + zone.size() < perLine) host += static_cast<char>('a' + rng() % 26);
    lines.push_back(form + host + zone);
  }
  return lines;
}

// The run's result is freed after the clock stops: the work measured is making it.
template <typename F>
double bestSeconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    benchmark::DoNotOptimize(result);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void report(const char* what, double measured, double yardstick, double target) {
  const double ratio = measured / yardstick;
  std::printf("  %s: %.2f ms against %.2f ms, %.2f x (target <= %.1f): %s\n", what, measured * 1e3, yardstick * 1e3,
              ratio, target, ratio <= target ? "met" : "MISSED");
}

void BM_RuleFileParse(benchmark::State& state) {
  const std::vector<std::string> lines = generatedLines();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const kq::RuleFileImportResult parsed = kq::parseRuleFileText(text, RuleEntryAction::block);
  if (parsed.entries.size() != kEntries) {
    state.SkipWithError("the generated file does not parse to its entries");
    return;
  }
  double file = 0, bare = 0;
  for (auto _ : state) {
    file = bestSeconds([&] { return kq::parseRuleFileText(text, RuleEntryAction::block); });
    bare = bestSeconds([&] {
      kq::RuleParseCounters counters("bench");
      std::size_t accepted = 0;
      for (const std::string& line : lines) accepted += kq::RoutingRulesParse::parseRuleText(line, counters) ? 1 : 0;
      return accepted;
    });
    state.SetIterationTime(file);
  }
  state.counters["file_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["parse_ms"] = file * 1e3;
  state.counters["parse_rule_text_ms"] = bare * 1e3;
  state.counters["parse_to_lines"] = file / bare;
  std::printf("\nrule file: %.2f MiB, %zu entries (best of %d)\n", static_cast<double>(text.size()) / (1024.0 * 1024.0),
              kEntries, kRounds);
  report("file parse / parseRuleText over its lines", file, bare, 2.5);
}
BENCHMARK(BM_RuleFileParse)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneEntryEdit(benchmark::State& state) {
  std::vector<std::string> blocked;
  blocked.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) blocked.push_back("domain:h" + std::to_string(i) + ".example.com");
  RoutingRuleLists lists;
  lists.airportId = "ap";
  lists.version = "v";
  lists.blockDomains = blocked;
  const auto now = std::chrono::system_clock::now();
  const std::vector<RuleEntry> edit = {RuleEntry("domain:h100000.example.com", RuleEntryAction::direct)};
  double edited = 0, keys = 0;
  for (auto _ : state) {
    edited = bestSeconds([&] { return kq::applyRuleEntryMutations(lists, {}, {}, edit, nullptr, now); });
    keys = bestSeconds([&] {
      std::size_t total = 0;
      for (const std::string& rule : blocked) total += kq::ruleEntryKey(rule).size();
      return total;
    });
    state.SetIterationTime(edited);
  }
  state.counters["edit_ms"] = edited * 1e3;
  state.counters["key_pass_ms"] = keys * 1e3;
  state.counters["edit_to_key_pass"] = edited / keys;
  std::printf("\none-entry edit of %zu rules (best of %d)\n", kEntries, kRounds);
  report("edit / one ruleEntryKey pass", edited, keys, 1.3);
}
BENCHMARK(BM_OneEntryEdit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
