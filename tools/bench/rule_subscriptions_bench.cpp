// Rule subscriptions, one run each against a yardstick of the same input:
// - a generated 5 MiB, 200,000-entry rule file through the file parser, against parseRuleText over
//   its lines (target: at most 2.5 x; the file parser reads each line twice);
// - a one-entry edit of a 200,000-rule subscription, against one ruleEntryKey pass over its rules
//   (target: at most 1.3 x);
// - with a 200,000-entry import queued in the preferences, an unrelated preference write, against
//   writing, syncing and renaming the same bytes (target: at most 1.3 x);
// - the editor's search over 20,000 loaded entries, offscreen: from the debounce's end until the
//   narrowed list is laid out and painted (target: median at most 16 ms).
#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_file_parser.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscription_keys.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/ui/rule_sub_editor.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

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

using Json = nlohmann::ordered_json;

void BM_PreferenceWriteWithImportQueued(benchmark::State& state) {
  QTemporaryDir dir;
  const std::filesystem::path file(dir.filePath(QStringLiteral("prefs.json")).toStdString());
  const std::filesystem::path copy(dir.filePath(QStringLiteral("copy.json")).toStdString());
  kq::PreferencesStore prefs(file);
  kq::RuleSubscriptionCreateOp op;
  op.operationId = "op1";
  op.localId = "local1";
  op.name = "Imported";
  op.createdAt = 1'700'000'000'000;
  for (std::size_t i = 0; i < kEntries; ++i)
    op.entries.emplace_back("domain:h" + std::to_string(i) + ".example.com", RuleEntryAction::block);
  op.localEntries = op.entries;
  Json queue = Json::array();
  queue.push_back(op.toJson());
  if (!prefs.setString(std::string(kq::RuleSubscriptionKeys::kCreatePending) + "ap", queue.dump())) {
    state.SkipWithError("the queued import was not stored");
    return;
  }
  bool flag = false;
  double write = 0, bare = 0;
  for (auto _ : state) {
    write = bestSeconds([&] { return prefs.setBool("theme_follows_system", flag = !flag); });
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bare = bestSeconds([&] {
      kq::writeFileAtomic(copy, bytes);
      return bytes.size();
    });
    state.SetIterationTime(write);
  }
  state.counters["write_ms"] = write * 1e3;
  state.counters["atomic_write_ms"] = bare * 1e3;
  state.counters["write_to_atomic_write"] = write / bare;
  std::printf("\nunrelated preference write with a %zu-entry import queued, %.2f MiB file (best of %d)\n", kEntries,
              static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0), kRounds);
  report("preference write / write, sync and rename of its bytes", write, bare, 1.3);
}
BENCHMARK(BM_PreferenceWriteWithImportQueued)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kEditorEntries = 20000;
constexpr double kSearchTargetMs = 16;

class InlineRunner final : public kq::RuleWorkRunner {
 public:
  QCoro::Task<void> run(std::string, std::function<void()> work) override {
    work();
    co_return;
  }
};

// No blob loads, so the editor works from the panel's pages alone.
class NoBlobs final : public kq::RuleSubscriptionMaterializer {
 public:
  QCoro::Task<std::optional<kq::MaterializedRuleSubscription>> materializeOne(kq::RuleSubscriptionScope,
                                                                              kq::RuleSubscription) override {
    co_return std::nullopt;
  }
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(kq::RuleSubscriptionScope, kq::RuleSubscription) override {
    throw kq::StateError("no blob here");
    co_return RoutingRuleLists{};
  }
};

std::vector<double> searchMs;

void BM_EditorSearch(benchmark::State& state) {
  QTemporaryDir dir;
  kq::PreferencesStore prefs(std::filesystem::path(dir.filePath(QStringLiteral("prefs.json")).toStdString()));
  prefs.setString("rule_sub_account_owner_v1", "u1");
  kq::test::FakeClock clock;
  InlineRunner runner;
  NoBlobs blobs;
  Json page = Json::array();
  for (int i = 0; i < kEditorEntries; ++i)
    page.push_back({{"host", "domain:h" + std::to_string(i) + ".example.com"}, {"action", i % 2 ? "block" : "direct"}});
  kq::RuleSubscriptionsDeps deps;
  deps.preferences = &prefs;
  deps.clock = &clock;
  deps.runner = &runner;
  deps.materializer = &blobs;
  deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
  deps.loginGeneration = [] { return std::int64_t{1}; };
  deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
  deps.query = [&page](std::string action, Json) -> QCoro::Task<Json> {
    if (action == "user.list_rule_subscriptions")
      co_return Json{{"subscriptions", {{{"id", "s1"}, {"name", "Mine"}, {"source", "user_managed"},
                                         {"editable", true}, {"sha256", std::string(64, 'a')}}}}};
    if (action == "user.list_rule_entries")
      co_return Json{{"entries", page}, {"total_entries", kEditorEntries}, {"next_cursor", Json()}};
    throw kq::StateError("未知的 Action (1004)");
  };
  kq::RuleSubscriptions store(std::move(deps));
  kq::test::waitFor(store.fetchMetadata(store.currentScope()));

  kq::RuleSubEditorParts parts;
  parts.store = &store;
  parts.subscription = *store.findById("s1");
  parts.clock = &clock;
  parts.core = {[] { return false; }, []() -> QCoro::Task<bool> { co_return true; }};
  parts.runner = &runner;
  auto editor = std::make_unique<kq::RuleSubEditor>(std::move(parts));
  editor->resize(700, 800);
  editor->show();
  kq::test::waitUntil([&] { return !editor->loading(); });
  kq::test::drainEvents();
  if (editor->entries().size() != static_cast<std::size_t>(kEditorEntries)) {
    state.SkipWithError("the entries did not load");
    return;
  }
  auto* search = editor->findChild<QLineEdit*>(QStringLiteral("rule_sub_editor_search"));
  // A host the user looks for (eleven matches), then back to a second one, so every round filters.
  const QString queries[] = {QStringLiteral("h1234."), QStringLiteral("h1999")};
  int round = 0;
  for (auto _ : state) {
    const QString query = queries[round++ % 2];
    search->setText(query);
    clock.advance(kq::RuleSubEditor::kSearchDebounce - std::chrono::milliseconds(1));
    kq::test::drainEvents();
    const auto start = std::chrono::steady_clock::now();
    clock.advance(std::chrono::milliseconds(1));
    kq::test::drainEvents();
    editor->repaint();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    searchMs.push_back(ms);
    if (editor->query() != query.toStdString() || editor->visibleEntries().empty()) state.SkipWithError("no search ran");
  }
  editor.reset();
  kq::test::waitUntil([&] { return store.writesPending() == 0 && store.mutationDrainsRunning() == 0; });
}
BENCHMARK(BM_EditorSearch)->Name("rule_editor_search")->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!searchMs.empty()) {
    // The machine is shared: the verdict goes by the median, the worst run is shown beside it.
    std::sort(searchMs.begin(), searchMs.end());
    const double median = searchMs[searchMs.size() / 2];
    std::printf("\neditor search over %d loaded entries\n", kEditorEntries);
    std::printf("  debounce to redrawn list: median %.1f ms, worst %.1f ms (target <= %.0f ms): %s\n", median,
                searchMs.back(), kSearchTargetMs, median <= kSearchTargetMs ? "met" : "MISSED");
  }
  return 0;
}
