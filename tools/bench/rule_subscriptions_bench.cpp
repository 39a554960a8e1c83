// Rule subscriptions, one run each against a yardstick of the same input:
// - a generated 5 MiB, 200,000-entry rule file through the file parser, against parseRuleText over
//   its lines (target: at most 2.5 x; the file parser reads each line twice);
// - a one-entry edit of a 200,000-rule subscription, against one ruleEntryKey pass over its rules
//   (target: at most 1.3 x);
// - with a 200,000-entry import queued in the preferences, an unrelated preference write, against
//   writing, syncing and renaming the same bytes, a round of each in turn (target: at most 1.3 x);
// - the editor's search over 20,000 loaded entries, offscreen: from the debounce's end until the
//   narrowed list is laid out and painted (target: median at most 16 ms);
// - the same one-entry edit through the store, the longest UI-thread stall until the panel has it
//   (target: at most 50 ms);
// - five 100,000-rule subscriptions materialised from the blob cache (files whose digests this
//   process proved before; loads that digest them are shown beside), against decoding their blobs
//   on three threads (target: at most 1.3 x);
// - a 5 MiB, 200,000-entry file imported from the list page over the real request path to the local
//   test panel: the longest UI-thread stall from the file's choice to the summary dialog, from its
//   confirmation to the new row, and from there until the panel holds every entry (target: at most
//   50 ms each);
// - with a 200,000-entry import queued, a metadata fetch: the longest UI-thread stall (target: at
//   most 50 ms).
#include <benchmark/benchmark.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/allocator_policy.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/file_identity.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_file_parser.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscription_keys.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_blob.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/ui/rule_sub_editor.h"
#include "client/rule_subscriptions/ui/rule_sub_list.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace {

using kq::RoutingRuleLists;
using kq::RuleEntry;
using kq::RuleEntryAction;

constexpr std::size_t kEntries = 200000;
constexpr std::size_t kFileBytes = 5u << 20;
constexpr int kRounds = 5;
constexpr int kFlushRounds = 25;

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

std::vector<std::string> blockedDomains() {
  std::vector<std::string> blocked;
  blocked.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) blocked.push_back("domain:h" + std::to_string(i) + ".example.com");
  return blocked;
}

// A file import of every blocked domain, queued and not yet uploaded.
kq::RuleSubscriptionCreateOp queuedImport(std::string operationId, std::string localId) {
  kq::RuleSubscriptionCreateOp op;
  op.operationId = std::move(operationId);
  op.localId = std::move(localId);
  op.name = "Imported";
  op.createdAt = 1'700'000'000'000;
  std::vector<RuleEntry> entries;
  entries.reserve(kEntries);
  for (std::string& host : blockedDomains()) entries.emplace_back(std::move(host), RuleEntryAction::block);
  op.entries = std::move(entries);
  op.localEntries = op.entries;
  return op;
}

// The materialised lists of one subscription blocking `blocked`.
RoutingRuleLists blockedLists(const std::vector<std::string>& blocked) {
  RoutingRuleLists lists;
  lists.airportId = "ap";
  lists.version = "v";
  lists.blockDomains = blocked;
  return lists;
}

void BM_OneEntryEdit(benchmark::State& state) {
  const std::vector<std::string> blocked = blockedDomains();
  const RoutingRuleLists lists = blockedLists(blocked);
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
  const kq::RuleSubscriptionCreateOp op = queuedImport("op1", "local1");
  Json queue = Json::array();
  queue.push_back(op.toJson());
  const std::string queued = queue.dump();
  if (!prefs.setString(std::string(kq::RuleSubscriptionKeys::kCreatePending) + "ap", queued)) {
    state.SkipWithError("the queued import was not stored");
    return;
  }
  bool flag = false;
  double write = 1e9, bare = 1e9;
  auto seconds = [](const auto& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    // The queue sits in its side file, so both sides flush the same small file and the disk's state
    // decides them: each round takes one of each, back to back and first in turn, so a busy moment of
    // a shared disk or the flush just before falls on both sides alike; and there are more rounds
    // than for the figures the processor decides. The yardstick writes the bytes the store wrote last.
    auto timeWrite = [&] {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(prefs.setBool("theme_follows_system", flag = !flag));
      write = std::min(write, seconds(start));
    };
    auto timeBare = [&] {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto start = std::chrono::steady_clock::now();
      kq::writeFileAtomic(copy, bytes);
      bare = std::min(bare, seconds(start));
    };
    for (int i = 0; i < kFlushRounds; ++i) {
      if (i % 2 == 0) {
        timeBare();
        timeWrite();
      } else {
        timeWrite();
        timeBare();
      }
    }
    state.SetIterationTime(write);
  }
  state.counters["write_ms"] = write * 1e3;
  state.counters["atomic_write_ms"] = bare * 1e3;
  state.counters["write_to_atomic_write"] = write / bare;
  std::printf("\nunrelated preference write with a %zu-entry import queued (%.2f MiB side value), %ju-byte file (best "
              "of %d, interleaved)\n",
              kEntries, static_cast<double>(queued.size()) / (1024.0 * 1024.0),
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)), kFlushRounds);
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
  // A host the user looks for (one match), a prefix of eleven, and a broad one whose matches fill
  // the list; each round's query differs from the last, so every round filters.
  const QString queries[] = {QStringLiteral("h1234."), QStringLiteral("h1999"), QStringLiteral("h1")};
  int round = 0;
  for (auto _ : state) {
    const QString query = queries[round++ % std::size(queries)];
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
    if (editor->query() != query.toStdString() || editor->visibleEntries().empty()) {
      state.SkipWithError("no search ran");
      break;
    }
    // The list keeps rows only for what is on screen: the first match must have one by now.
    const kq::RuleEntry& top = editor->visibleEntries().front();
    const QString name =
        QStringLiteral("entry_") + QString::fromUtf8(enumWire(top.action()).data()) + u'_' + QString::fromStdString(top.host());
    const auto* row = editor->findChild<QWidget*>(name);
    if (!row || !row->isVisible()) state.SkipWithError("the matches are not on screen");
  }
  editor.reset();
  kq::test::waitUntil([&] { return store.writesPending() == 0 && store.mutationDrainsRunning() == 0; });
}
BENCHMARK(BM_EditorSearch)->Name("rule_editor_search")->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

// The longest wait of the UI thread's event loop while it runs: a precise 2 ms timer whose widest
// gap between two ticks is the longest stall (the 2 ms included).
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    longest_ = 0;
    clock_.start();
    timer_.start();
  }
  double stopMs() {
    tick();
    timer_.stop();
    return longest_;
  }

 private:
  void tick() {
    longest_ = std::max(longest_, static_cast<double>(clock_.nsecsElapsed()) / 1e6);
    clock_.restart();
  }

  QTimer timer_;
  QElapsedTimer clock_;
  double longest_ = 0;
};

void reportStall(const char* what, double ms) {
  std::printf("  %s: longest UI-thread stall %.1f ms (target <= 50 ms): %s\n", what, ms, ms <= 50 ? "met" : "MISSED");
}

kq::RuleSubscriptionsDeps storeDeps(kq::PreferencesStore& prefs, kq::test::FakeClock& clock, kq::AuthApi::RuleQuery query) {
  prefs.setString("rule_sub_account_owner_v1", "u1");
  kq::RuleSubscriptionsDeps deps;
  deps.preferences = &prefs;
  deps.clock = &clock;
  deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
  deps.loginGeneration = [] { return std::int64_t{1}; };
  deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
  deps.query = std::move(query);
  return deps;
}

void BM_OneEntryEditStalls(benchmark::State& state) {
  QTemporaryDir dir;
  kq::PreferencesStore prefs(std::filesystem::path(dir.filePath(QStringLiteral("prefs.json")).toStdString()));
  kq::test::FakeClock clock;
  const Json record = {{"id", "s1"}, {"name", "Mine"}, {"source", "user_managed"}, {"editable", true},
                       {"entry_count", kEntries}, {"sha256", std::string(64, 'a')}};
  kq::RuleSubscriptions store(storeDeps(prefs, clock, [record](std::string action, Json) -> QCoro::Task<Json> {
    if (action == "user.list_rule_subscriptions") co_return Json{{"subscriptions", Json::array({record})}};
    if (action == "user.update_rule_entries") co_return Json{{"subscription", record}};
    throw kq::StateError("未知的 Action (1004)");
  }));
  kq::test::waitFor(store.fetchMetadata(store.currentScope()));
  const RoutingRuleLists lists = blockedLists(blockedDomains());
  store.storeMaterialized({*store.findById("s1"), lists, {}});
  StallMeter meter;
  double longest = 0;
  int round = 0;
  for (auto _ : state) {
    // Each round moves the rule to another action, so every edit changes something.
    const RuleEntry edit("domain:h100000.example.com", round++ % 2 ? RuleEntryAction::proxy : RuleEntryAction::direct);
    meter.start();
    const auto start = std::chrono::steady_clock::now();
    kq::RuleEntryUpdateResult result = kq::test::waitFor(store.updateEntries("s1", {}, {edit}, {}));
    const kq::RuleSubscriptionOperationOutcome synced = kq::test::waitFor(result.cloudSync.get());
    const double stall = meter.stopMs();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    longest = std::max(longest, stall);
    if (!synced.subscription) state.SkipWithError("the edit did not reach the panel");
  }
  kq::test::waitUntil([&] { return store.writesPending() == 0 && store.mutationDrainsRunning() == 0; });
  state.counters["longest_stall_ms"] = longest;
  std::printf("\none-entry edit of a %zu-rule subscription through the store (%d rounds)\n", kEntries, round);
  reportStall("from the edit until the panel has it", longest);
}
BENCHMARK(BM_OneEntryEditStalls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr std::size_t kSubscriptions = 5;
constexpr std::size_t kSubscriptionRules = 100000;

void BM_FiveSubscriptionsMaterialised(benchmark::State& state) {
  QTemporaryDir dir;
  kq::PreferencesStore prefs(std::filesystem::path(dir.filePath(QStringLiteral("prefs.json")).toStdString()));
  kq::test::FakeClock clock;
  std::vector<std::vector<std::uint8_t>> blobs;
  Json records = Json::array();
  for (std::size_t s = 0; s < kSubscriptions; ++s) {
    RoutingRuleLists lists;
    lists.airportId = "ap";
    lists.version = "v";
    std::vector<std::string> direct;
    direct.reserve(kSubscriptionRules);
    for (std::size_t i = 0; i < kSubscriptionRules; ++i)
      direct.push_back("domain:s" + std::to_string(s) + "-h" + std::to_string(i) + ".example.com");
    lists.directDomains = direct;
    blobs.push_back(kq::encodeRoutingRulesBinary(lists));
    const std::string digest =
        kq::sha256Hex(std::string_view(reinterpret_cast<const char*>(blobs.back().data()), blobs.back().size()));
    records.push_back({{"id", "s" + std::to_string(s)}, {"name", "S" + std::to_string(s)}, {"default_action", "DIRECT"},
                       {"entry_count", kSubscriptionRules}, {"sha256", digest}, {"priority", s + 1}});
  }
  kq::RuleSubscriptions store(storeDeps(prefs, clock, [records](std::string action, Json) -> QCoro::Task<Json> {
    if (action == "user.list_rule_subscriptions")
      co_return Json{{"subscriptions", records}, {"default_groups", Json::array()}};
    throw kq::StateError("未知的 Action (1004)");
  }));
  const std::filesystem::path cache = std::filesystem::path(dir.path().toStdString()) / "rule_sub_blobs";
  // A fresh materializer knows no proven digests, as at a process start.
  const auto freshMaterializer = [&] {
    kq::RuleBlobMaterializerDeps m;
    m.store = &store;
    m.cacheDir = [cache] { return cache; };
    m.clock = &clock;
    m.runner = &kq::threadRuleWorkRunner();
    m.download = [](std::string, std::string) -> QCoro::Task<std::vector<std::uint8_t>> {
      throw kq::StateError("the cache should serve every blob");
      co_return std::vector<std::uint8_t>{};
    };
    return std::make_unique<kq::RuleBlobMaterializer>(std::move(m));
  };
  std::unique_ptr<kq::RuleBlobMaterializer> materializer = freshMaterializer();
  for (std::size_t s = 0; s < kSubscriptions; ++s)
    kq::writeFileAtomic(materializer->blobCacheFile("s" + std::to_string(s)),
                        std::string_view(reinterpret_cast<const char*>(blobs[s].data()), blobs[s].size()));
  // The files were written by an earlier download, not just now: a file this fresh could still
  // change without its identity showing it, so every load would digest it.
  for (std::size_t s = 0; s < kSubscriptions; ++s) {
    const auto identity = kq::fileIdentityOf(materializer->blobCacheFile("s" + std::to_string(s)));
    while (identity && !kq::isFileIdentitySettled(*identity, std::chrono::system_clock::now()))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double materialised = 0, decoded = 0, digesting = 0;
  StallMeter meter;
  double longest = 0;
  // The listing stored once, as a connect after a start finds it.
  store.setMaterializer(materializer.get());
  if (kq::test::waitFor(store.refresh()).size() != kSubscriptions) state.SkipWithError("the listing was not stored");
  kq::test::waitUntil([&] { return store.writesPending() == 0; });
  // Nothing in memory: the stored listing is read again and every blob comes from its cache file,
  // what a connect's core configuration asks for (no metadata fetch). The last round's lists are
  // freed before the clock starts, as the yardstick's are.
  const auto bestRound = [&](bool freshEachRound) {
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      store.clearAccountState();
      if (freshEachRound) materializer = freshMaterializer();
      store.setMaterializer(materializer.get());
      meter.start();
      const auto start = std::chrono::steady_clock::now();
      std::vector<kq::MaterializedRuleSubscription> out = kq::test::waitFor(store.snapshotForCore());
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
      longest = std::max(longest, meter.stopMs());
      if (out.size() != kSubscriptions) state.SkipWithError("not every subscription was materialised");
    }
    return best;
  };
  for (auto _ : state) {
    // Every load digests its file, as the first one of a process does.
    digesting = bestRound(true);
    // One materializer: its first round proves each file's digest, the later ones take the files
    // on their identity.
    materialised = bestRound(false);
    decoded = bestSeconds([&] {
      std::vector<RoutingRuleLists> out(kSubscriptions);
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
          for (std::size_t i = next++; i < kSubscriptions; i = next++) out[i] = kq::RoutingRulesBinaryReader::decode(blobs[i]);
        });
      for (auto& thread : threads) thread.join();
      return out;
    });
    state.SetIterationTime(materialised);
  }
  kq::test::waitUntil([&] { return store.writesPending() == 0; });
  state.counters["materialise_ms"] = materialised * 1e3;
  state.counters["digesting_ms"] = digesting * 1e3;
  state.counters["decode_ms"] = decoded * 1e3;
  state.counters["longest_stall_ms"] = longest;
  std::printf("\n%zu subscriptions of %zu rules materialised from the blob cache (best of %d)\n", kSubscriptions,
              kSubscriptionRules, kRounds);
  report("materialisation / decoding the blobs on three threads", materialised, decoded, 1.3);
  std::printf("  (digesting every file, as a process's first load does: %.2f ms, %.2f x)\n", digesting * 1e3,
              digesting / decoded);
  std::printf("  (longest UI-thread stall meanwhile: %.1f ms)\n", longest);
}
BENCHMARK(BM_FiveSubscriptionsMaterialised)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A signed-in account's rule store over the client's real request path (the action client, the
// sealed envelope, the HTTP client) to the local test panel's rule module: what a large upload
// costs the UI thread on its way out is part of the measure.
struct PanelStore {
  PanelStore() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    kq::test::waitFor(standIn.core().initialize());
    if (!kq::test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("the panel's bootstrap failed");
    const std::string userId = std::to_string(client.signIn("import-bench@example.test", "import-bench-secret")["id"].get<int>());
    client.session.generation = 1;
    prefs.setString("rule_sub_account_owner_v1", userId);
    kq::RuleSubscriptionsDeps deps;
    deps.preferences = &prefs;
    deps.clock = &clock;
    deps.currentAirportIdOrDefault = [this] { return panel.airportId(); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [userId] { return std::optional<std::string>(userId); };
    deps.query = [this](std::string action, Json params) { return client.actions.query(std::move(action), std::move(params)); };
    store = std::make_unique<kq::RuleSubscriptions>(std::move(deps));
  }
  ~PanelStore() {
    kq::test::waitUntil([&] { return store->drainsRunning() == 0 && store->mutationDrainsRunning() == 0 &&
                                     store->writesPending() == 0; },
                        std::chrono::seconds(120));
  }

  kq::test::TestPanel panel;
  kq::test::TempDir dir;
  kq::test::FakeClock clock;
  kq::test::CoreVariant standIn{""};
  kq::test::PanelActionsClient client{panel, dir, clock, standIn.core(), "import-bench-device-01"};
  kq::PreferencesStore prefs{dir.file("prefs.json")};
  std::unique_ptr<kq::RuleSubscriptions> store;
};

void BM_ListPageFileImportStalls(benchmark::State& state) {
  PanelStore panelStore;
  kq::RuleSubscriptions& store = *panelStore.store;
  kq::test::FakeClock& clock = panelStore.clock;
  const std::string file = panelStore.dir.file("Block.list").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : generatedLines()) out << line << '\n';
  }
  kq::installFeedbackToasts();
  QWidget window;
  auto* overlay = new QWidget(&window);
  overlay->setObjectName(QStringLiteral("kq_overlay"));
  window.resize(900, 800);
  overlay->resize(window.size());
  window.show();
  kq::RuleSubListParts parts;
  parts.store = &store;
  parts.clock = &clock;
  parts.runner = &kq::threadRuleWorkRunner();
  parts.core = {[] { return false; }, []() -> QCoro::Task<bool> { co_return true; }};
  parts.globalRouteMode = [] { return false; };
  parts.addBackHandler = [](std::function<bool()>) { return 1; };
  parts.removeBackHandler = [](int) {};
  parts.pickRuleFile = [file](QWidget*) -> QCoro::Task<std::optional<std::string>> { co_return file; };
  auto* page = new kq::RuleSubList(std::move(parts), &window);
  page->resize(700, 760);
  page->show();
  kq::test::waitUntil([&] { return !page->loading(); });
  kq::test::drainEvents();
  const auto find = [&](const char* key) -> QAbstractButton* {
    const auto found = window.findChildren<QAbstractButton*>(QString::fromLatin1(key));
    return found.isEmpty() ? nullptr : found.back();
  };
  // The test panel checks and folds every one of the 200,000 entries in Python: the upload takes it
  // about two and a half minutes on a quiet machine.
  const auto within = std::chrono::seconds(400);
  StallMeter meter;
  double toSummary = 0, toRow = 0, toPanel = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    meter.start();
    find("rule_subscription_file_import")->click();
    kq::test::waitUntil([&] { return find("rule_import_action_block") || find("rule_group_name_confirm"); }, within);
    if (QAbstractButton* block = find("rule_import_action_block")) block->click();
    kq::test::waitUntil([&] { return find("rule_group_name_confirm") != nullptr; }, within);
    toSummary = meter.stopMs();
    meter.start();
    find("rule_group_name_confirm")->click();
    const bool added = kq::test::waitUntil(
        [&] {
          const auto list = store.scopeList(store.currentScope());
          if (page->importing() || list.size() != 1) return false;
          return !window.findChildren<QWidget*>(QStringLiteral("sub-") + QString::fromStdString(list[0].id)).isEmpty();
        },
        within);
    toRow = meter.stopMs();
    // The upload follows: the panel's preview, the create and the entry updates of what it did not carry.
    meter.start();
    const bool uploaded = kq::test::waitUntil(
        [&] {
          const auto list = store.scopeList(store.currentScope());
          return store.drainsRunning() == 0 && store.mutationDrainsRunning() == 0 && list.size() == 1 &&
                 !list[0].id.starts_with("local-file-") && store.pendingMutationCount(list[0].id) == 0;
        },
        within);
    toPanel = meter.stopMs();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!added) state.SkipWithError("the imported group did not show");
    if (!uploaded) state.SkipWithError("the imported group did not reach the panel");
  }
  delete page;
  state.counters["to_summary_stall_ms"] = toSummary;
  state.counters["to_row_stall_ms"] = toRow;
  state.counters["upload_stall_ms"] = toPanel;
  std::printf("\na %zu-entry rule file imported from the list page, uploaded to the local test panel\n", kEntries);
  reportStall("from the file's choice to the summary dialog", toSummary);
  reportStall("from the confirmation to the new row", toRow);
  reportStall("from the new row until the panel holds every entry", toPanel);
}
BENCHMARK(BM_ListPageFileImportStalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MetadataFetchWithImportQueued(benchmark::State& state) {
  QTemporaryDir dir;
  kq::PreferencesStore prefs(std::filesystem::path(dir.filePath(QStringLiteral("prefs.json")).toStdString()));
  kq::test::FakeClock clock;
  const std::string operationId(64, 'b');
  const kq::RuleSubscriptionCreateOp op = queuedImport(operationId, "local-file-" + operationId.substr(0, 24));
  prefs.setString(std::string(kq::RuleSubscriptionKeys::kCreatePending) + "ap", Json::array({op.toJson()}).dump());
  // The panel does not know the upload yet: every fetch lists the draft beside the panel's records.
  kq::RuleSubscriptions store(storeDeps(prefs, clock, [](std::string action, Json) -> QCoro::Task<Json> {
    if (action == "user.list_rule_subscriptions") co_return Json{{"subscriptions", Json::array()}};
    throw kq::StateError("未知的 Action (1004)");
  }));
  kq::test::waitFor(store.ensureLoaded());
  StallMeter meter;
  double longest = 0;
  for (auto _ : state) {
    meter.start();
    const auto start = std::chrono::steady_clock::now();
    kq::test::waitFor(store.fetchMetadata(store.currentScope()));
    longest = std::max(longest, meter.stopMs());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!store.findById(op.localId)) state.SkipWithError("the draft is not listed");
  }
  kq::test::waitUntil([&] { return store.writesPending() == 0; });
  state.counters["longest_stall_ms"] = longest;
  std::printf("\nmetadata fetch with a %zu-entry import queued\n", kEntries);
  reportStall("from the fetch's start to its end", longest);
}
BENCHMARK(BM_MetadataFetchWithImportQueued)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kq::applyAllocatorPolicy();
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
