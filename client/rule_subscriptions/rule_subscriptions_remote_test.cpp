// The store's panel operations against the local test panel's rule module: what is sent, what is
// stored, and what a scope change or a refusal leaves behind. Answers no panel gives (malformed
// ones, error kinds of other layers) are scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_store_panel.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;

TEST(RuleActionTest, MapsOnlyTheRuleCodes) {
  struct Row {
    std::function<void()> raise;
    std::optional<int> code;
    std::optional<std::string> details;
  };
  const Row rows[] = {
      {[] { throw EncryptedHttpException({.message = "x", .code = 4200}); }, std::nullopt, std::nullopt},
      {[] { throw EncryptedHttpException({.message = "x", .code = 4300}); }, std::nullopt, std::nullopt},
      {[] { throw EncryptedHttpException({.message = "x", .code = 4201, .reason = "account_source_changed"}); }, 4201,
       "account_source_changed"},
      {[] { throw EncryptedHttpException({.message = "x", .code = 4299}); }, 4299, std::nullopt},
      {[] { throw StateError("upstream said (4210) no"); }, 4210, std::nullopt},
      {[] { throw StateError("未知的 Action (1004)"); }, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    AuthApi::RuleQuery query = [&](std::string, Json) -> QCoro::Task<Json> {
      row.raise();
      co_return Json();
    };
    try {
      test::waitFor(AuthApi::ruleAction(query, "user.x", Json::object()));
      ADD_FAILURE() << "no failure";
    } catch (const RuleSubscriptionException& e) {
      EXPECT_EQ(std::optional<int>(e.code()), row.code);
      EXPECT_EQ(e.details(), row.details);
    } catch (const std::exception& e) {
      EXPECT_FALSE(row.code.has_value()) << e.what();
    }
  }
}

// Answers out of shape: the defaults stand in, a blank id is refused and nothing of it stored.
TEST(RuleStoreMalformedAnswersTest, KeepTheDefaultsAndRefuseABlankId) {
  test::TempDir dir;
  PreferencesStore prefs(dir.file("prefs.json"));
  prefs.setString("rule_sub_account_owner_v1", "u1");
  RuleSubscriptionsDeps deps;
  deps.preferences = &prefs;
  deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
  deps.loginGeneration = [] { return std::int64_t{1}; };
  deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
  deps.query = [](std::string action, Json) -> QCoro::Task<Json> {
    if (action == "user.list_rule_subscriptions") co_return Json::parse(R"({"subscriptions": "not a list"})");
    co_return Json::parse(R"({"id": " "})");
  };
  RuleSubscriptions store(std::move(deps));
  test::waitFor(store.fetchMetadata(store.currentScope()));
  const auto summary = store.quotaSummary("ap");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->entryQuota, 500000);
  EXPECT_EQ(summary->subscriptionQuota, 5);
  EXPECT_TRUE(store.isMetadataLoaded("ap"));
  test::waitUntil([&] { return store.writesPending() == 0; });
  const std::optional<std::string> stored = prefs.getString("rule_sub_metadata_v1__ap");
  struct Row {
    const char* name;
    std::function<QCoro::Task<RuleSubscription>()> start;
    std::string refusal;
  };
  const Row rows[] = {
      {"default group fork", [&] { return store.forkDefaultGroup("x"); }, "fork_default_rule_group returned empty id"},
      {"add", [&] { return store.addSubscription(RuleSubscriptionAction::direct, "n", "", "https://rules.example/a"); },
       "add_rule_subscription returned empty id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      test::waitFor(row.start());
      ADD_FAILURE() << "a blank id was taken";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), row.refusal);
    }
    test::waitUntil([&] { return store.writesPending() == 0; });
    ASSERT_NE(store.subscriptions("ap"), nullptr);
    EXPECT_TRUE(store.subscriptions("ap")->empty());
    EXPECT_EQ(prefs.getString("rule_sub_metadata_v1__ap"), stored);
  }
}

class RemotePanelTest : public test::RuleStorePanelFixture {
 protected:
  // An upstream rule source the panel reads; registering it again makes a new version.
  void registerSource(const std::string& url, int entries) {
    Json list = Json::array();
    for (int i = 0; i < entries; ++i) list.push_back("domain:r" + std::to_string(i) + ".example");
    panel.control("/rules/upstreams", {{"url", url}, {"entries", list}});
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    if (const auto* list = store->subscriptions(airport))
      for (const auto& r : *list) out.push_back(r.name + ":" + std::to_string(r.priority));
    return out;
  }
  std::string stored(const std::string& family) const {
    return prefs->getString(family + airport).value_or("");
  }
  static constexpr const char* kSource = "https://rules.example/list.txt";
};

TEST_F(RemotePanelTest, APreviewLeadsToOneAddAndEachAddIsStored) {
  registerSource(kSource, 7);
  test::waitFor(store->fetchMetadata(store->currentScope()));
  const Json preview = test::waitFor(store->previewSubscription(kSource));
  const std::string previewId = preview["preview_id"];
  const RuleSubscription added =
      test::waitFor(store->addSubscription(RuleSubscriptionAction::reject, "n", previewId, kSource));
  EXPECT_EQ(added.entryCount, 7);
  // A preview answers one add only; an add without one reads the source at once.
  try {
    test::waitFor(store->addSubscription(RuleSubscriptionAction::reject, "again", previewId, kSource));
    ADD_FAILURE() << "the preview was used twice";
  } catch (const RuleSubscriptionException& e) {
    EXPECT_EQ(e.code(), 4210);
  }
  test::waitFor(store->addSubscription(RuleSubscriptionAction::direct, "n2", "", kSource));

  const std::vector<Json> adds = sent("user.add_rule_subscription");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[0]["preview_id"], previewId);
  EXPECT_EQ(adds[0]["default_action"], "REJECT");
  EXPECT_EQ(adds[0]["accept_rlrb_versions"], Json::array({1, 2}));
  EXPECT_FALSE(adds[2].contains("preview_id"));
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(panelRecords().size(), 2u);
  ASSERT_TRUE(store->quotaSummary(airport).has_value());
  EXPECT_EQ(store->quotaSummary(airport)->enabledEntryCount, 14);
  EXPECT_EQ(Json::parse(stored("rule_sub_metadata_v1__")).size(), 2u);
}

// A subscription URL may carry a login or a token: no log line of a preview or an add repeats them.
TEST_F(RemotePanelTest, NoLogLineCarriesASourcesLoginOrQuery) {
  const std::string secretSource = "https://reader:pa55word@rules.example/list.txt?token=s3cret-t0ken";
  registerSource(secretSource, 2);
  test::LogCapture log;
  const Json preview = test::waitFor(store->previewSubscription(secretSource));
  test::waitFor(store->addSubscription(RuleSubscriptionAction::direct, "n", preview["preview_id"], secretSource));
  refuse("user.add_rule_subscription", 4210, 1, "bad source");
  EXPECT_ANY_THROW(test::waitFor(store->addSubscription(RuleSubscriptionAction::direct, "n", "", secretSource)));
  EXPECT_FALSE(log.lines().empty());
  for (const char* secret : {"pa55word", "s3cret-t0ken"}) EXPECT_EQ(log.count(secret), 0u) << secret;
}

TEST_F(RemotePanelTest, AnAirportSwitchWhileTheAddIsOnItsWayStoresNothing) {
  registerSource(kSource, 2);
  test::waitFor(store->fetchMetadata(store->currentScope()));
  const std::string metadata = stored("rule_sub_metadata_v1__");
  hold("user.add_rule_subscription");
  QCoro::Task<RuleSubscription> adding = store->addSubscription(RuleSubscriptionAction::direct, "n", "", kSource);
  test::waitUntil([&] { return held(1); });
  const std::string before = airport;
  airport = "other";
  release();
  EXPECT_THROW(test::waitFor(std::move(adding)), RuleSubscriptionScopeSupersededException);
  EXPECT_EQ(panelRecords().size(), 1u);  // the panel took it; this client keeps nothing of it
  EXPECT_TRUE(ids().empty());
  airport = before;
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(stored("rule_sub_metadata_v1__"), metadata);
}

TEST_F(RemotePanelTest, DraftsAndBlankIdsAreRemovedLocallyAndRecordsOnThePanel) {
  const std::string id = seed({{"name", "Mine"}, {"entries", Json::array({"domain:a.example"})}});
  prefs->setString("rule_sub_create_pending_v1__" + airport,
                  R"([{"operation_id": "op1", "local_id": "local-file-1", "name": "n",
                       "entries": [{"host": "a.lan", "action": "direct"}]}])");
  prefs->setString("rule_sub_metadata_v1__" + airport, Json::array({{{"id", id}}, {{"id", " "}}}).dump());
  test::waitFor(store->ensureLoaded());
  const SharedTask<RuleSubscriptionOperationOutcome> waiting = store->waitForOperation("op1");
  test::waitFor(store->removeSubscription("local-file-1"));
  test::waitFor(store->removeSubscription("  "));
  EXPECT_TRUE(sent("user.remove_rule_subscription").empty());
  ASSERT_TRUE(waiting.isDone());
  EXPECT_FALSE(test::waitFor(waiting.get()).subscription.has_value());
  EXPECT_FALSE(prefs->getString("rule_sub_create_pending_v1__" + airport).has_value());
  EXPECT_THAT(ids(), ElementsAre(id));

  test::waitFor(store->removeSubscription(id));
  EXPECT_EQ(sent("user.remove_rule_subscription").size(), 1u);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(panelRecords().empty());
}

TEST_F(RemotePanelTest, AnUpstreamRefreshTellsWhatChangedAndDefaultGroupsFork) {
  const std::string other = "https://rules.example/other.txt";
  registerSource(kSource, 2);
  registerSource(other, 3);
  const RuleSubscription changed = test::waitFor(store->addSubscription(RuleSubscriptionAction::direct, "a", "", kSource));
  const RuleSubscription same = test::waitFor(store->addSubscription(RuleSubscriptionAction::direct, "b", "", other));
  registerSource(kSource, 4);
  panel.control("/rules/quota", {{"user_id", userId}, {"subscriptions", 9}});

  const auto [list, updated] = test::waitFor(store->refreshUpstream({}));
  EXPECT_EQ(sent("user.refresh_rule_subscriptions").at(0)["ids"], Json::array());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(updated.at(changed.id), true);
  EXPECT_EQ(updated.at(same.id), false);
  EXPECT_EQ(store->findById(changed.id)->entryCount, 4);
  EXPECT_EQ(store->defaultGroups(airport)->size(), 4u);
  EXPECT_EQ(store->quotaSummary(airport)->subscriptionQuota, 9);

  const RuleSubscription copy = test::waitFor(store->forkDefaultGroup("default:airport_direct"));
  EXPECT_EQ(sent("user.fork_default_rule_group").at(0)["group_id"], "airport_direct");
  EXPECT_EQ(copy.source, RuleSubscriptionSource::userManaged);
  EXPECT_EQ(panelRecords().size(), 3u);
  try {
    test::waitFor(store->forkDefaultGroup("default:abc"));
    ADD_FAILURE() << "an unknown group forked";
  } catch (const RuleSubscriptionException& e) {
    EXPECT_EQ(e.code(), 4211);
  }
  EXPECT_EQ(sent("user.fork_default_rule_group").at(1)["group_id"], "abc");
  EXPECT_EQ(ids().size(), 3u);
}

TEST_F(RemotePanelTest, AReorderSendsEachNamedRecordAndStopsAtAFailure) {
  const std::string a = seed({{"name", "A"}, {"entries", Json::array()}});
  const std::string b = seed({{"name", "B"}, {"entries", Json::array()}});
  const std::string c = seed({{"name", "C"}, {"entries", Json::array()}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  test::waitFor(store->reorder({b, a}));
  EXPECT_THAT(order(), ElementsAre("B:1", "A:2", "C:2"));
  const std::vector<Json> first = sent("user.update_rule_subscription");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["id"], b);
  EXPECT_EQ(first[1]["id"], a);
  EXPECT_EQ(first[1]["priority"], 2);
  test::waitFor(store->fetchMetadata(store->currentScope()));
  EXPECT_THAT(order(), ElementsAre("B:1", "A:2", "C:2")) << "the panel holds the same order";

  // B went away on another device: its update is refused, A's is never sent, the panel's list is read.
  test::waitFor(client.actions.query("user.remove_rule_subscription", {{"id", b}}));
  const std::size_t lists = sent("user.list_rule_subscriptions").size();
  try {
    test::waitFor(store->reorder({c, b, a}));
    ADD_FAILURE() << "no failure";
  } catch (const RuleSubscriptionOrderNotSaved& e) {
    EXPECT_THAT(e.message(), testing::StartsWith("Rule subscription order was not fully saved: "));
    EXPECT_THAT(e.message(), testing::HasSubstr("invalid parameters"));  // B's refusal, as the panel worded it
  }
  const std::vector<Json> updates = sent("user.update_rule_subscription");
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[2]["id"], c);
  EXPECT_EQ(updates[3]["id"], b);
  EXPECT_EQ(sent("user.list_rule_subscriptions").size(), lists + 1);
  EXPECT_THAT(order(), ElementsAre("C:1", "A:2"));
}

// A draft the panel has not taken yet takes its place in the order here; its upload carries it.
TEST_F(RemotePanelTest, AReorderSendsNothingForADraftStillOnItsWay) {
  const std::string a = seed({{"name", "A"}, {"entries", Json::array()}});
  const std::string b = seed({{"name", "B"}, {"entries", Json::array()}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  refuse("user.create_rule_subscription_from_entries", 5000, 100, "offline");
  const auto imported = test::waitFor(
      store->importRuleFile(RuleSubscriptionAction::proxy, {RuleEntry("domain:d.example", RuleEntryAction::block)}, "D"));
  test::waitFor(imported.cloudSync.get());
  const std::string draft = store->pendingCreates(airport)->at(0).localId;

  test::waitFor(store->reorder({draft, b, a}));
  const std::vector<Json> updates = sent("user.update_rule_subscription");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["id"], b);
  EXPECT_EQ(updates[0]["priority"], 2);
  EXPECT_EQ(updates[1]["id"], a);
  EXPECT_EQ(updates[1]["priority"], 3);
  EXPECT_THAT(order(), ElementsAre("D:1", "B:2", "A:3"));
}

TEST_F(RemotePanelTest, AFailedToggleRollsBackOnlyItsOwnValue) {
  const std::string a = seed({{"name", "A"}, {"entries", Json::array({"domain:a.example"})}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  refuse("user.update_rule_subscription", 5000);
  EXPECT_ANY_THROW(test::waitFor(store->setEnabled(false, a)));
  EXPECT_TRUE(store->findById(a)->enabled);
  EXPECT_EQ(panelRecords()[0]["enabled"], true);

  // While the refused toggle is on its way the record is replaced: the rollback keeps the new record.
  struct Replacement {
    const char* name;
    std::function<void()> replace;
    std::function<void(const RuleSubscription&)> check;
  };
  const Replacement replacements[] = {
      {"a blob failure shown on it",
       [&] { store->recordBlobFailure(airport, a, "规则文件下载失败，本次未生效", nullptr); },
       [](const RuleSubscription& r) {
         EXPECT_TRUE(r.blobFailureText.value_or("").starts_with("规则文件下载失败，本次未生效"));
       }},
      {"a listing with its new entries",
       [&] {
         test::waitFor(client.actions.query(
             "user.update_rule_entries",
             {{"id", a}, {"add", Json::array({{{"host", "domain:b.example"}, {"action", "block"}}})}}));
         test::waitFor(store->fetchMetadata(store->currentScope()));
       },
       [](const RuleSubscription& r) { EXPECT_EQ(r.entryCount, 2); }},
  };
  for (const Replacement& row : replacements) {
    SCOPED_TRACE(row.name);
    hold("user.update_rule_subscription");
    refuse("user.update_rule_subscription", 5000);
    QCoro::Task<RuleSubscription> toggling = store->setEnabled(false, a);
    ASSERT_TRUE(test::waitUntil([&] { return held(1); }));
    row.replace();
    release();
    EXPECT_ANY_THROW(test::waitFor(std::move(toggling)));
    const std::optional<RuleSubscription> now = store->findById(a);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->enabled);
    row.check(*now);
  }
  panel.control("/faults/clear");

  EXPECT_FALSE(test::waitFor(store->setEnabled(false, a)).enabled);
  EXPECT_EQ(store->quotaSummary(airport)->enabledSubscriptions, 0);
  EXPECT_EQ(panelRecords()[0]["enabled"], false);

  const auto blockGroup = [&] { return store->findById("airport_block")->enabled; };
  refuse("user.set_default_rule_group_enabled", 5000);
  EXPECT_ANY_THROW(test::waitFor(store->setDefaultGroupEnabled(false, "airport_block")));
  EXPECT_TRUE(blockGroup());
  test::waitFor(store->setDefaultGroupEnabled(false, "airport_block"));
  EXPECT_FALSE(blockGroup());
  const Json toggle = sent("user.set_default_rule_group_enabled").back();
  EXPECT_EQ(toggle["group_id"], "airport_block");
  EXPECT_EQ(toggle["enabled"], false);
  const Json toggles = panel.controlGet("/rules/subscriptions?user_id=" + std::to_string(userId))["toggles"];
  EXPECT_EQ(toggles, Json::parse(R"({"airport_block": false})"));
  EXPECT_FALSE(store->findById(a)->enabled) << "the group's refusal left the subscription alone";

  // While a refused group toggle is on its way, another device switches the group the same way and
  // a listing brings the group's new offer: the rollback undoes the toggle's value and keeps the rest.
  hold("user.set_default_rule_group_enabled");
  refuse("user.set_default_rule_group_enabled", 5000);
  QCoro::Task<void> toggling = store->setDefaultGroupEnabled(false, "airport_direct");
  ASSERT_TRUE(test::waitUntil([&] { return held(1); }));
  test::waitFor(client.actions.query("user.set_default_rule_group_enabled",
                                     {{"group_id", "airport_direct"}, {"enabled", false}}));
  panel.control("/rules/default-groups",
                {{"groups", Json::array({{{"group_id", "airport_direct"}, {"name", "机场直连 2"}, {"category", "direct"},
                                          {"entry_count", 9}}})}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  release();
  EXPECT_ANY_THROW(test::waitFor(std::move(toggling)));
  const std::optional<RuleSubscription> group = store->findById("airport_direct");
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(group->enabled);
  EXPECT_EQ(group->name, "机场直连 2");
  EXPECT_EQ(group->entryCount, 9);
}

}  // namespace
}  // namespace kq
