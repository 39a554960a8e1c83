// Entry edits and entry pages: the page reader, the overlay of queued edits, and, over answers no
// panel gives, the GeoSite upgrade and the rebuild's guards; then against the test panel: an edit in
// force at once and sent once, the drain's order and stop at the first failure, the split of an edit
// or a file over the body budget, the work that leaves the UI thread from 2000 items, a regexp entry
// stored undelivered without holding later edits back, and pages showing queued edits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/rule_subscriptions/rule_entry_page.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/testing/rule_store_panel.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;

// Sixty-four hex digits, the length of a SHA-256 digest written in hex. Records that carry it get
// past the digest check that turns "abc" away in the create upload test below.
const std::string kDigest(64, 'b');

// With no action given the entry blocks, which is why the expected lists below say "=block" for
// hosts built without one.
RuleEntry entry(const std::string& host, RuleEntryAction action = RuleEntryAction::block) { return {host, action}; }

// Flattens entries to "host=action" in their order, so one comparison covers host, action and
// position: c.example with direct becomes "c.example=direct".
std::vector<std::string> hosts(const std::vector<RuleEntry>& entries) {
  std::vector<std::string> out;
  for (const RuleEntry& e : entries) out.push_back(e.host() + "=" + std::string(enumWire(e.action())));
  return out;
}

// A queued operation on subscription "s1". The order here is add, remove, update, while
// updateEntries takes add, update, remove; swapping the last two lists changes what a test
// exercises.
RuleSubscriptionMutationOp op(std::string id, std::vector<RuleEntry> add, std::vector<std::string> remove = {},
                              std::vector<RuleEntry> update = {}) {
  return {std::move(id), "s1", std::move(add), std::move(remove), std::move(update), 1};
}

TEST(RuleEntryPageTest, ReadsCursorsAndTotals) {
  // The cursor arrives as "  c2 " and is read as "c2", so padding around it does not travel into
  // the next request. The total is the panel's 7, not the one entry on the page.
  const RuleEntryPage page = RuleEntryPage::fromJson(
      Json::parse(R"({"entries": [{"host": "a.example", "action": "direct"}], "next_cursor": "  c2 ", "total": 7})"));
  EXPECT_EQ(page.nextCursor, "c2");
  EXPECT_EQ(page.total, 7);
  // A cursor of nothing but spaces is trimmed to nothing and then counts as no cursor, so paging
  // ends here and no request goes out with a blank one.
  const RuleEntryPage last = RuleEntryPage::fromJson(
      Json::parse(R"({"entries": [{"host": "a", "action": "direct"}, {"host": "b", "action": "proxy"}], "next_cursor": "  "})"));
  EXPECT_EQ(last.nextCursor, std::nullopt);
  EXPECT_EQ(last.total, 2);  // no total: the page's own count
  // When both counts are present total_entries wins: 9 is read, not 3. The document has no entries
  // list either, and that alone is no error.
  EXPECT_EQ(RuleEntryPage::fromJson(Json::parse(R"({"total_entries": 9, "total": 3})")).total, 9);
  try {
    // A cursor of the wrong type must throw. Reading 123 as "no cursor" would end the paging early
    // and pass a partial list off as the whole one.
    RuleEntryPage::fromJson(Json::parse(R"({"next_cursor": 123})"));
    ADD_FAILURE() << "a numeric cursor was read";
  } catch (const FormatException& e) {
    EXPECT_STREQ(e.what(), "FormatException: Unknown rule entry page next_cursor: 123");
  }
}

// Works on plain values with no store: two queued operations are laid over one page of three
// entries, once as the first page and once as a later one.
TEST(RuleEntryPageTest, QueuedEditsOverlayEachPageInPlace) {
  const std::vector<RuleEntry> page = {entry("a.example", RuleEntryAction::direct), entry("b.example"),
                                       entry("c.example", RuleEntryAction::proxy)};
  // The removal spells its host in capitals and still has to take b.example off the page. The
  // second operation changes one host that is on the page and one that is not.
  const std::vector<RuleSubscriptionMutationOp> queued = {
      op("o1", {entry("new.example")}, {"B.EXAMPLE"}),
      op("o2", {}, {}, {entry("c.example", RuleEntryAction::direct), entry("elsewhere.example")}),
  };
  struct Row {
    bool firstPage;
    std::vector<std::string> shown;
  };
  // c.example keeps its place and turns from proxy to direct. new.example and elsewhere.example
  // have no place on this page, so they are appended, and only on the first page; on a later page
  // they would be shown a second time.
  const Row rows[] = {
      {true, {"a.example=direct", "c.example=direct", "new.example=block", "elsewhere.example=block"}},
      {false, {"a.example=direct", "c.example=direct"}},
  };
  for (const Row& row : rows) EXPECT_EQ(hosts(overlayRuleMutations(queued, page, row.firstPage)), row.shown);
}

// Records where each piece of work ran; work is run here, so nothing needs a thread.
class RecordingRunner final : public RuleWorkRunner {
 public:
  // The work has finished before the task completes, and the name is noted before the work starts,
  // so names holds the order in which work was handed over.
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    names.push_back(threadName);
    work();
    co_return;
  }
  std::vector<std::string> names;
};

// A materializer whose blobs never load, so an editable subscription is rebuilt from its pages.
class NoBlobs final : public RuleSubscriptionMaterializer {
 public:
  QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope,
                                                                          RuleSubscription) override {
    co_return std::nullopt;
  }
  // The co_return after the throw is never reached, but it makes this function a coroutine.
  // Without it the exception would leave the call itself and not the awaited task. The handlers
  // below that only throw end in a co_return for the same reason.
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope, RuleSubscription) override {
    throw StateError("no blob here");
    co_return RoutingRuleLists{};
  }
};

class EntriesFixture : public testing::Test {
 protected:
  using Handler = std::function<QCoro::Task<Json>(const Json& params)>;

  EntriesFixture() : prefs_(dir_.file("prefs.json")) {
    // The stored owner is the same "u1" that accountOwnerId reports in open(), so the saved state
    // and the signed-in account agree. It is set before the first store is opened.
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    // Has to be in the table before open(), which fetches the metadata at once. It lists one
    // editable subscription, s1, which is the one most tests here edit.
    handlers_["user.list_rule_subscriptions"] = [](const Json&) -> QCoro::Task<Json> {
      co_return Json{{"subscriptions",
                      {{{"id", "s1"}, {"source", "user_managed"}, {"editable", true}, {"sha256", kDigest}}}}};
    };
    open();
  }
  // A drain that still runs uses the store, the handlers and the preferences, so the fixture waits
  // for it to end before its members are destroyed.
  ~EntriesFixture() override { test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; }); }

  // A store over the preferences as they stand, with its metadata fetched.
  void open() {
    // On a second call the old store must first finish its drains and writes. Otherwise the new
    // store could read preferences that the old one is about to change.
    if (store_) test::waitUntil([&] { return store_->mutationDrainsRunning() == 0 && store_->writesPending() == 0; });
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    deps.runner = &runner_;
    deps.materializer = &blobs_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    // The table is searched on each request, so a handler set after open() takes effect with the
    // next one. A handler's captures live inside the table's function object, so an entry must not
    // be replaced while a call to it is suspended. An action with no entry fails with the text
    // that marks a panel lacking that action.
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      const auto handler = handlers_.find(action);
      if (handler == handlers_.end()) throw StateError("未知的 Action (1004)");
      co_return co_await handler->second(params);
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
    // The saved queues and drafts are loaded before the metadata is fetched, so a test that writes
    // a queue into the preferences finds it in place once open() returns.
    test::waitFor(store_->ensureLoaded());
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
  }

  // The ids in queue order. A null queue gives an empty list as well, so tests for emptiness need
  // not tell the two apart.
  std::vector<std::string> queuedIds() const {
    std::vector<std::string> out;
    if (const auto* queued = store_->pendingMutations("ap"))
      for (const auto& o : *queued) out.push_back(o.operationId);
    return out;
  }

  // The order of these members matters. prefs_ is built from a path in dir_, and store_ comes last
  // so that it is destroyed first, while the preferences, clock, runner and materializer it points
  // to still exist.
  test::TempDir dir_;
  PreferencesStore prefs_;
  test::FakeClock clock_;
  RecordingRunner runner_;
  NoBlobs blobs_;
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<RuleSubscriptions> store_;
};

// One import leads through three actions: the preview refuses the geosite entry, the create makes
// the record, and the refused entry then follows as an edit of that record. The edit fails here,
// so it can be inspected in the queue.
TEST_F(EntriesFixture, GeoSiteEntriesThePanelRefusedFollowTheCreateAsOneQueuedUpgrade) {
  std::string operationId;
  // The rejected index counts from zero, so [1] names the second entry, geosite:cn, and leaves the
  // domain entry as the one accepted.
  handlers_["user.preview_rule_entries"] = [](const Json& params) -> QCoro::Task<Json> {
    EXPECT_EQ(params["entries"].size(), 2u);
    co_return Json::parse(R"({"entry_count": 2, "accepted_count": 1, "reject": [{"indexes": [1], "code": 4212}]})");
  };
  // Keeps the operation id for the check below. The answer echoes the number of entries it was
  // sent as entry_count, because a record that reports fewer is not taken as a full upload.
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    operationId = params["operation_id"];
    co_return Json{{"subscription", {{"id", "sub-9"}, {"source", "user_managed"}, {"sha256", kDigest},
                                     {"rlrb_url", "https://panel.test/r.rlrb"}, {"entry_count", params["entries"].size()}}}};
  };
  handlers_["user.update_rule_entries"] = [](const Json& params) -> QCoro::Task<Json> {
    EXPECT_EQ(params["add"], Json::parse(R"([{"host": "geosite:cn", "action": "proxy"}])"));
    throw StateError("panel down");
    co_return Json();
  };
  const auto imported = test::waitFor(store_->importRuleFile(
      RuleSubscriptionAction::proxy, {entry("domain:a.example", RuleEntryAction::direct), entry("geosite:cn", RuleEntryAction::proxy)},
      "geo"));
  // The record exists on the panel by now, but the follow-up edit has not gone through, so the
  // caller gets an outcome without a subscription.
  EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
  // Both counters have to reach zero, as the create upload and the edit that follows it run in
  // separate drains.
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0 && store_->drainsRunning() == 0; });
  // The follow-up's id is a hash of a fixed prefix and the create's operation id. The same create
  // therefore leads to the same id, and a repeated attempt can be recognised as the same
  // operation.
  EXPECT_EQ(queuedIds(), std::vector<std::string>{sha256Hex("geosite-draft-upgrade-v1:" + operationId)});
  EXPECT_TRUE(prefs_.getString("rule_sub_pending_v1__ap").has_value());
}

// No blob loads in this fixture, so an edit of s1 has to rebuild the rules from entry pages first.
// Both rows hand that rebuild a listing that would never end, and the edit must fail with nothing
// queued.
TEST_F(EntriesFixture, TheRebuildRefusesPanelsThatPageWithoutEnd) {
  struct Row {
    std::vector<Json> pages;
    std::string log;
  };
  const Json a = Json{{"entries", {{{"host", "a.example"}, {"action", "block"}}}}, {"next_cursor", "a"}};
  const Json b = Json{{"entries", {{{"host", "b.example"}, {"action", "block"}}}}, {"next_cursor", "b"}};
  const Json emptyWithCursor = Json{{"entries", Json::array()}, {"next_cursor", "z"}};
  // In the first row the cursors run a, b, a, and the third repeats one already followed. In the
  // second row the very first page is empty and still names a next page, z.
  const Row rows[] = {
      {{a, b, a}, "Rule entry pagination repeated cursor: a"},
      {{emptyWithCursor}, "Rule entry pagination returned an empty page with cursor: z"},
  };
  for (const Row& row : rows) {
    // The counter is shared because the handler's own captures are const. It picks pages 0, 1, 2
    // and then stays at the last, so a store that failed to stop would keep getting pages and not
    // an out-of-range read.
    auto served = std::make_shared<std::size_t>(0);
    handlers_["user.list_rule_entries"] = [pages = row.pages, served](const Json&) -> QCoro::Task<Json> {
      co_return pages[std::min((*served)++, pages.size() - 1)];
    };
    try {
      test::waitFor(store_->updateEntries("s1", {entry("x.example")}));
      ADD_FAILURE() << "the edit went through";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "StateError: Routing rule subscription is not available locally");
    }
    // The thrown error only says that the rules are not available locally. The reason is kept on
    // the listed subscription itself, as a failure text.
    const auto* list = store_->subscriptions("ap");
    ASSERT_TRUE(list && !list->empty());
    ASSERT_TRUE(list->front().blobFailureText.has_value());
    EXPECT_THAT(*list->front().blobFailureText, testing::HasSubstr("规则内容校验或解析失败，本次未生效"));
    EXPECT_TRUE(queuedIds().empty());
  }
}

// Edits the panel cannot take change this machine's lists and queue nothing; a draft still on its
// way to the panel cannot be edited at all.
TEST_F(EntriesFixture, EditsOnlyThisMachineCanUseQueueNothing) {
  // A single label of 64 characters, one more than DNS allows. It serves as a host that local
  // rules can hold but the panel will not take.
  const std::string localOnly = "domain:" + std::string(64, 'q') + ".example";
  handlers_["user.list_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"entries", {{{"host", "domain:a.example"}, {"action", "block"}}}}};
  };
  // The count is checked as well as the throw, because a refused send inside a drain ends as a
  // failed outcome and would not fail the test by itself.
  std::size_t updates = 0;
  handlers_["user.update_rule_entries"] = [&](const Json&) -> QCoro::Task<Json> {
    ++updates;
    throw StateError("not expected");
    co_return Json();
  };
  // Looks the rules up afresh on each call, since an edit changes them. It dereferences the
  // lookup, so it may be used only after an edit has brought the rules of s1 into memory.
  const auto blocked = [&] { return store_->materialized("s1")->rules.blockDomains.texts(); };

  const RuleEntryUpdateResult added = test::waitFor(store_->updateEntries("s1", {entry(localOnly)}));
  EXPECT_EQ(added.queuedCount, 0u);
  // With nothing to send there is nothing to wait for: the outcome is ready on return and names
  // s1, just as a finished upload would.
  ASSERT_TRUE(added.cloudSync.isDone());
  EXPECT_EQ(test::waitFor(added.cloudSync.get()).subscription->id, "s1");
  EXPECT_THAT(blocked(), ElementsAre("domain:a.example", localOnly));

  // A removal the panel would refuse still takes the rule off this machine.
  const RuleEntryUpdateResult removed = test::waitFor(store_->updateEntries("s1", {}, {}, {localOnly}));
  EXPECT_EQ(removed.queuedCount, 0u);
  EXPECT_TRUE(removed.cloudSync.isDone());
  EXPECT_THAT(blocked(), ElementsAre("domain:a.example"));
  EXPECT_EQ(updates, 0u);
  EXPECT_TRUE(queuedIds().empty());
  // The preferences key is absent, not an empty list, so a restart finds no queue to load.
  EXPECT_FALSE(prefs_.getString("rule_sub_pending_v1__ap").has_value());

  // The create fails as if offline, which keeps the imported file a draft with a local id. That is
  // the state in which editing is refused.
  handlers_["user.create_rule_subscription_from_entries"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("offline");
    co_return Json();
  };
  const auto imported = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, {entry("domain:d.example")}, "file"));
  test::waitFor(imported.cloudSync.get());
  const std::string draft = store_->pendingCreates("ap")->at(0).localId;
  try {
    test::waitFor(store_->updateEntries(draft, {entry("domain:e.example")}));
    ADD_FAILURE() << "a draft was edited";
  } catch (const StateError& e) {
    // message() gives the bare text, while what() puts "StateError: " in front of it, as in the
    // test above.
    EXPECT_EQ(e.message(), "Cloud sync must finish before editing this local file");
  }
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_EQ(updates, 0u);
}

// The upload of a draft is taken only when the panel's record is whole; otherwise the draft stays
// queued and in force. A draft the user removed meanwhile takes the panel's new record with it.
TEST_F(EntriesFixture, ACreateUploadKeepsTheDraftUnlessThePanelsRecordIsWhole) {
  // A record that passes each check. Its entry_count of 2 matches the two entries imported below,
  // and the rows spoil one field at a time so that a failing row points at one check.
  const Json whole = {{"id", "sub-9"}, {"source", "user_managed"}, {"sha256", kDigest},
                      {"rlrb_url", "https://panel.test/r.rlrb"}, {"entry_count", 2}};
  const auto with = [&](const char* key, Json value) {
    Json record = whole;
    record[key] = std::move(value);
    return record;
  };
  struct Row {
    const char* name;
    Json record;
    LocalRuleDraftSyncState state;
  };
  // The first four records cannot be trusted as an answer, so the draft stays syncing and can be
  // tried again. The last is well formed but stored 1 of the 2 entries; the panel cannot hold this
  // file, and the draft becomes cloudUnsupported.
  const Row rows[] = {
      {"a local id", with("id", "local-file-x"), LocalRuleDraftSyncState::syncing},
      {"an upstream record", with("source", "upstream"), LocalRuleDraftSyncState::syncing},
      {"a plain http blob", with("rlrb_url", "http://panel.test/r.rlrb"), LocalRuleDraftSyncState::syncing},
      {"a digest that is no digest", with("sha256", "abc"), LocalRuleDraftSyncState::syncing},
      {"fewer entries stored", with("entry_count", 1), LocalRuleDraftSyncState::cloudUnsupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    handlers_["user.create_rule_subscription_from_entries"] = [&](const Json&) -> QCoro::Task<Json> {
      co_return Json{{"subscription", row.record}};
    };
    const auto imported = test::waitFor(store_->importRuleFile(
        RuleSubscriptionAction::proxy, {entry("domain:a.example"), entry("domain:b.example")}, row.name));
    EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
    // Drafts of the earlier rows are still queued, so the one just imported is found at the back.
    const std::string draft = store_->pendingCreates("ap")->back().localId;
    EXPECT_EQ(store_->draftSyncState(draft), std::optional(row.state));
    EXPECT_TRUE(store_->findById(draft).has_value());
    EXPECT_FALSE(store_->findById("sub-9").has_value());
    clock_.advance(std::chrono::milliseconds(1));
  }

  // Removed while its upload runs: the record the panel made is removed there again.
  Completer<void> uploading;
  bool sending = false;
  int uploads = 0;
  // Raises the flag and then suspends until the test completes uploading. This opens a window in
  // which the request has reached the panel but no answer has come back.
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json&) -> QCoro::Task<Json> {
    sending = true;
    ++uploads;
    const SharedTask<void> held = uploading.future();
    co_await held;
    co_return Json{{"subscription", whole}};
  };
  std::vector<std::string> removedOnPanel;
  handlers_["user.remove_rule_subscription"] = [&](const Json& params) -> QCoro::Task<Json> {
    removedOnPanel.push_back(params["id"]);
    co_return Json::object();
  };
  const auto late = test::waitFor(store_->importRuleFile(
      RuleSubscriptionAction::proxy, {entry("domain:a.example"), entry("domain:b.example")}, "late"));
  const std::string draft = store_->pendingCreates("ap")->back().localId;
  // The removal must come after the upload has begun. Removed any earlier, the draft would never
  // be sent and there would be no record to clean up.
  ASSERT_TRUE(test::waitUntil([&] { return sending; }));
  store_->scheduleCreationDrain(store_->currentScope(), draft);  // one upload per draft at a time
  EXPECT_EQ(store_->drainsRunning(), 1u);
  // The draft goes first and the answer is released after it. The upload then returns sub-9 for a
  // draft that no longer exists, and the store asks the panel to remove sub-9.
  test::waitFor(store_->removeSubscription(draft));
  uploading.complete();
  EXPECT_FALSE(test::waitFor(late.cloudSync.get()).subscription.has_value());
  test::waitUntil([&] { return store_->drainsRunning() == 0; });
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(removedOnPanel, std::vector<std::string>{"sub-9"});
  EXPECT_FALSE(store_->findById("sub-9").has_value());
  EXPECT_FALSE(store_->findById(draft).has_value());
}

// A panel plan that keeps nothing of the batch makes the draft local-only; it stays queued.
TEST_F(EntriesFixture, APlanThatKeepsNothingMakesTheDraftCloudUnsupported) {
  // The two groups reject 3 and 2 entries, 5 of 5 in sum. The second group has no code and its
  // entries must count all the same, as the "rejected=5" in the log line shows.
  handlers_["user.preview_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json::parse(R"({"entry_count": 5, "accepted_count": 0,
                              "reject": [{"indexes": [0, 1, 2], "code": 4212}, {"indexes": [3, 4]}]})");
  };
  // Stays at zero: with nothing accepted by the plan there is nothing to create, so no create
  // request may be made.
  std::size_t creates = 0;
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json&) -> QCoro::Task<Json> {
    ++creates;
    co_return Json();
  };
  std::vector<RuleEntry> five;
  for (int i = 0; i < 5; ++i) five.push_back(entry("domain:n" + std::to_string(i) + ".example"));
  // Capturing starts before the import, since the plan is logged while the import's upload runs.
  test::LogCapture log;
  const auto imported = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, five, "none kept"));
  EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
  const std::string draft = store_->pendingCreates("ap")->at(0).localId;
  EXPECT_EQ(store_->draftSyncState(draft), std::optional(LocalRuleDraftSyncState::cloudUnsupported));
  EXPECT_EQ(store_->pendingCreates("ap")->at(0).entries.size(), 5u);
  EXPECT_EQ(creates, 0u);
  EXPECT_EQ(log.count("(rejected=5 folded=0) draft=" + draft), 1u);
}

// A record the panel hands back under an id already listed replaces it, at the end of the list.
TEST_F(EntriesFixture, AnAddedRecordOfAListedIdReplacesItAtTheEnd) {
  // s1 stands in the middle on purpose. Replaced in place it would stay second, and merely
  // appended it would appear twice; the expected order rules out both.
  handlers_["user.list_rule_subscriptions"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"subscriptions", {{{"id", "s0"}, {"name", "zero"}}, {{"id", "s1"}, {"name", "old"}},
                                      {{"id", "s2"}, {"name", "two"}}}}};
  };
  // The constructor's store has already fetched the one-entry list, so a new store is opened to
  // take up this one.
  open();
  handlers_["user.add_rule_subscription"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"id", "s1"}, {"name", "new"}, {"url", "https://rules.example/a.txt"}};
  };
  test::waitFor(store_->addSubscription(RuleSubscriptionAction::direct, "new", "", "https://rules.example/a.txt"));
  std::vector<std::string> listed;
  for (const RuleSubscription& r : *store_->subscriptions("ap")) listed.push_back(r.id + ":" + r.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"s0:zero", "s2:two", "s1:new"}));
}

// Only a panel that does not know the action makes a draft local-only; any other failure leaves it
// syncing, to be tried again.
TEST_F(EntriesFixture, ADraftIsCloudUnsupportedOnlyWhenThePanelLacksTheAction) {
  // The Chinese text counts wherever it stands in the message, and so does the code when written
  // "(1004)". The same number without brackets does not, so an unrelated error that happens to
  // contain 1004 cannot turn a draft local-only.
  const struct {
    const char* failure;
    LocalRuleDraftSyncState state;
  } rows[] = {
      {"服务端：未知的 Action", LocalRuleDraftSyncState::cloudUnsupported},
      {"upstream answered (1004)", LocalRuleDraftSyncState::cloudUnsupported},
      {"SocketException: connection reset by peer", LocalRuleDraftSyncState::syncing},
      {"error 1004 without brackets", LocalRuleDraftSyncState::syncing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure);
    handlers_["user.create_rule_subscription_from_entries"] = [&](const Json&) -> QCoro::Task<Json> {
      throw StateError(row.failure);
      co_return Json();
    };
    const auto imported = test::waitFor(store_->importRuleFile(
        RuleSubscriptionAction::proxy, {entry("domain:a.example", RuleEntryAction::direct)}, "file"));
    EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
    const std::string localId = store_->pendingCreates("ap")->back().localId;
    EXPECT_EQ(store_->draftSyncState(localId), std::optional(row.state));
    clock_.advance(std::chrono::milliseconds(1));
  }
}

// One subscription's queue goes up in queue order, one request at a time, and stops at the first
// refusal; another subscription's edits in the same queue are neither sent nor removed.
TEST_F(EntriesFixture, TheDrainSendsOneSubscriptionsQueueInOrderAndStopsAtARefusal) {
  handlers_["user.list_rule_subscriptions"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"subscriptions", {{{"id", "s1"}, {"source", "user_managed"}, {"sha256", kDigest}},
                                      {{"id", "s2"}, {"source", "user_managed"}, {"sha256", kDigest}}}}};
  };
  // Written before open(), so the new store loads it as a queue left by an earlier run. x1 sits
  // between o2 and o3 to show that a drain of s1 passes over it without disturbing its place.
  prefs_.setString("rule_sub_pending_v1__ap", R"([
      {"operation_id": "o1", "subscription_id": "s1", "add": [{"host": "domain:one.example", "action": "block"}]},
      {"operation_id": "o2", "subscription_id": "s1", "add": [{"host": "domain:two.example", "action": "block"}]},
      {"operation_id": "x1", "subscription_id": "s2", "add": [{"host": "domain:other.example", "action": "block"}]},
      {"operation_id": "o3", "subscription_id": "s1", "add": [{"host": "domain:three.example", "action": "block"}]}])");
  open();
  std::vector<std::string> sends;
  std::set<std::string> refused{"o2"};
  Completer<void> firstHeld;
  // Records each id before deciding, so refused sends are counted too. Only the first send is held
  // back, which keeps the drain running long enough to schedule it a second time.
  handlers_["user.update_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    sends.push_back(params["operation_id"]);
    if (sends.size() == 1) {
      const SharedTask<void> held = firstHeld.future();
      co_await held;
    }
    if (refused.contains(params["operation_id"].get<std::string>())) throw StateError("panel down");
    co_return Json{{"subscription", {{"id", params["id"]}, {"source", "user_managed"}, {"sha256", kDigest}}}};
  };
  // Both waits are set up before the drain starts, so the outcomes are awaited before the
  // operations can finish.
  const SharedTask<RuleSubscriptionOperationOutcome> first = store_->waitForOperation("o1");
  const SharedTask<RuleSubscriptionOperationOutcome> second = store_->waitForOperation("o2");
  const RuleSubscriptionScope scope = store_->currentScope();

  store_->scheduleMutationDrain(scope, "s1");
  ASSERT_TRUE(test::waitUntil([&] { return sends.size() == 1; }));
  store_->scheduleMutationDrain(scope, "s1");  // joins the drain that runs
  EXPECT_EQ(store_->mutationDrainsRunning(), 1u);
  firstHeld.complete();
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  // o1 is accepted and leaves the queue, then o2 is refused. o3 is not tried, because sending it
  // past o2 would apply the edits out of order.
  EXPECT_EQ(sends, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(queuedIds(), (std::vector<std::string>{"o2", "x1", "o3"}));
  EXPECT_TRUE(test::waitFor(first.get()).subscription.has_value());
  // A refusal ends the wait with an empty outcome, yet o2 itself stays queued. The outcome reports
  // this attempt, not the final fate of the edit.
  EXPECT_FALSE(test::waitFor(second.get()).subscription.has_value());

  store_->scheduleMutationDrain(scope, "s3");  // nothing queued: over without a request
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  EXPECT_EQ(sends.size(), 2u);

  refused.clear();
  store_->scheduleMutationDrain(scope, "s1");
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0 && store_->writesPending() == 0; });
  // The second drain starts again at o2 under its old id and then goes on to o3. o1 was delivered
  // and is not repeated.
  EXPECT_EQ(sends, (std::vector<std::string>{"o1", "o2", "o2", "o3"}));
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"x1"});
  // The saved queue is checked only after writesPending reaches zero, as memory changes ahead of
  // the preferences. The key remains because x1 still needs it.
  EXPECT_EQ(Json::parse(prefs_.getString("rule_sub_pending_v1__ap").value_or("[]")).size(), 1u);
}

// Each change is its own operation, even when two carry the same change at one clock reading: a
// block, an unblock and the same block again all reach the panel, in order.
TEST_F(EntriesFixture, EqualChangesAtOneInstantAreSeparateOperations) {
  handlers_["user.list_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    co_return Json{{"entries", Json::array()}};
  };
  std::vector<Json> sends;
  bool panelUp = false;
  // Throws before recording while the panel is down, so sends holds accepted requests only, and
  // the three failed attempts do not blur the count.
  handlers_["user.update_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    if (!panelUp) throw StateError("panel down");
    sends.push_back(params);
    co_return Json{{"subscription", {{"id", "s1"}, {"source", "user_managed"}, {"sha256", kDigest}}}};
  };
  // The clock is not advanced between these three edits. The first and third are equal in content
  // as well, so an id made from content and time alone would be the same for both.
  test::waitFor(store_->updateEntries("s1", {entry("domain:x.example")}));
  test::waitFor(store_->updateEntries("s1", {}, {}, {"domain:x.example"}));
  test::waitFor(store_->updateEntries("s1", {entry("domain:x.example")}));
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  const std::vector<std::string> queued = queuedIds();
  ASSERT_EQ(queued.size(), 3u);
  // Putting the ids into a set would fold equal ones together; three remain, so the block set
  // again after the unblock is not mistaken for a repeat of the first.
  EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()).size(), 3u);

  panelUp = true;
  store_->scheduleMutationDrain(store_->currentScope(), "s1");
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_TRUE(sends[0].contains("add"));
  EXPECT_TRUE(sends[1].contains("remove"));
  EXPECT_TRUE(sends[2].contains("add"));
  EXPECT_TRUE(queuedIds().empty());

  // The same file imported twice at that instant is two drafts, each uploaded under its own name.
  handlers_["user.create_rule_subscription_from_entries"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("offline");
    co_return Json();
  };
  // The inner wait gives the import's result and the outer one its upload outcome. The result is a
  // temporary that lives to the end of the statement, so cloudSync stays valid while it is
  // awaited.
  for (int i = 0; i < 2; ++i)
    test::waitFor(test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, {entry("domain:f.example")}, "f"))
                      .cloudSync.get());
  const auto* creates = store_->pendingCreates("ap");
  ASSERT_TRUE(creates && creates->size() == 2u);
  EXPECT_NE(creates->at(0).operationId, creates->at(1).operationId);
  EXPECT_NE(creates->at(0).localId, creates->at(1).localId);
}

// An editable subscription rebuilt from its pages holds at most 200,000 entries.
TEST_F(EntriesFixture, TheRebuildTakesAtMost200000Entries) {
  // Builds one page of consecutively numbered hosts. The second page starts where the first stops,
  // so no host repeats and each entry counts. A null next leaves the cursor out, which marks the
  // last page.
  const auto pageOf = [](int from, int count, const char* next) {
    Json entries = Json::array();
    for (int i = from; i < from + count; ++i)
      entries.push_back({{"host", "domain:h" + std::to_string(i) + ".example"}, {"action", "block"}});
    Json page{{"entries", std::move(entries)}};
    if (next) page["next_cursor"] = next;
    return page;
  };
  const Json first = pageOf(0, 100000, "p2");
  // The first page always brings 100,000 entries. With 100,000 more the sum is exactly 200,000 and
  // is accepted; with 100,001 it is 200,001, one over, and refused.
  for (const int second : {100000, 100001}) {
    SCOPED_TRACE(second);
    // Drops the state of the previous round and lists s1 again, so that the snapshot is built from
    // this round's pages.
    store_->clearAccountState();
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
    const Json last = pageOf(100000, second, nullptr);
    handlers_["user.list_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
      co_return params.contains("cursor") ? last : first;
    };
    test::LogCapture log;
    const auto snapshot = test::waitFor(store_->editableSnapshot(store_->currentScope(), "s1"));
    if (second == 100000) {
      ASSERT_TRUE(snapshot.has_value());
      EXPECT_EQ(snapshot->rules.blockDomains.size(), 200000u);
    } else {
      // Over the limit there is no snapshot at all. A list cut off at 200,000 would look complete
      // while rules were missing from it.
      EXPECT_FALSE(snapshot.has_value());
      EXPECT_EQ(log.count("Editable rule subscription exceeds the 200,000 entry limit"), 1u);
    }
  }
}

// The store against the test panel's rule module, through the real request path.
class PanelEntriesTest : public test::RuleStorePanelFixture {
 protected:
  // The runner is set before open(), and the materializer is handed over afterwards, when there is
  // a store to take it.
  PanelEntriesTest() {
    runner = &recording;
    open();
    store->setMaterializer(&blobs);
  }

  // A user-managed subscription of these entries, listed in the store; its id.
  std::string mine(Json entries = Json::array()) {
    // The record is made on the panel first and then fetched, because the store can edit only a
    // subscription it has listed. The entries may be objects or plain host strings.
    const std::string id = seed({{"name", "Mine"}, {"default_action", "DIRECT"}, {"entries", std::move(entries)}});
    test::waitFor(store->fetchMetadata(store->currentScope()));
    return id;
  }
  // What the panel itself holds, apart from the store's view. Comparing the two shows whether an
  // edit is merely queued or has been delivered.
  Json panelEntries(std::size_t at = 0) const { return panelRecords()[at]["entries"]; }
  std::vector<std::string> queuedIds() const {
    std::vector<std::string> out;
    if (const auto* queued = store->pendingMutations(airport))
      for (const auto& o : *queued) out.push_back(o.operationId);
    return out;
  }
  std::string pendingKey() const { return "rule_sub_pending_v1__" + airport; }
  // The largest parameter document of `action` the panel received.
  std::size_t largestSent(const std::string& action) const {
    // Measures the compact JSON text in bytes. It is 0 when the action was never sent, so a test
    // of the upper bound also has to check that requests were made.
    std::size_t largest = 0;
    for (const Json& p : sent(action)) largest = std::max(largest, p.dump().size());
    return largest;
  }
  static constexpr const char* kUpdate = "user.update_rule_entries";

  RecordingRunner recording;
  NoBlobs blobs;
};

TEST_F(PanelEntriesTest, AnEditIsInForceAtOnceAndReachesThePanelOnce) {
  const std::string id = mine({{{"host", "domain:a.example"}, {"action", "direct"}},
                               {{"host", "domain:b.example"}, {"action", "block"}}});
  // The first send is refused: the edit waits in the queue, in force locally and on every page.
  refuse(kUpdate, 5000);
  // One edit carries all three kinds of change: c.example is added, b.example goes from block to
  // proxy, and a.example is removed.
  const RuleEntryUpdateResult result = test::waitFor(store->updateEntries(
      id, {entry("domain:c.example")}, {entry("domain:b.example", RuleEntryAction::proxy)}, {"domain:a.example"}));
  // The count is 2 although three hosts are named, so it must not be read as the number of changes
  // in the edit.
  EXPECT_EQ(result.queuedCount, 2u);
  EXPECT_FALSE(test::waitFor(result.cloudSync.get()).subscription.has_value());
  const MaterializedRuleSubscription* local = store->materialized(id);
  ASSERT_NE(local, nullptr);
  // Only c.example blocks now. b.example left this list when its action became proxy, which shows
  // that local rules take a change as a move and not as an extra rule.
  EXPECT_THAT(local->rules.blockDomains.texts(), ElementsAre("domain:c.example"));
  // The panel still answers with a.example and b.example as they were. The queued edit drops the
  // first, alters the second in place and adds c.example behind it.
  EXPECT_THAT(hosts(test::waitFor(store->listEntriesPage(id)).entries),
              ElementsAre("domain:b.example=proxy", "domain:c.example=block"));
  EXPECT_EQ(panelEntries().size(), 2u);

  // The next drain delivers it; a resend of the same operation changes nothing more.
  store->scheduleMutationDrain(store->currentScope(), id);
  test::waitUntil([&] { return store->mutationDrainsRunning() == 0; });
  EXPECT_EQ(panelEntries(), Json::parse(R"([{"host": "domain:b.example", "action": "proxy"},
                                             {"host": "domain:c.example", "action": "block"}])"));
  // One refused send and one accepted send, both with the same operation id, which lets the panel
  // tell a retry from a new edit.
  const auto sends = sent(kUpdate);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["operation_id"], sends[1]["operation_id"]);
  EXPECT_EQ(store->pendingMutations(panel.airportId())->size(), 0u);
  const RuleEntryPage page = test::waitFor(store->listEntriesPage(id));
  EXPECT_EQ(page.total, 2);
  EXPECT_THAT(hosts(page.entries), ElementsAre("domain:b.example=proxy", "domain:c.example=block"));
}

TEST_F(PanelEntriesTest, EditsDrainInOrderAndStopAtTheFirstFailure) {
  const std::string id = mine(Json::array({"domain:a.example"}));
  refuse(kUpdate, 5000, 1, "panel down");
  // Hold the drain behind a running metadata operation, so three edits queue first.
  Completer<void> gate;
  const RuleSubscriptionScope scope = store->currentScope();
  // Holds the scope's metadata turn until gate completes, and the edits below have to wait for
  // that turn.
  auto blocker = store->runMetadataExclusive<void>(scope, [&]() -> QCoro::Task<void> {
    const SharedTask<void> open = gate.future();
    co_await open;
  });
  std::vector<SharedTask<RuleSubscriptionOperationOutcome>> outcomes;
  // The tasks are kept without being awaited, so that all three edits are under way before the
  // gate opens. Awaiting the first one here would never return.
  std::vector<QCoro::Task<RuleEntryUpdateResult>> edits;
  for (const char* host : {"domain:one.example", "domain:two.example", "domain:three.example"})
    edits.push_back(store->updateEntries(id, {entry(host)}));
  // Order matters from here on: open the gate, let the blocker finish, then collect the edits in
  // the order they were made.
  gate.complete();
  test::waitFor(std::move(blocker));
  for (auto& edit : edits) outcomes.push_back(test::waitFor(std::move(edit)).cloudSync);
  test::waitUntil([&] { return store->mutationDrainsRunning() == 0; });

  ASSERT_EQ(sent(kUpdate).size(), 1u);  // the others wait behind the refused first
  for (const auto& outcome : outcomes) EXPECT_FALSE(test::waitFor(outcome.get()).subscription.has_value());
  EXPECT_EQ(queuedIds().size(), 3u);
  EXPECT_TRUE(prefs->getString(pendingKey()).has_value());
  EXPECT_EQ(panelEntries().size(), 1u);

  // The next trigger sends them all, in order, and the key goes with the last.
  store->scheduleMutationDrain(scope, id);
  test::waitUntil([&] { return store->mutationDrainsRunning() == 0; });
  const std::vector<Json> sends = sent(kUpdate);
  // Four requests in all: the refused one from the first drain and three from the second. sends[1]
  // repeats sends[0], so the new run is checked from index 1.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[1]["add"][0]["host"], "domain:one.example");
  EXPECT_EQ(sends[2]["add"][0]["host"], "domain:two.example");
  EXPECT_EQ(sends[3]["add"][0]["host"], "domain:three.example");
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_FALSE(prefs->getString(pendingKey()).has_value());
  EXPECT_EQ(panelEntries().size(), 4u);
}

TEST_F(PanelEntriesTest, AnEditOverTheBodyBudgetGoesAsBatchesThatFit) {
  const std::string id = mine();
  std::vector<RuleEntry> many;
  // Each entry is up to 58 bytes of JSON plus a comma, which makes roughly 697,000 bytes for
  // 12,000 entries. That is more than twice 327,680, so at least three requests are needed.
  for (int i = 0; i < 12000; ++i) many.push_back(entry("domain:host-" + std::to_string(i) + ".example.test"));
  const RuleEntryUpdateResult result = test::waitFor(store->updateEntries(id, many));
  // Entries are counted over the whole edit, not per batch, and the single cloudSync answers for
  // the batches together: the panel is read right after it without a further wait.
  EXPECT_EQ(result.queuedCount, many.size());
  EXPECT_TRUE(test::waitFor(result.cloudSync.get()).subscription.has_value());
  EXPECT_GT(sent(kUpdate).size(), 1u);
  EXPECT_LE(largestSent(kUpdate), 327680u);
  EXPECT_EQ(panelEntries().size(), many.size());
}

TEST_F(PanelEntriesTest, AFileOverTheCreateBudgetSendsAPrefixAndTheRestOnce) {
  std::vector<RuleEntry> many;
  // About the same size as in the test above, but it arrives as a new file. The create takes what
  // fits into one request and the remainder goes as edits of the record it made.
  for (int i = 0; i < 12000; ++i) many.push_back(entry("domain:file-" + std::to_string(i) + ".example.test"));
  const auto imported = test::waitFor(store->importRuleFile(RuleSubscriptionAction::proxy, many, "big"));
  // The caller hears "not yet": the record is there, the rest still on its way.
  EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
  // The import's outcome comes before the remaining entries are delivered, so the test lets the
  // store come to rest before counting requests.
  settle();
  const std::vector<Json> creates = sent("user.create_rule_subscription_from_entries");
  ASSERT_EQ(creates.size(), 1u);
  const std::size_t created = creates[0]["entries"].size();
  std::size_t followed = 0;
  for (const Json& p : sent(kUpdate)) followed += p["add"].size();
  EXPECT_GT(created, 0u);
  EXPECT_LT(created, many.size());
  // The prefix and the edits add up to exactly 12,000, so the cut neither loses an entry nor sends
  // one twice. The panel's own count below confirms it.
  EXPECT_EQ(created + followed, many.size());
  EXPECT_LE(std::max(largestSent("user.create_rule_subscription_from_entries"), largestSent(kUpdate)), 327680u);
  EXPECT_TRUE(queuedIds().empty());
  ASSERT_EQ(panelRecords().size(), 1u);
  EXPECT_EQ(panelEntries().size(), many.size());
  const auto* list = store->subscriptions(airport);
  ASSERT_NE(list, nullptr);
  // Draft ids begin with "local-file-". None may be left in the list, or the file would be shown
  // twice, as draft and as panel record.
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& r) { return r.id.starts_with("local-file-"); }), 0);
}

TEST_F(PanelEntriesTest, WorkLeavesTheUiThreadFrom2000Items) {
  struct Row {
    std::size_t items;
    bool worker;
  };
  // The two sizes on either side of the limit: 1999 items are handled where they are, and 2000 go
  // to the runner.
  for (const Row row : {Row{1999, false}, Row{2000, true}}) {
    // Each edit goes to a subscription of its own, rebuilt from empty pages: it carries all the items.
    const std::string id = mine();
    // Forgets the names of the previous round, so a name found below belongs to this edit.
    recording.names.clear();
    std::vector<RuleEntry> add;
    for (std::size_t i = 0; i < row.items; ++i) add.push_back(entry("domain:h" + std::to_string(i) + ".example"));
    const RuleEntryUpdateResult result = test::waitFor(store->updateEntries(id, add));
    test::waitFor(result.cloudSync.get());
    const auto& names = recording.names;
    // Both steps must agree with the row: rebuilding the rules and splitting the edit into
    // batches. The runner here does its work inline, so this checks the decision to hand work over
    // and not real threads.
    for (const char* work : {"rule-entry-materialize", "rule-entry-batches"})
      EXPECT_EQ(std::find(names.begin(), names.end(), work) != names.end(), row.worker) << row.items << " " << work;
  }
}

TEST_F(PanelEntriesTest, ARegexpEntryIsStoredUndeliveredAndHoldsNoLaterEditBack) {
  const std::string id = mine({{{"host", "domain:a.example"}, {"action", "direct"}}});
  const RuleEntryUpdateResult regexp = test::waitFor(store->updateEntries(id, {entry("regexp:^ads\\.")}));
  // The outcome carries a subscription and the queue is empty, so storing counts as success even
  // though the entry cannot be delivered. Were it kept in the queue, later edits would wait behind
  // it, since a drain stops at the first failure.
  EXPECT_TRUE(test::waitFor(regexp.cloudSync.get()).subscription.has_value());
  EXPECT_TRUE(queuedIds().empty());
  const RuleEntryPage page = test::waitFor(store->listEntriesPage(id));
  EXPECT_THAT(hosts(page.entries), ElementsAre("domain:a.example=direct", "regexp:^ads\\.=block"));
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_TRUE(page.entries[0].deliverable());
  EXPECT_FALSE(page.entries[1].deliverable());
  // The number of undeliverable entries is read from the subscription's metadata, so the list is
  // fetched again after the edit.
  test::waitFor(store->fetchMetadata(store->currentScope()));
  const auto* list = store->subscriptions(airport);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().undeliverableEntries, 1);

  const RuleEntryUpdateResult later = test::waitFor(store->updateEntries(id, {entry("domain:later.example")}));
  EXPECT_TRUE(test::waitFor(later.cloudSync.get()).subscription.has_value());
  EXPECT_TRUE(queuedIds().empty());
  // The raw string leaves both backslashes to the JSON parser, which reads them as one. The host
  // is therefore the same text as the C++ literal "regexp:^ads\\." above.
  EXPECT_EQ(panelEntries(), Json::parse(R"([{"host": "domain:a.example", "action": "direct"},
                                             {"host": "regexp:^ads\\.", "action": "block"},
                                             {"host": "domain:later.example", "action": "block"}])"));
}

TEST_F(PanelEntriesTest, PagesShowEditsQueuedWhileTheyWereOnTheirWay) {
  const std::string id = mine({{{"host", "domain:a.example"}, {"action", "direct"}},
                               {{"host", "domain:b.example"}, {"action", "block"}}});
  refuse(kUpdate, 5000, 1, "panel down");  // the edit stays queued
  // The inner wait returns once the edit is queued, the outer one once its send has been refused.
  // From then on the change exists only in the queue.
  test::waitFor(test::waitFor(store->updateEntries(id, {}, {entry("domain:a.example", RuleEntryAction::proxy)})).cloudSync.get());
  EXPECT_THAT(hosts(test::waitFor(store->listEntriesPage(id)).entries),
              ElementsAre("domain:a.example=proxy", "domain:b.example=block"));
  // The panel still holds a.example as direct and counts it under this filter. The queued edit
  // makes it proxy, so the filter has to be applied again after the overlay, or a proxy entry
  // would appear in a list of direct ones.
  const RuleEntryPage direct = test::waitFor(store->listEntriesPage(id, std::nullopt, RuleEntryAction::direct));
  EXPECT_TRUE(direct.entries.empty());  // the queued change moved it out of the filter
  EXPECT_EQ(direct.total, 1);           // the panel's count, as it stands
}

}  // namespace
}  // namespace kq
