// Every wait of the store's operations: the panel request, the blob download and the cache read, the
// worker hand-offs (large edits and their replay, the preference write). At that wait the airport or
// the account changes; when the wait ends, nothing of the old scope is written (preferences, blob
// files, the queues it holds in memory) and the new scope sees nothing of what the late answer carried.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_blob.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// What every late answer names: finding it anywhere afterwards means the late answer was kept.
constexpr const char* kLate = "zz-late";

std::vector<RuleEntry> manyHosts(std::size_t count) {
  std::vector<RuleEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back("h" + std::to_string(i) + ".example", RuleEntryAction::block);
  return out;
}

// A published blob whose only host is the late marker's.
std::vector<std::uint8_t> lateBlob() {
  RoutingRuleLists lists;
  lists.version = "v";
  lists.airportId = "ap";
  lists.blockDomains = std::vector<std::string>{"zz-late.example"};
  return encodeRoutingRulesBinary(lists);
}

std::string digestOf(const std::vector<std::uint8_t>& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<RuleEntry> oneHost() { return manyHosts(1); }

std::vector<RuleEntry> lateHost() { return {RuleEntry("zz-late.example", RuleEntryAction::block)}; }

// A queued edit of the blob's subscription large enough that its replay leaves the UI thread.
std::string queuedBlobEdit() {
  RuleSubscriptionMutationOp op;
  op.operationId = "queued-edit";
  op.subscriptionId = "s3";
  op.add = manyHosts(2000);
  op.createdAt = 1;
  return Json::array({op.toJson()}).dump();
}

// Runs work inline, except the named run, which waits for the gate first.
class GatedRunner final : public RuleWorkRunner {
 public:
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    if (threadName == held) {
      reached = true;
      const SharedTask<void> open = gate.future();
      co_await open;
    }
    work();
  }
  std::string held;
  bool reached = false;
  Completer<void> gate;
};

enum class Change { airport, account };

struct Row {
  const char* name;
  std::string heldAction;  // the panel request held, or
  std::string heldWork;    // the worker run held
  std::function<QCoro::Task<void>(RuleSubscriptions&)> start;
  Json late;  // the held request's answer
  bool listsABlob = false;  // the panel's list names a subscription published as a blob
  bool cachedBlob = false;  // that blob is in the cache already
  bool queuedBlobEdits = false;  // the blob's subscription is stored, with a large edit queued
  std::string answered = {};  // a request answered with `late` at once (a held write then carries it)
  bool heldInDrain = false;  // an upload drain waits at or behind the held wait, so it cannot end before it
  bool staleCache = false;  // the cached blob is not the published one, so a download follows its digest
  bool queuedCreate = false;  // an imported file's create is stored, its upload not yet drained
};

// The local id of the stored create of a `queuedCreate` row.
constexpr const char* kQueuedDraft = "local-file-queued";

constexpr const char* kWrite = "rule-prefs-write";
// The store's first load reads the stored lists, which then carry the marker.
constexpr const char* kLoad = "rule-store-load";
// The routing pack's refresh a default-group toggle starts and nobody awaits.
constexpr const char* kPack = "routing-pack-refresh";

class ScopeWaitsFixture : public testing::Test {
 protected:
  // A new store over new preferences, holding `row`'s wait.
  void fresh(const Row& row, const std::string& file) {
    materializer_.reset();
    store_.reset();
    ++stores_;
    prefs_ = std::make_unique<PreferencesStore>(dir_.file(file));
    airport_ = "ap";
    owner_ = "u1";
    generation_ = 1;
    row_ = &row;
    changed_ = false;
    askedAfterTheChange_.clear();
    heldReached_ = false;
    reply_ = Completer<Json>();
    runner_.held = row.heldWork;
    runner_.reached = false;
    runner_.gate = Completer<void>();
    prefs_->setString("rule_sub_account_owner_v1", "u1");
    prefs_->setString("rule_sub_metadata_v1__ap",
                     R"([{"id": "s1", "name": "mine", "source": "user_managed", "enabled": true, "priority": 1},
                         {"id": "s2", "name": "theirs", "enabled": true, "priority": 2}])");
    prefs_->setString("rule_sub_defaults_v1__ap", R"([{"id": "default:airport_direct", "group_id": "airport_direct", "enabled": true}])");
    if (row.heldWork == kLoad)
      prefs_->setString("rule_sub_metadata_v1__ap", Json::array({{{"id", "s1"}, {"name", kLate}, {"enabled", true}}}).dump());
    if (row.queuedCreate)
      prefs_->setString("rule_sub_create_pending_v1__ap",
                       Json::array({{{"operation_id", "queued-create"}, {"local_id", kQueuedDraft}, {"name", "queued"},
                                     {"entries", Json::array({{{"host", "q.example"}, {"action", "block"}}})},
                                     {"created_at", 1}}})
                           .dump());
    if (row.queuedBlobEdits) {
      prefs_->setString("rule_sub_metadata_v1__ap",
                       Json::array({{{"id", "s3"}, {"name", "pack"}, {"enabled", true}, {"priority", 1},
                                     {"default_action", "DIRECT"}, {"sha256", digestOf(lateBlob())}}})
                           .dump());
      prefs_->setString("rule_sub_pending_v1__ap", queuedBlobEdit());
    }
    // Preferences not yet read from their file, as at a start: the load takes its worker turn.
    if (row.heldWork == kLoad) prefs_ = std::make_unique<PreferencesStore>(dir_.file(file));
    RuleSubscriptionsDeps deps;
    deps.preferences = prefs_.get();
    deps.runner = &runner_;
    deps.clock = &clock_;
    deps.currentAirportIdOrDefault = [this] { return airport_; };
    deps.loginGeneration = [this] { return generation_; };
    deps.accountOwnerId = [this] { return std::optional<std::string>(owner_); };
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      if (changed_) askedAfterTheChange_.push_back(action);
      if (action == row_->heldAction && !heldReached_) {
        heldReached_ = true;
        const SharedTask<Json> answer = reply_.future();
        co_return co_await answer;
      }
      if (action == row_->answered) co_return row_->late;
      // The queued edit stays queued, so the replay has it to apply.
      if (action == "user.update_rule_entries" && row_->queuedBlobEdits) throw StateError("the panel is unreachable");
      if (action == "user.list_rule_subscriptions" && row_->listsABlob)
        co_return Json{{"subscriptions", Json::array({{{"id", "s3"}, {"default_action", "DIRECT"},
                                                        {"sha256", digestOf(lateBlob())}}})}};
      if (action == "user.preview_rule_entries") {
        // Refuses the last of two or more hosts, so an upload is narrowed.
        const std::size_t n = params.value("entries", Json::array()).size();
        Json plan{{"entry_count", n}, {"accepted_count", n > 1 ? n - 1 : n}};
        if (n > 1) plan["reject"] = Json::array({{{"indexes", Json::array({n - 1})}, {"code", 4212}}});
        co_return plan;
      }
      co_return Json::object();
    };
    deps.refreshRoutingPack = [this]() -> QCoro::Task<void> {
      if (row_->heldWork != kPack) co_return;
      runner_.reached = true;
      const SharedTask<void> open = runner_.gate.future();
      co_await open;
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
    RuleBlobMaterializerDeps m;
    m.store = store_.get();
    m.cacheDir = [this] { return blobs(); };
    m.runner = &runner_;
    m.clock = &clock_;
    m.download = [this](std::string, std::string) -> QCoro::Task<std::vector<std::uint8_t>> {
      if (changed_) askedAfterTheChange_.push_back("blob download");
      if (row_->heldWork == "download") {
        runner_.reached = true;
        const SharedTask<void> open = runner_.gate.future();
        co_await open;
      }
      co_return lateBlob();
    };
    materializer_ = std::make_unique<RuleBlobMaterializer>(std::move(m));
    store_->setMaterializer(materializer_.get());
    if (row.cachedBlob) {
      const std::vector<std::uint8_t> blob = row.staleCache ? std::vector<std::uint8_t>{'o', 'l', 'd'} : lateBlob();
      writeFileAtomic(materializer_->blobCacheFile("s3"),
                      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    }
  }

  std::set<std::string> blobFiles() const {
    std::set<std::string> out;
    if (std::filesystem::exists(blobs()))
      for (const auto& file : std::filesystem::directory_iterator(blobs())) out.insert(file.path().filename().string());
    return out;
  }
  std::filesystem::path blobs() const { return dir_.path() / ("blobs" + std::to_string(stores_)); }

  // The airport's queued operations as the store holds them in memory.
  std::vector<std::string> queued(const std::string& airport) const {
    std::vector<std::string> out;
    if (const auto* edits = store_->pendingMutations(airport))
      for (const auto& op : *edits) out.push_back("edit " + op.operationId);
    if (const auto* creates = store_->pendingCreates(airport))
      for (const auto& op : *creates) out.push_back("create " + op.localId);
    return out;
  }

  std::map<std::string, std::string> preferences() const {
    std::map<std::string, std::string> out;
    for (const std::string& key : prefs_->keys()) out[key] = prefs_->getString(key).value_or("");
    return out;
  }

  // Where the late answer could have gone: the preferences and every list the store holds.
  std::vector<std::string> lateTraces() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : preferences())
      if (value.find(kLate) != std::string::npos) out.push_back("preference " + key);
    for (const MaterializedRuleSubscription* lists : {store_->materialized("s1"), store_->materialized("s3")})
      if (lists && lists->rules.toWorkerMap().dump().find(kLate) != std::string::npos)
        out.push_back("materialised " + lists->subscription.id);
    for (const char* airport : {"ap", "other"}) {
      for (const auto* list : {store_->subscriptions(airport), store_->defaultGroups(airport)}) {
        if (!list) continue;
        for (const RuleSubscription& r : *list)
          if (r.toJson().dump().find(kLate) != std::string::npos) out.push_back(std::string(airport) + " record " + r.id);
      }
    }
    return out;
  }

  // The traces that were not there yet at the wait: what was kept before it is no late answer.
  std::vector<std::string> lateTracesSince(const std::vector<std::string>& atTheWait) const {
    std::vector<std::string> out = lateTraces();
    std::erase_if(out, [&](const std::string& trace) {
      return std::find(atTheWait.begin(), atTheWait.end(), trace) != atTheWait.end();
    });
    return out;
  }

  void change(Change how) {
    changed_ = true;
    if (how == Change::airport) {
      airport_ = "other";
      store_->resetForAirport("other", generation_);
    } else {
      owner_ = "u2";
      generation_ = 2;
    }
    store_->currentScope();
  }

  // A held preference write, or a drain held at its wait, cannot end yet.
  void settle(bool writeHeld = false, bool drainHeld = false) {
    test::waitUntil([&] {
      return store_->drainsRunning() + store_->mutationDrainsRunning() == (drainHeld ? 1u : 0u) &&
             (writeHeld || store_->writesPending() == 0);
    });
  }

  test::TempDir dir_;
  std::unique_ptr<PreferencesStore> prefs_;
  GatedRunner runner_;
  test::FakeClock clock_;
  std::string airport_ = "ap";
  std::string owner_ = "u1";
  std::int64_t generation_ = 1;
  const Row* row_ = nullptr;
  bool heldReached_ = false;
  bool changed_ = false;
  std::vector<std::string> askedAfterTheChange_;  // the requests sent after the scope changed
  Completer<Json> reply_;
  int stores_ = 0;
  std::unique_ptr<RuleSubscriptions> store_;
  std::unique_ptr<RuleBlobMaterializer> materializer_;
};

TEST_F(ScopeWaitsFixture, AScopeChangeAtEachWaitStoresNothing) {
  const Json lateRecord = {{"id", kLate}, {"name", kLate}, {"enabled", true}, {"entry_count", 3}};
  const Json lateList = {{"subscriptions", Json::array({lateRecord, {{"id", "s1"}, {"name", kLate}}})},
                         {"default_groups", Json::array({{{"group_id", kLate}, {"name", kLate}}})},
                         {"quota_subscriptions", 9}};
  const Json lateSubscription = {{"subscription", {{"id", "s1"}, {"name", kLate}, {"source", "user_managed"}}}};
  // What the panel made of a one-host file: complete, so the upload goes on to its follow-ups.
  const Json lateCreated = {{"subscription",
                             {{"id", kLate}, {"name", kLate}, {"source", "user_managed"}, {"entry_count", 1},
                              {"sha256", std::string(64, 'a')}, {"rlrb_url", "https://x/r.rlrb"}}}};
  const Row rows[] = {
      {"metadata fetch", "user.list_rule_subscriptions", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.fetchMetadata(s.currentScope()); }, lateList},
      {"add", "user.add_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.addSubscription(RuleSubscriptionAction::direct, "n", "", "https://x/list");
       },
       lateRecord},
      {"remove", "user.remove_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.removeSubscription("s2"); }, Json::object()},
      {"upstream refresh", "user.refresh_rule_subscriptions", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refreshUpstream(); }, lateList},
      {"fork", "user.fork_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.forkSubscription("s2"); }, lateRecord},
      {"default group fork", "user.fork_default_rule_group", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.forkDefaultGroup("default:airport_direct"); },
       lateRecord},
      {"reorder", "user.update_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         std::vector<std::string> order{"s2", "s1"};
         co_await s.reorder(std::move(order));
       }, lateRecord},
      {"enable toggle", "user.update_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.setEnabled(false, "s2"); },
       Json{{"id", "s2"}, {"name", kLate}, {"enabled", false}}},
      {"default group toggle", "user.set_default_rule_group_enabled", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.setDefaultGroupEnabled(false, "airport_direct"); },
       Json{{"default_groups", Json::array({{{"group_id", "airport_direct"}, {"name", kLate}}})}}},
      {"entry page", "user.list_rule_entries", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.listEntriesPage("s1"); },
       Json{{"entries", Json::array({{{"host", "zz-late.example"}, {"action", "block"}}})}}},
      {"entry edit upload", "user.update_rule_entries", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         std::vector<RuleEntry> add{RuleEntry("a.example", RuleEntryAction::block)};
         co_await s.updateEntries("s1", std::move(add));
       },
       lateSubscription, false, false, false, "", true},
      {"entry edit's page load", "user.list_rule_entries", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         std::vector<RuleEntry> add{RuleEntry("a.example", RuleEntryAction::block)};
         co_await s.updateEntries("s1", std::move(add));
       },
       Json{{"entries", Json::array({{{"host", "zz-late.example"}, {"action", "block"}}})}}},
      {"refresh's metadata fetch", "user.list_rule_subscriptions", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, lateList},
      {"blob download", "", "download",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true},
      {"blob decode on its worker", "", "rule-blob-decode",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true},
      {"large entry edit on its worker", "", "rule-entry-materialize",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.updateEntries("s1", manyHosts(2000)); },
       Json::object()},
      {"large entry edit's upload batches on their worker", "", "rule-entry-batches",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.updateEntries("s1", manyHosts(2000)); },
       Json::object()},
      {"file import normalisation", "user.preview_rule_entries", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, oneHost(), "f");
       },
       Json{{"hosts", Json::array({"zz-late.example"})}}, false, false, false, "", true},
      {"file import build on its worker", "", "rule-import-build",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, oneHost(), "f");
       },
       Json::object()},
      {"narrowed file import's draft on its worker", "", "rule-import-draft",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, manyHosts(2), "f");
       },
       Json::object(), false, false, false, "", true},
      {"file import upload", "user.create_rule_subscription_from_entries", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, oneHost(), "f");
       },
       Json{{"subscription", lateRecord}}, false, false, false, "", true},
      {"metadata fetch's preference write", "", kWrite,
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.fetchMetadata(s.currentScope()); }, lateList,
       false, false, false, "user.list_rule_subscriptions"},
      {"file import's preference write", "", kWrite,
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, lateHost(), "f");
       },
       Json::object()},
      {"entry edit's preference write", "", kWrite,
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.updateEntries("s1", lateHost()); }, Json::object()},
      {"cached blob read on its worker", "", "rule-blob-cache-read",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true, true},
      {"cached blob decode on its worker", "", "rule-blob-cache-decode",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true, true},
      {"refresh's replay of queued edits on its worker", "", "rule-entry-pending-replay",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true, false, true},
      {"entry edit's replay of queued edits on its worker", "", "rule-entry-pending-replay",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.updateEntries("s3", oneHost()); }, Json::object(),
       false, false, true},
      {"file import plan on its worker", "", "rule-import-plan",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, manyHosts(2), "f");
       },
       Json::object(), false, false, false, "", true},
      {"file import follow-ups on its worker", "", "rule-import-follow-ups",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, oneHost(), "f");
       },
       lateCreated, false, false, false, "user.create_rule_subscription_from_entries", true},
      {"disk load on its worker", "", kLoad,
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.ensureLoaded(); }, Json::object()},
      {"file import preview request build on its worker", "", "rule-import-preview",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         co_await s.importRuleFile(RuleSubscriptionAction::reject, manyHosts(2), "f");
       },
       Json::object(), false, false, false, "", true},
      {"cached blob digest on its worker", "", "rule-blob-cache-check",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true, true},
      {"stale cached blob digest on its worker", "", "rule-blob-cache-check",
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.refresh(); }, Json::object(), true, true, false, "",
       false, true},
      {"create drain queued behind the wait", "user.update_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         QCoro::Task<void> reordering = s.reorder({"s2", "s1"});
         s.scheduleCreationDrain(s.currentScope(), kQueuedDraft);
         co_await std::move(reordering);
       },
       lateRecord, false, false, false, "", true, false, true},
      {"create drain scheduled after the change", "user.update_rule_subscription", "",
       [](RuleSubscriptions& s) -> QCoro::Task<void> {
         const RuleSubscriptionScope scope = s.currentScope();
         QCoro::Task<void> reordering = s.reorder({"s2", "s1"});
         try {
           co_await std::move(reordering);
         } catch (const RuleSubscriptionScopeSupersededException&) {
         }
         s.scheduleCreationDrain(scope, kQueuedDraft);
       },
       lateRecord, false, false, false, "", false, false, true},
      {"routing pack refresh after a default group toggle", "", kPack,
       [](RuleSubscriptions& s) -> QCoro::Task<void> { co_await s.setDefaultGroupEnabled(false, "airport_direct"); },
       Json::object()},
  };
  for (const Row& row : rows) {
    for (const Change how : {Change::airport, Change::account}) {
      const std::string label = std::string(row.name) + (how == Change::airport ? " / airport" : " / account");
      fresh(row, "prefs" + std::to_string(stores_ + 1) + ".json");
      if (row.heldWork != kLoad) test::waitFor(store_->ensureLoaded());

      QCoro::Task<void> running = row.start(*store_);
      test::waitUntil([&] { return heldReached_ || runner_.reached; });
      ASSERT_TRUE(heldReached_ || runner_.reached) << label << ": the wait was never reached";
      settle(row.heldWork == kWrite, row.heldInDrain);
      const auto atTheWait = preferences();
      const auto blobsAtTheWait = blobFiles();
      const auto tracesAtTheWait = lateTraces();
      const auto queuedAtTheWait = queued("ap");
      change(how);
      // A drain that has not ended still counts, whatever the change dropped: a caller waiting for
      // none may then destroy the store.
      if (row.heldInDrain) {
        EXPECT_EQ(store_->drainsRunning() + store_->mutationDrainsRunning(), 1u) << label << ": a drain went uncounted";
      }
      if (heldReached_) reply_.complete(row.late);
      if (runner_.reached) runner_.gate.complete();
      try {
        test::waitFor(std::move(running));
      } catch (const std::exception&) {
        // superseded or abandoned: either way the outcome is what is stored
      }
      settle();
      EXPECT_EQ(lateTracesSince(tracesAtTheWait), std::vector<std::string>{}) << label;
      EXPECT_EQ(askedAfterTheChange_, std::vector<std::string>{}) << label << ": the old scope's work asked the panel";
      EXPECT_EQ(blobFiles(), blobsAtTheWait) << label << ": a blob file was written after the wait";
      if (how == Change::airport) {
        EXPECT_EQ(preferences(), atTheWait) << label << ": the old airport's preferences changed";
        EXPECT_EQ(queued("ap"), queuedAtTheWait) << label << ": the old airport's queues changed";
      } else {
        test::waitFor(store_->ensureLoaded());
        EXPECT_EQ(lateTraces(), std::vector<std::string>{}) << label << " after the new account's load";
      }
      // The new scope starts from nothing the old one queued or fetched.
      const std::string now = store_->currentScope().airportId;
      for (const auto* list : {store_->subscriptions(now), store_->defaultGroups(now)})
        EXPECT_TRUE(!list || list->empty()) << label;
      EXPECT_TRUE(!store_->pendingMutations(now) || store_->pendingMutations(now)->empty()) << label;
      EXPECT_TRUE(!store_->pendingCreates(now) || store_->pendingCreates(now)->empty()) << label;
    }
  }
}

// The load reads every airport's lists: one begun before an airport change ends superseded, and a
// caller of the new airport that joined it loads again instead of failing.
TEST_F(ScopeWaitsFixture, ACallerOfTheNewAirportLoadsAgainAfterASupersededLoad) {
  const Row held{"disk load", "", kLoad, {}, Json::object()};
  fresh(held, "prefs-join.json");
  QCoro::Task<void> first = store_->ensureLoaded();
  ASSERT_TRUE(test::waitUntil([&] { return runner_.reached; }));
  change(Change::airport);
  QCoro::Task<void> second = store_->ensureLoaded();
  runner_.gate.complete();
  EXPECT_THROW(test::waitFor(std::move(first)), RuleSubscriptionScopeSupersededException);
  EXPECT_NO_THROW(test::waitFor(std::move(second)));
  ASSERT_NE(store_->subscriptions("ap"), nullptr);
  ASSERT_EQ(store_->subscriptions("ap")->size(), 1u);
  EXPECT_EQ(store_->subscriptions("ap")->front().id, "s1");
}

}  // namespace
}  // namespace kq
