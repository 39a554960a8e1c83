// The rule store over a real preferences file: scopes and epochs, loading and sanitising, the
// owner cases, clearing and purging, and the two chains.
#include "client/rule_subscriptions/rule_subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/testing/held_rule_work_runner.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;

// The queue tests share this import. Its local_id also appears as a metadata row in the load test,
// and its single entry is what makes the local entry count there come out as 1.
const char* kCreate = R"([{"operation_id": "op1", "local_id": "local-file-1", "name": "n",
    "entries": [{"host": "a.lan", "action": "direct"}], "created_at": 1000}])";

// The identity that the store's callbacks report. The defaults match the seeded preferences: owner
// "u1" in the owner key and "ap" as the suffix of the per-airport keys.
struct Account {
  std::string airport = "ap";
  std::int64_t generation = 1;
  std::optional<std::string> owner = "u1";
};

class StoreFixture : public testing::Test {
 protected:
  StoreFixture() { prefs_ = std::make_unique<PreferencesStore>(dir_.file("prefs.json")); }

  // The callbacks capture the fixture and read account_ at each call, so a test switches airport,
  // login or owner by assigning a field while the store lives. A runner is passed only where a
  // test watches or holds worker turns, and it must outlive the store.
  std::unique_ptr<RuleSubscriptions> makeStore(RuleWorkRunner* runner = nullptr) {
    RuleSubscriptionsDeps deps;
    deps.runner = runner;
    // A raw pointer into prefs_: reopenPrefs() destroys the object behind it, so a store made
    // earlier must be gone, or at least unused, by then.
    deps.preferences = prefs_.get();
    deps.currentAirportIdOrDefault = [this] { return account_.airport; };
    deps.loginGeneration = [this] { return account_.generation; };
    deps.accountOwnerId = [this] { return account_.owner; };
    return std::make_unique<RuleSubscriptions>(std::move(deps));
  }
  // A restart over the same folder.
  void reopenPrefs() { prefs_ = std::make_unique<PreferencesStore>(dir_.file("prefs.json")); }
  // Reads through the instance the store writes to. To check what a restart would find, call
  // reopenPrefs() first.
  std::optional<std::string> pref(const std::string& key) { return prefs_->getString(key); }

  // Declared before prefs_, so the folder exists when the constructor builds the preferences and
  // is destroyed after them.
  test::TempDir dir_;
  std::unique_ptr<PreferencesStore> prefs_;
  Account account_;
};

// Both numbers have the same type, so swapped arguments would compile. Fields other than these
// three keep their defaults.
RuleSubscription sub(std::string id, std::int64_t priority = 0, std::int64_t updatedAt = 0) {
  RuleSubscription r;
  r.id = std::move(id);
  r.priority = priority;
  r.updatedAt = updatedAt;
  return r;
}

TEST_F(StoreFixture, FreshInstallAndTheFirstMetadataWrite) {
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  const RuleSubscriptionScope scope = store->currentScope();
  EXPECT_EQ(scope.epoch, 1);
  // The key joins airport, login generation, epoch and operation name. Generation and epoch are
  // both 1 here, so this check would not notice the two being swapped.
  EXPECT_EQ(scope.operationKey("refresh"), "ap::1::1::refresh");
  test::waitFor(store->persistMetadata(scope, {sub("s1")}));
  // The test does not seed this key, so the store stamped the owner itself. A later start compares
  // the stamp with the current owner to decide whether the stored data may be used.
  EXPECT_EQ(pref("rule_sub_account_owner_v1"), std::optional<std::string>("u1"));
  EXPECT_EQ(Json::parse(*pref("rule_sub_metadata_v1__ap"))[0]["id"], "s1");
}

TEST_F(StoreFixture, LoadSanitisesAndFoldsQueuedImports) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  // Three rows: a plain one, one whose id is blank once trimmed, and one sharing its id with the
  // import queued below. Dropping the blank row leaves two.
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}, {"id": "  "}, {"id": "local-file-1", "priority": 4}])");
  prefs_->setString("rule_sub_create_pending_v1__ap", kCreate);
  // Unlike kCreate, this import has no entries and its local_id lacks the "local-file-" form. The
  // load discards it, and since it was alone in its queue the whole key goes, with no record made
  // for airport b.
  prefs_->setString("rule_sub_create_pending_v1__b", R"([{"operation_id": "x", "local_id": "sub-1", "name": "n"}])");
  prefs_->setString("rule_sub_defaults_v1__ap", "not json");
  prefs_->setString("rule_sub_pending_v1__ap", R"([{"operation_id": "m", "subscription_id": "s1"}])");
  // Must exist before the load, whose messages are counted below.
  test::LogCapture log;
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());

  EXPECT_EQ(log.count("[RuleSubscriptions] dropped 1 corrupt empty-id metadata row(s) for airport=ap"), 1u);
  // The repaired list is written back, not just filtered in memory, so the next start does not
  // meet the blank row again.
  EXPECT_EQ(Json::parse(*pref("rule_sub_metadata_v1__ap")).size(), 2u);
  const auto* list = store->subscriptions("ap");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // The queued import names a stored record: it keeps its place and takes the local counts.
  EXPECT_EQ((*list)[1].priority, 4);
  EXPECT_EQ((*list)[1].localEntryCount, std::optional<std::int64_t>(1));
  EXPECT_FALSE(pref("rule_sub_create_pending_v1__b").has_value());
  EXPECT_EQ(store->subscriptions("b"), nullptr);
  // The expected text stops after the colon, which leaves the parser's own wording out of the
  // test.
  EXPECT_EQ(log.count("[RuleSubscriptions] default-group cache corrupt for airport=ap: "), 1u);
  EXPECT_FALSE(pref("rule_sub_defaults_v1__ap").has_value());
  ASSERT_NE(store->pendingMutations("ap"), nullptr);
  EXPECT_EQ(store->pendingMutations("ap")->size(), 1u);
}

// One account's queued imports must never reach another: a stored owner unlike the known current
// one takes the account-owned keys with it before anything is read or written.
TEST_F(StoreFixture, AnotherOwnersQueueNeverReachesThisAccount) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_create_pending_v1__ap", kCreate);
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s-of-u1"}])");
  // The stored stamp says u1 while the current owner is known to be u2. That mismatch is what
  // discards the data; an owner not yet known is treated differently, as
  // NoOwnerYetLoadsNothingAndTriesAgain shows.
  account_.owner = "u2";
  {
    // The inner block destroys this store before reopenPrefs() replaces the preferences it points
    // to.
    auto store = makeStore();
    test::waitFor(store->ensureLoaded());
    EXPECT_EQ(store->pendingCreates("ap"), nullptr);
    EXPECT_EQ(store->subscriptions("ap"), nullptr);
    EXPECT_FALSE(store->findById("s-of-u1").has_value());
    // Writing under another airport stamps u2 as owner without touching the "ap" keys. Had u1's
    // keys survived until then, the restart below would find a matching owner and load them as
    // u2's.
    account_.airport = "other";
    test::waitFor(store->persistMetadata(store->currentScope(), {sub("s2")}));
    EXPECT_EQ(pref("rule_sub_account_owner_v1"), std::optional<std::string>("u2"));
  }
  // Reading the file afresh shows that the removal reached the disk and was not only a matter of
  // the first store's caches.
  reopenPrefs();
  account_.airport = "ap";
  auto restarted = makeStore();
  test::waitFor(restarted->ensureLoaded());
  EXPECT_EQ(restarted->pendingCreates("ap"), nullptr);
  EXPECT_FALSE(pref("rule_sub_create_pending_v1__ap").has_value());
  EXPECT_FALSE(pref("rule_sub_metadata_v1__ap").has_value());
}

// A queued import of `entries` hosts, as the queue stores it.
Json queuedImport(const std::string& id, std::size_t entries, std::optional<std::string> uploadedId = std::nullopt) {
  RuleSubscriptionCreateOp op;
  op.operationId = "op-" + id;
  op.localId = id;
  op.name = "Imported " + id;
  std::vector<RuleEntry> list;
  // For id "local-file-b" the hosts run from "domain:local-file-b-h0.lan" upwards, so hosts are
  // distinct within an import and between imports.
  for (std::size_t i = 0; i < entries; ++i) list.emplace_back("domain:" + id + "-h" + std::to_string(i) + ".lan", RuleEntryAction::block);
  // Copied here and moved on the next line; the other way round, entries would receive an emptied
  // list.
  op.entries = list;
  op.localEntries = std::move(list);
  op.createdAt = 1000;
  op.uploadedId = std::move(uploadedId);
  return op.toJson();
}

// A restore decodes the queued imports and makes their draft records on a worker, in the same
// turn as the file's read: the UI thread goes on meanwhile. The queues come back in their stored order, a finished upload is dropped from
// the stored queue, and a scope change while the worker reads stores nothing.
TEST_F(StoreFixture, ARestoreOfALargeQueueLeavesTheUiThreadFree) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}, {"id": "s-done"}])");
  // The finished upload sits between two open ones, and b comes before a, so the checks below can
  // tell stored order from sorted order and notice a wrong item being dropped.
  const Json queue = Json::array({queuedImport("local-file-b", 5000), queuedImport("local-file-done", 3, "s-done"),
                                  queuedImport("local-file-a", 5000)});
  prefs_->setString("rule_sub_create_pending_v1__ap", queue.dump());
  prefs_->setString("rule_sub_pending_v1__ap",
                    R"([{"operation_id": "m2", "subscription_id": "s1"}, {"operation_id": "m1", "subscription_id": "s1"}])");
  // The superseded round has to come first. It leaves the preferences as seeded, three queued
  // imports included, whereas the undisturbed round rewrites the queue down to two.
  for (const bool scopeChanges : {true, false}) {
    SCOPED_TRACE(scopeChanges ? "the account changes meanwhile" : "undisturbed");
    // Undoes the generation change of the previous round, so that each round starts from the same
    // account.
    account_ = Account{};
    test::HeldRuleWorkRunner runner("rule-store-load");
    runner.hold(true);
    auto store = makeStore(&runner);
    QCoro::Task<void> loading = store->ensureLoaded();
    // Waiting until the worker has begun puts the account change below in the middle of the load
    // rather than before it.
    ASSERT_TRUE(test::waitUntil([&] { return runner.started(); }));
    EXPECT_FALSE(loading.isReady());
    // One name means one turn: both queues are decoded together, not in a turn each.
    EXPECT_EQ(runner.names, std::vector<std::string>{"rule-store-load"});
    EXPECT_EQ(store->pendingCreates("ap"), nullptr);
    if (scopeChanges) {
      account_.generation = 2;
      // Called for its side effect: the store notices the new generation here and opens another
      // epoch, which supersedes the load in progress.
      store->currentScope();
    }
    runner.hold(false);
    if (scopeChanges) {
      EXPECT_THROW(test::waitFor(std::move(loading)), RuleSubscriptionScopeSupersededException);
      EXPECT_EQ(store->subscriptions("ap"), nullptr);
      EXPECT_EQ(store->pendingCreates("ap"), nullptr);
      EXPECT_EQ(store->pendingMutations("ap"), nullptr);
      EXPECT_EQ(Json::parse(*pref("rule_sub_create_pending_v1__ap")).size(), 3u);  // nothing mended either
      continue;
    }
    test::waitFor(std::move(loading));
    const auto* creates = store->pendingCreates("ap");
    ASSERT_NE(creates, nullptr);
    ASSERT_EQ(creates->size(), 2u);
    EXPECT_EQ((*creates)[0].localId, "local-file-b");
    EXPECT_EQ((*creates)[1].localId, "local-file-a");
    EXPECT_EQ((*creates)[0].entries.size(), 5000u);
    ASSERT_NE(store->pendingMutations("ap"), nullptr);
    std::vector<std::string> edits;
    for (const auto& op : *store->pendingMutations("ap")) edits.push_back(op.operationId);
    EXPECT_THAT(edits, ElementsAre("m2", "m1"));
    std::vector<std::string> listed;
    for (const auto& r : *store->subscriptions("ap")) listed.push_back(r.id);
    // Stored records come first, then a draft for each open import in queue order. "s-done" is
    // listed as the stored record of the finished upload, whose queue item adds no draft of its
    // own.
    EXPECT_THAT(listed, ElementsAre("s1", "s-done", "local-file-b", "local-file-a"));
    const std::optional<RuleSubscription> draft = store->findById("local-file-a");
    ASSERT_TRUE(draft);
    // The draft made during the load must equal one built directly from the queued operation.
    EXPECT_EQ(*draft, RuleSubscription::fromCreateOp((*creates)[1]));
    const Json stored = Json::parse(*pref("rule_sub_create_pending_v1__ap"));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["local_id"], "local-file-a");
  }
}

// Only a file still to read or a queue to decode takes the load's worker turn: preferences already
// in memory with nothing queued are read on the caller's thread, with the same result.
TEST_F(StoreFixture, OnlyAFileReadOrAQueueTakesTheLoadsWorkerTurn) {
  struct Case {
    const char* name;
    bool reopened;  // the preferences not yet read from their file
    const char* queueKey;
    const char* queue;
    bool onWorker;
  };
  // The first row meets neither condition. Each of the others adds just one, so a failing row
  // names the trigger that broke.
  const Case cases[] = {
      {"in memory, nothing queued", false, nullptr, nullptr, false},
      {"read from the file", true, nullptr, nullptr, true},
      {"an edit queued", false, "rule_sub_pending_v1__ap", R"([{"operation_id": "m", "subscription_id": "s1"}])", true},
      {"an import queued", false, "rule_sub_create_pending_v1__ap", kCreate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one set of preferences, so the queue left by the previous row has to go
    // first.
    prefs_->remove("rule_sub_pending_v1__ap");
    prefs_->remove("rule_sub_create_pending_v1__ap");
    prefs_->setString("rule_sub_account_owner_v1", "u1");
    prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
    if (c.queueKey) prefs_->setString(c.queueKey, c.queue);
    // Comes after the seeding, so that there is a file to read, and before makeStore(), which
    // keeps a pointer to the current preferences.
    if (c.reopened) reopenPrefs();
    test::HeldRuleWorkRunner runner;
    auto store = makeStore(&runner);
    test::waitFor(store->ensureLoaded());
    EXPECT_EQ(runner.ran("rule-store-load"), c.onWorker);
    // Checked for each row, because the thread chosen must not change what is loaded.
    ASSERT_NE(store->subscriptions("ap"), nullptr);
    EXPECT_EQ(store->subscriptions("ap")->front().id, "s1");
  }
}

TEST_F(StoreFixture, NoOwnerYetLoadsNothingAndTriesAgain) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  // With no known owner the store can neither match the stamp nor call it foreign, so it loads
  // nothing and leaves the stored keys in place.
  account_.owner.reset();
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  EXPECT_EQ(store->subscriptions("ap"), nullptr);
  account_.owner = "u1";
  test::waitFor(store->ensureLoaded());  // the owner change opens a new epoch and reads again
  ASSERT_NE(store->subscriptions("ap"), nullptr);
  EXPECT_TRUE(pref("rule_sub_metadata_v1__ap").has_value());
}

// The owner is read before the load's worker turn, which restores only that owner's data: an owner
// that becomes known meanwhile has its data read on another turn, not left out.
TEST_F(StoreFixture, AnOwnerKnownOnlyWhileTheLoadRanHasItsDataRestored) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  prefs_->setString("rule_sub_create_pending_v1__ap", kCreate);
  account_.owner.reset();
  test::HeldRuleWorkRunner runner("rule-store-load");
  runner.hold(true);
  auto store = makeStore(&runner);
  QCoro::Task<void> loading = store->ensureLoaded();
  // The turn has to be under way before the owner appears, otherwise the load could pick up u1 at
  // its start and need one turn only.
  ASSERT_TRUE(test::waitUntil([&] { return runner.started(); }));
  account_.owner = "u1";
  runner.hold(false);
  test::waitFor(std::move(loading));
  // The first turn ran without an owner and the second restored u1's data. The caller awaited a
  // single task for both.
  EXPECT_EQ(runner.names, (std::vector<std::string>{"rule-store-load", "rule-store-load"}));
  ASSERT_NE(store->subscriptions("ap"), nullptr);
  ASSERT_NE(store->pendingCreates("ap"), nullptr);
  EXPECT_EQ(store->pendingCreates("ap")->front().localId, "local-file-1");
}

// A listing the store holds already takes no turn of the writer. With a write of ours queued
// before it, it is written all the same: the queued write must not have the last word.
TEST_F(StoreFixture, AStoredListingIsWrittenOnlyAfterAQueuedWrite) {
  test::HeldRuleWorkRunner runner("rule-prefs-write");
  auto store = makeStore(&runner);
  test::waitFor(store->ensureLoaded());
  const RuleSubscriptionScope scope = store->currentScope();
  // Counts write turns alone, since the runner's list of names can hold the load's turn as well.
  const auto writes = [&] { return std::count(runner.names.begin(), runner.names.end(), "rule-prefs-write"); };
  test::waitFor(store->persistListing(scope, {sub("s1")}, {sub("default:g")}));
  EXPECT_EQ(writes(), 1);
  // The same lists as just stored, with nothing queued, so the count stays at 1.
  test::waitFor(store->persistListing(scope, {sub("s1")}, {sub("default:g")}));
  EXPECT_EQ(writes(), 1);

  runner.hold(true);
  QCoro::Task<void> other = store->persistMetadata(scope, {sub("s2")});
  // At this moment the stored listing is still s1, so comparing with it alone would skip this
  // write, and the queued s2 would then be what remains.
  QCoro::Task<void> same = store->persistListing(scope, {sub("s1")}, {sub("default:g")});
  runner.hold(false);
  test::waitFor(std::move(other));
  test::waitFor(std::move(same));
  // One write from before, plus the queued s2 and the listing behind it: 1 + 1 + 1 = 3.
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(Json::parse(*pref("rule_sub_metadata_v1__ap"))[0]["id"], "s1");
  EXPECT_EQ(Json::parse(*pref("rule_sub_defaults_v1__ap"))[0]["id"], "default:g");
  EXPECT_EQ(pref("rule_sub_account_owner_v1"), std::optional<std::string>("u1"));
}

TEST_F(StoreFixture, EpochsFenceOperationsButKeepAirportData) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  const RuleSubscriptionScope first = store->currentScope();
  account_.airport = "b";
  // The store has to be asked while the airport is "b". Without this call the switch there and
  // back would go unnoticed and no epoch would pass.
  store->currentScope();
  account_.airport = "ap";
  const RuleSubscriptionScope back = store->currentScope();
  // Leaving for "b" and returning each open an epoch, so a first epoch of 1 gives 3. Airport and
  // generation are the same again, yet the older scope is refused below because its epoch differs.
  EXPECT_EQ(back.epoch, first.epoch + 2);
  EXPECT_NE(store->subscriptions("ap"), nullptr);
  EXPECT_THROW(store->ensureScopeCurrent(first), RuleSubscriptionScopeSupersededException);
  EXPECT_THROW(test::waitFor(store->persistMetadata(first, {})), RuleSubscriptionScopeSupersededException);

  account_.generation = 2;  // a new login drops the account's caches
  store->currentScope();
  EXPECT_EQ(store->subscriptions("ap"), nullptr);
}

TEST_F(StoreFixture, ClearAbandonsWaitersAndPurgeRemovesOnlyAccountKeys) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_pending_v1__ap", "[]");
  prefs_->setString("unrelated", "kept");
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  // No operation named "op" is ever started, so only the clearing can finish this wait.
  const SharedTask<RuleSubscriptionOperationOutcome> waiting = store->waitForOperation("op");
  store->clearAccountState();
  ASSERT_TRUE(waiting.isDone());
  // Abandoned waiters complete normally with an outcome that holds no subscription; they are
  // neither left pending nor failed with an exception.
  EXPECT_FALSE(test::waitFor(waiting.get()).subscription.has_value());

  test::waitFor(store->purgeAccountData());
  // The exact match covers the owner stamp and the queue key, while a key that does not belong to
  // the account stays.
  EXPECT_THAT(prefs_->keys(), ElementsAre("unrelated"));
  const RuleSubscriptionScope scope = store->currentScope();
  test::waitFor(store->ensureLoaded());
  EXPECT_EQ(store->subscriptions("ap"), nullptr);
  // Loading again after the purge opens no new epoch, so a scope taken before that load remains
  // usable.
  EXPECT_TRUE(store->isScopeCurrent(scope));
}

TEST_F(StoreFixture, AFailedWriteNeverBlocksTheNext) {
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  const RuleSubscriptionScope scope = store->currentScope();
  auto failing = [](PreferencesStore&) { throw StateError("disk full"); };
  auto next = [](PreferencesStore& prefs) { prefs.setString("after", "1"); };
  // Both writes are started before either is awaited, so the second is requested without its
  // caller knowing how the first ended. The error reaches only the first caller.
  QCoro::Task<void> first = store->runPreferenceWrite(scope, failing);
  QCoro::Task<void> second = store->runPreferenceWrite(scope, next);
  EXPECT_THROW(test::waitFor(std::move(first)), StateError);
  test::waitFor(std::move(second));
  EXPECT_EQ(pref("after"), std::optional<std::string>("1"));
}

TEST_F(StoreFixture, ScopeListSortsAndSanitisesOnce) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "a", "priority": 2, "updated_at": 5},
      {"id": "b", "priority": 1, "updated_at": 9}, {"id": "c", "priority": 1, "updated_at": 3}])");
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  const auto list = store->scopeList(store->currentScope());
  ASSERT_EQ(list.size(), 3u);
  // Lower priority comes first, and equal priorities go by the older update: c (1, 3), b (1, 9), a
  // (2, 5). The file holds them as a, b, c, so stored order would fail.
  EXPECT_EQ(list[0].id, "c");
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[2].id, "a");
  account_.airport = "other";
  // This scope was current until the line above. scopeList() finds the airport change itself, with
  // no currentScope() call in between.
  EXPECT_THROW(store->scopeList(RuleSubscriptionScope{"ap", 1, 1}), RuleSubscriptionScopeSupersededException);
}

// The failure shown on a record carries one diagnostic line: the same failure again leaves it, a
// new one replaces it, and it is never written to disk.
TEST_F(StoreFixture, ABlobFailureIsShownOnceAndReplacedByANewOne) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  // Dereferences the lookup unchecked, so s1 must stay loaded throughout. "none" stands for a
  // record without failure text.
  const auto shown = [&] { return store->findById("s1")->blobFailureText.value_or("none"); };
  store->recordBlobFailure("ap", "s1", "规则文件下载失败，本次未生效", nullptr);
  const std::string first = shown();
  EXPECT_TRUE(first.starts_with("规则文件下载失败，本次未生效\n")) << first;
  EXPECT_NE(first.find("诊断码"), std::string::npos) << first;
  store->recordBlobFailure("ap", "s1", "规则文件下载失败，本次未生效", nullptr);
  // Compares the whole text, diagnostic line included, so a repeated message must leave that line
  // as it was.
  EXPECT_EQ(shown(), first);
  store->recordBlobFailure("ap", "s1", "规则内容校验或解析失败，本次未生效", nullptr);
  EXPECT_TRUE(shown().starts_with("规则内容校验或解析失败，本次未生效\n")) << shown();
  EXPECT_EQ(shown().find("规则文件下载失败"), std::string::npos);
  // An unknown id, or an airport without that record, is ignored: nothing is created and the text
  // on s1 stays.
  store->recordBlobFailure("ap", "no-such-id", "x", nullptr);
  store->recordBlobFailure("other", "s1", "x", nullptr);
  EXPECT_TRUE(shown().starts_with("规则内容校验或解析失败"));
  EXPECT_EQ(pref("rule_sub_metadata_v1__ap").value_or("").find("规则"), std::string::npos);
  store->clearBlobFailure("ap", "s1");
  EXPECT_EQ(shown(), "none");
}

TEST_F(StoreFixture, MetadataChainRunsOneAfterAnother) {
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  const RuleSubscriptionScope scope = store->currentScope();
  std::vector<int> order;
  // Holds the first job open until the second has been requested. Were the two not chained, quick
  // could finish first and the order would be 2, 1.
  Completer<void> gate;
  // These coroutine lambdas reach order and gate through their captures, so the closures and both
  // locals must live until the tasks finish.
  auto slow = [&]() -> QCoro::Task<int> {
    co_await gate.future();
    order.push_back(1);
    co_return 1;
  };
  auto quick = [&]() -> QCoro::Task<int> {
    order.push_back(2);
    co_return 2;
  };
  QCoro::Task<int> a = store->runMetadataExclusive<int>(scope, slow);
  QCoro::Task<int> b = store->runMetadataExclusive<int>(scope, quick);
  gate.complete();
  EXPECT_EQ(test::waitFor(std::move(a)), 1);
  EXPECT_EQ(test::waitFor(std::move(b)), 2);
  EXPECT_THAT(order, ElementsAre(1, 2));
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

TEST_F(StoreFixture, FindByIdPrefersTheUsersOwnThenTheAirportsGroups) {
  prefs_->setString("rule_sub_account_owner_v1", "u1");
  // "default:g" is both a record of the user's and a group of the airport's, with different names
  // so that the result shows which one was found.
  prefs_->setString("rule_sub_metadata_v1__ap", R"([{"id": "s1", "name": "mine"}, {"id": "default:g", "name": "own"}])");
  prefs_->setString("rule_sub_defaults_v1__ap",
                    R"([{"id": "default:g", "name": "group g"}, {"id": "default:x", "default_group_id": "h"}])");
  auto store = makeStore();
  test::waitFor(store->ensureLoaded());
  // Ids are trimmed and case-sensitive. The full "default:g" finds the user's record, while the
  // short "g" finds the airport's group. "default:x" names "h" as its group id, so "h" finds it
  // and "x" does not.
  const struct {
    const char* id;
    std::optional<std::string> name;
  } cases[] = {{" s1 ", "mine"}, {"default:g", "own"}, {"g", "group g"}, {"h", std::nullopt}, {"x", std::nullopt},
               {"   ", std::nullopt}, {"S1", std::nullopt}};
  for (const auto& c : cases) {
    const auto found = store->findById(c.id);
    // Handled apart because this group has no name in its JSON; the name comparison below could
    // not show which record was found.
    if (std::string(c.id) == "h") {
      ASSERT_TRUE(found.has_value()) << "found by its default group id";
      EXPECT_EQ(found->id, "default:x");
      continue;
    }
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.name) << c.id;
  }
}

}  // namespace
}  // namespace kq
