// Entry edits and entry pages: the page reader, the overlay of queued edits, the drain's order and
// stop at the first failure, the split of an edit over the body budget, the work that leaves the UI
// thread from 2000 items, the rebuild's guards; then the whole path against the test panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/rule_subscriptions/rule_entry_page.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;

const std::string kDigest(64, 'b');

RuleEntry entry(const std::string& host, RuleEntryAction action = RuleEntryAction::block) { return {host, action}; }

std::vector<std::string> hosts(const std::vector<RuleEntry>& entries) {
  std::vector<std::string> out;
  for (const RuleEntry& e : entries) out.push_back(e.host() + "=" + std::string(enumWire(e.action())));
  return out;
}

RuleSubscriptionMutationOp op(std::string id, std::vector<RuleEntry> add, std::vector<std::string> remove = {},
                              std::vector<RuleEntry> update = {}) {
  return {std::move(id), "s1", std::move(add), std::move(remove), std::move(update), 1};
}

TEST(RuleEntryPageTest, ReadsCursorsAndTotals) {
  const RuleEntryPage page = RuleEntryPage::fromJson(
      Json::parse(R"({"entries": [{"host": "a.example", "action": "direct"}], "next_cursor": "  c2 ", "total": 7})"));
  EXPECT_EQ(page.nextCursor, "c2");
  EXPECT_EQ(page.total, 7);
  const RuleEntryPage last = RuleEntryPage::fromJson(
      Json::parse(R"({"entries": [{"host": "a", "action": "direct"}, {"host": "b", "action": "proxy"}], "next_cursor": "  "})"));
  EXPECT_EQ(last.nextCursor, std::nullopt);
  EXPECT_EQ(last.total, 2);  // no total: the page's own count
  EXPECT_EQ(RuleEntryPage::fromJson(Json::parse(R"({"total_entries": 9, "total": 3})")).total, 9);
  try {
    RuleEntryPage::fromJson(Json::parse(R"({"next_cursor": 123})"));
    ADD_FAILURE() << "a numeric cursor was read";
  } catch (const FormatException& e) {
    EXPECT_STREQ(e.what(), "FormatException: Unknown rule entry page next_cursor: 123");
  }
}

TEST(RuleEntryPageTest, QueuedEditsOverlayEachPageInPlace) {
  const std::vector<RuleEntry> page = {entry("a.example", RuleEntryAction::direct), entry("b.example"),
                                       entry("c.example", RuleEntryAction::proxy)};
  const std::vector<RuleSubscriptionMutationOp> queued = {
      op("o1", {entry("new.example")}, {"B.EXAMPLE"}),
      op("o2", {}, {}, {entry("c.example", RuleEntryAction::direct), entry("elsewhere.example")}),
  };
  struct Row {
    bool firstPage;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {true, {"a.example=direct", "c.example=direct", "new.example=block", "elsewhere.example=block"}},
      {false, {"a.example=direct", "c.example=direct"}},
  };
  for (const Row& row : rows) EXPECT_EQ(hosts(overlayRuleMutations(queued, page, row.firstPage)), row.shown);
}

// Records where each piece of work ran; work is run here, so nothing needs a thread.
class RecordingRunner final : public RuleWorkRunner {
 public:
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
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope, RuleSubscription) override {
    throw StateError("no blob here");
    co_return RoutingRuleLists{};
  }
};

class EntriesFixture : public testing::Test {
 protected:
  using Handler = std::function<QCoro::Task<Json>(const Json& params)>;

  EntriesFixture() : prefs_(dir_.file("prefs.json")) {
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    deps.runner = &runner_;
    deps.materializer = &blobs_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      calls_.push_back({action, params});
      const auto handler = handlers_.find(action);
      if (handler == handlers_.end()) throw StateError("未知的 Action (1004)");
      co_return co_await handler->second(params);
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
    handlers_["user.list_rule_subscriptions"] = [](const Json&) -> QCoro::Task<Json> {
      co_return Json{{"subscriptions",
                      {{{"id", "s1"}, {"source", "user_managed"}, {"editable", true}, {"sha256", kDigest}}}}};
    };
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
  }
  ~EntriesFixture() override { test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; }); }

  // The panel's pages of s1: `pages` entries each, cursors "c1", "c2", ...
  void pagesOf(std::vector<RuleEntry> all, std::size_t pageSize) {
    handlers_["user.list_rule_entries"] = [all, pageSize](const Json& params) -> QCoro::Task<Json> {
      const std::size_t start = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>().substr(1)) : 0;
      Json page{{"entries", Json::array()}, {"total_entries", all.size()}};
      for (std::size_t i = start; i < std::min(all.size(), start + pageSize); ++i) page["entries"].push_back(all[i].toJson());
      page["next_cursor"] = start + pageSize < all.size() ? Json("c" + std::to_string(start + pageSize)) : Json();
      co_return page;
    };
  }
  void acceptEdits(std::function<void(const Json&)> check = {}) {
    handlers_["user.update_rule_entries"] = [this, check](const Json& params) -> QCoro::Task<Json> {
      if (check) check(params);
      ++sent_;
      co_return Json{{"subscription", {{"id", params["id"]}, {"sha256", std::string(64, 'c')}, {"entry_count", sent_}}}};
    };
  }
  std::vector<std::string> queuedIds() const {
    std::vector<std::string> out;
    if (const auto* queued = store_->pendingMutations("ap"))
      for (const auto& o : *queued) out.push_back(o.operationId);
    return out;
  }
  std::size_t callsOf(const std::string& action) const {
    return std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == action; });
  }

  test::TempDir dir_;
  PreferencesStore prefs_;
  test::FakeClock clock_;
  RecordingRunner runner_;
  NoBlobs blobs_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::map<std::string, Handler> handlers_;
  int sent_ = 0;
  std::unique_ptr<RuleSubscriptions> store_;
};

TEST_F(EntriesFixture, EditsDrainInOrderAndStopAtTheFirstFailure) {
  pagesOf({entry("a.example")}, 500);
  bool failSecond = true;
  std::vector<Json> sent;
  handlers_["user.update_rule_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    sent.push_back(params);
    if (sent.size() == 2 && failSecond) throw StateError("panel down");
    co_return Json{{"subscription", {{"id", "s1"}, {"sha256", std::string(64, 'c')}}}};
  };
  // Hold the drain behind a running metadata operation, so three edits queue first.
  Completer<void> gate;
  const RuleSubscriptionScope scope = store_->currentScope();
  auto blocker = store_->runMetadataExclusive<void>(scope, [&]() -> QCoro::Task<void> {
    const SharedTask<void> open = gate.future();
    co_await open;
  });
  std::vector<SharedTask<RuleSubscriptionOperationOutcome>> outcomes;
  std::vector<QCoro::Task<RuleEntryUpdateResult>> edits;
  for (const char* host : {"one.example", "two.example", "three.example"})
    edits.push_back(store_->updateEntries("s1", {entry(host)}));
  gate.complete();
  test::waitFor(std::move(blocker));
  for (auto& edit : edits) outcomes.push_back(test::waitFor(std::move(edit)).cloudSync);
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });

  ASSERT_EQ(sent.size(), 2u);  // the third waits behind the failed second
  EXPECT_EQ(sent[0]["add"][0]["host"], "one.example");
  EXPECT_TRUE(test::waitFor(outcomes[0].get()).subscription.has_value());
  EXPECT_FALSE(test::waitFor(outcomes[1].get()).subscription.has_value());
  EXPECT_FALSE(test::waitFor(outcomes[2].get()).subscription.has_value());
  EXPECT_EQ(queuedIds().size(), 2u);
  EXPECT_TRUE(prefs_.getString("rule_sub_pending_v1__ap").has_value());

  // The next trigger sends the rest, in order, and the key goes with the last.
  failSecond = false;
  store_->scheduleMutationDrain(scope, "s1");
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0; });
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["add"][0]["host"], "two.example");
  EXPECT_EQ(sent[3]["add"][0]["host"], "three.example");
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_FALSE(prefs_.getString("rule_sub_pending_v1__ap").has_value());
}

TEST_F(EntriesFixture, AnEditOverTheBodyBudgetGoesAsBatchesThatFit) {
  pagesOf({}, 500);
  std::size_t largest = 0;
  std::size_t added = 0;
  acceptEdits([&](const Json& params) {
    largest = std::max(largest, params.dump().size());
    added += params.value("add", Json::array()).size();
  });
  std::vector<RuleEntry> many;
  for (int i = 0; i < 12000; ++i) many.push_back(entry("domain:host-" + std::to_string(i) + ".example.test"));
  const RuleEntryUpdateResult result = test::waitFor(store_->updateEntries("s1", many));
  EXPECT_EQ(result.queuedCount, many.size());
  EXPECT_TRUE(test::waitFor(result.cloudSync.get()).subscription.has_value());
  EXPECT_GT(callsOf("user.update_rule_entries"), 1u);
  EXPECT_LE(largest, 327680u);
  EXPECT_EQ(added, many.size());
}

TEST_F(EntriesFixture, AFileOverTheCreateBudgetSendsAPrefixAndTheRestOnce) {
  std::size_t created = 0;
  std::size_t largest = 0;
  handlers_["user.create_rule_subscription_from_entries"] = [&](const Json& params) -> QCoro::Task<Json> {
    created = params["entries"].size();
    largest = std::max(largest, params.dump().size());
    co_return Json{{"subscription", {{"id", "sub-9"}, {"source", "user_managed"}, {"sha256", kDigest},
                                     {"rlrb_url", "https://panel.test/r.rlrb"}, {"entry_count", created}}}};
  };
  std::size_t followed = 0;
  acceptEdits([&](const Json& params) {
    largest = std::max(largest, params.dump().size());
    followed += params["add"].size();
  });
  std::vector<RuleEntry> many;
  for (int i = 0; i < 12000; ++i) many.push_back(entry("domain:file-" + std::to_string(i) + ".example.test"));
  const auto imported = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, many, "big"));
  // The caller hears "not yet": the record is there, the rest still on its way.
  EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0 && store_->drainsRunning() == 0; });
  EXPECT_GT(created, 0u);
  EXPECT_LT(created, many.size());
  EXPECT_EQ(created + followed, many.size());
  EXPECT_LE(largest, 327680u);
  EXPECT_TRUE(queuedIds().empty());
  const auto* list = store_->subscriptions("ap");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& r) { return r.id.starts_with("local-file-"); }), 0);
}

TEST_F(EntriesFixture, GeoSiteEntriesThePanelRefusedFollowTheCreateAsOneQueuedUpgrade) {
  std::string operationId;
  handlers_["user.preview_rule_entries"] = [](const Json& params) -> QCoro::Task<Json> {
    EXPECT_EQ(params["entries"].size(), 2u);
    co_return Json::parse(R"({"entry_count": 2, "accepted_count": 1, "reject": [{"indexes": [1], "code": 4212}]})");
  };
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
  EXPECT_FALSE(test::waitFor(imported.cloudSync.get()).subscription.has_value());
  test::waitUntil([&] { return store_->mutationDrainsRunning() == 0 && store_->drainsRunning() == 0; });
  EXPECT_EQ(queuedIds(), std::vector<std::string>{sha256Hex("geosite-draft-upgrade-v1:" + operationId)});
  EXPECT_TRUE(prefs_.getString("rule_sub_pending_v1__ap").has_value());
}

TEST_F(EntriesFixture, WorkLeavesTheUiThreadFrom2000Items) {
  struct Row {
    std::size_t items;
    bool worker;
  };
  for (const Row row : {Row{1999, false}, Row{2000, true}}) {
    // Each edit starts over an empty rebuild (the panel's copy has a new digest); it carries all the items.
    pagesOf({}, 500);
    acceptEdits();
    runner_.names.clear();
    std::vector<RuleEntry> add;
    for (std::size_t i = 0; i < row.items; ++i) add.push_back(entry("h" + std::to_string(i) + ".example"));
    const RuleEntryUpdateResult result = test::waitFor(store_->updateEntries("s1", add));
    test::waitFor(result.cloudSync.get());
    const bool inWorker = std::find(runner_.names.begin(), runner_.names.end(), "rule-entry-materialize") != runner_.names.end();
    EXPECT_EQ(inWorker, row.worker) << row.items;
  }
}

TEST_F(EntriesFixture, TheRebuildRefusesPanelsThatPageWithoutEnd) {
  struct Row {
    std::vector<Json> pages;
    std::string log;
  };
  const Json a = Json{{"entries", {{{"host", "a.example"}, {"action", "block"}}}}, {"next_cursor", "a"}};
  const Json b = Json{{"entries", {{{"host", "b.example"}, {"action", "block"}}}}, {"next_cursor", "b"}};
  const Json emptyWithCursor = Json{{"entries", Json::array()}, {"next_cursor", "z"}};
  const Row rows[] = {
      {{a, b, a}, "Rule entry pagination repeated cursor: a"},
      {{emptyWithCursor}, "Rule entry pagination returned an empty page with cursor: z"},
  };
  for (const Row& row : rows) {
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
    const auto* list = store_->subscriptions("ap");
    ASSERT_TRUE(list && !list->empty());
    ASSERT_TRUE(list->front().blobFailureText.has_value());
    EXPECT_THAT(*list->front().blobFailureText, testing::HasSubstr("规则内容校验或解析失败，本次未生效"));
    EXPECT_TRUE(queuedIds().empty());
  }
}

TEST_F(EntriesFixture, PagesShowEditsQueuedWhileTheyWereOnTheirWay) {
  // The edit stays queued: the panel refuses it.
  handlers_["user.update_rule_entries"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("panel down");
    co_return Json();
  };
  pagesOf({entry("a.example", RuleEntryAction::direct), entry("b.example")}, 500);
  test::waitFor(test::waitFor(store_->updateEntries("s1", {}, {entry("a.example", RuleEntryAction::proxy)})).cloudSync.get());
  EXPECT_THAT(hosts(test::waitFor(store_->listEntriesPage("s1")).entries), ElementsAre("a.example=proxy", "b.example=block"));
  const RuleEntryPage blocked = test::waitFor(store_->listEntriesPage("s1", std::nullopt, RuleEntryAction::direct));
  EXPECT_TRUE(blocked.entries.empty());  // the queued change moved it out of the filter
  EXPECT_EQ(blocked.total, 2);           // the panel's count, as it stands
}

// The store against the test panel's rule module, through the real request path.
class PanelEntriesTest : public testing::Test {
 protected:
  PanelEntriesTest() {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    userId = client.signIn("rules@example.test", "secret-pass")["id"].get<int>();
    client.session.generation = 1;
    prefs.setString("rule_sub_account_owner_v1", std::to_string(userId));
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs;
    deps.clock = &clock;
    deps.materializer = &blobs;
    deps.currentAirportIdOrDefault = [this] { return panel.airportId(); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [this] { return std::optional<std::string>(std::to_string(userId)); };
    deps.query = [this](std::string action, Json params) { return client.actions.query(std::move(action), std::move(params)); };
    store = std::make_unique<RuleSubscriptions>(std::move(deps));
  }
  ~PanelEntriesTest() override { test::waitUntil([&] { return store->mutationDrainsRunning() == 0; }); }

  Json panelEntries() const {
    return panel.controlGet("/rules/subscriptions?user_id=" + std::to_string(userId))["subscriptions"][0]["entries"];
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "device-rules-01"};
  PreferencesStore prefs{dir.file("rules_prefs.json")};
  NoBlobs blobs;
  int userId = 0;
  std::unique_ptr<RuleSubscriptions> store;
};

TEST_F(PanelEntriesTest, AnEditIsInForceAtOnceAndReachesThePanelOnce) {
  const std::string id = panel.control("/rules/subscriptions",
                                       {{"user_id", userId},
                                        {"name", "Mine"},
                                        {"default_action", "DIRECT"},
                                        {"entries", {{{"host", "domain:a.example"}, {"action", "direct"}},
                                                     {{"host", "domain:b.example"}, {"action", "block"}}}}})["id"];
  test::waitFor(store->fetchMetadata(store->currentScope()));
  // The first send is refused: the edit waits in the queue, in force locally and on every page.
  panel.control("/faults", {{"kind", "inner"}, {"action", "user.update_rule_entries"}, {"code", 5000}});
  const RuleEntryUpdateResult result = test::waitFor(store->updateEntries(
      id, {entry("domain:c.example")}, {entry("domain:b.example", RuleEntryAction::proxy)}, {"domain:a.example"}));
  EXPECT_EQ(result.queuedCount, 2u);
  EXPECT_FALSE(test::waitFor(result.cloudSync.get()).subscription.has_value());
  const MaterializedRuleSubscription* local = store->materialized(id);
  ASSERT_NE(local, nullptr);
  EXPECT_THAT(local->rules.blockDomains.texts(), ElementsAre("domain:c.example"));
  EXPECT_THAT(hosts(test::waitFor(store->listEntriesPage(id)).entries),
              ElementsAre("domain:b.example=proxy", "domain:c.example=block"));
  EXPECT_EQ(panelEntries().size(), 2u);

  // The next drain delivers it; a resend of the same operation changes nothing more.
  store->scheduleMutationDrain(store->currentScope(), id);
  test::waitUntil([&] { return store->mutationDrainsRunning() == 0; });
  EXPECT_EQ(panelEntries(), Json::parse(R"([{"host": "domain:b.example", "action": "proxy"},
                                             {"host": "domain:c.example", "action": "block"}])"));
  const auto sends = test::entriesOfAction(panel, "user.update_rule_entries");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["request"]["p"]["operation_id"], sends[1]["request"]["p"]["operation_id"]);
  EXPECT_EQ(store->pendingMutations(panel.airportId())->size(), 0u);
  const RuleEntryPage page = test::waitFor(store->listEntriesPage(id));
  EXPECT_EQ(page.total, 2);
  EXPECT_THAT(hosts(page.entries), ElementsAre("domain:b.example=proxy", "domain:c.example=block"));
}

}  // namespace
}  // namespace kq
