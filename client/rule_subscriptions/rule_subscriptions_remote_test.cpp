// The store's panel operations against a scripted action client: what is sent, what is stored, and
// what a scope change or a refusal leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;

struct Call {
  std::string action;
  Json params;
};

class RemoteFixture : public testing::Test {
 protected:
  using Handler = std::function<QCoro::Task<Json>(const Json& params)>;

  RemoteFixture() : prefs_(dir_.file("prefs.json")) {
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.currentAirportIdOrDefault = [this] { return airport_; };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      calls_.push_back({action, params});
      const auto handler = handlers_.find(action);
      if (handler == handlers_.end()) co_return Json::object();
      co_return co_await handler->second(params);
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
  }

  void answer(const std::string& action, Json data) {
    handlers_[action] = [data](const Json&) -> QCoro::Task<Json> { co_return data; };
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.action);
    return out;
  }
  std::vector<std::string> ids(const std::string& airport = "ap") const {
    std::vector<std::string> out;
    if (const auto* list = store_->subscriptions(airport))
      for (const auto& r : *list) out.push_back(r.id + ":" + std::to_string(r.priority));
    return out;
  }
  void seed(const char* metadata) {
    answer("user.list_rule_subscriptions", Json::parse(metadata));
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
    calls_.clear();
  }

  test::TempDir dir_;
  PreferencesStore prefs_;
  std::string airport_ = "ap";
  std::vector<Call> calls_;
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<RuleSubscriptions> store_;
};

TEST_F(RemoteFixture, RuleActionMapsOnlyTheRuleCodes) {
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

TEST_F(RemoteFixture, MetadataDefaultsAndTheAddFlow) {
  seed(R"({"subscriptions": "not a list"})");
  const auto summary = store_->quotaSummary("ap");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->entryQuota, 500000);
  EXPECT_EQ(summary->subscriptionQuota, 5);
  EXPECT_TRUE(store_->isMetadataLoaded("ap"));

  answer("user.add_rule_subscription", Json::parse(R"({"id": "s1", "entry_count": 7, "enabled": true})"));
  test::waitFor(store_->addSubscription(RuleSubscriptionAction::reject, "n", "", "https://x/list"));
  test::waitFor(store_->addSubscription(RuleSubscriptionAction::reject, "n", "p1", "https://x/list"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_FALSE(calls_[0].params.contains("preview_id"));
  EXPECT_EQ(calls_[1].params["preview_id"], "p1");
  EXPECT_EQ(calls_[0].params["default_action"], "REJECT");
  EXPECT_EQ(calls_[0].params["accept_rlrb_versions"], Json::array({1, 2}));
  EXPECT_THAT(ids(), ElementsAre("s1:0"));
  EXPECT_EQ(store_->quotaSummary("ap")->enabledEntryCount, 7);
  EXPECT_EQ(Json::parse(*prefs_.getString("rule_sub_metadata_v1__ap")).size(), 1u);
}

TEST_F(RemoteFixture, AnAirportSwitchInFlightStoresNothing) {
  seed(R"({"subscriptions": []})");
  Completer<Json> reply;
  handlers_["user.add_rule_subscription"] = [&](const Json&) -> QCoro::Task<Json> { co_return co_await reply.future(); };
  QCoro::Task<RuleSubscription> adding =
      store_->addSubscription(RuleSubscriptionAction::direct, "n", "", "https://x/list");
  airport_ = "other";
  reply.complete(Json::parse(R"({"id": "s1"})"));
  EXPECT_THROW(test::waitFor(std::move(adding)), RuleSubscriptionScopeSupersededException);
  EXPECT_THAT(ids(), testing::IsEmpty());
}

TEST_F(RemoteFixture, RemovalsOfDraftsAndBlankIdsStayLocal) {
  prefs_.setString("rule_sub_create_pending_v1__ap", R"([{"operation_id": "op1", "local_id": "local-file-1",
      "name": "n", "entries": [{"host": "a.lan", "action": "direct"}]}])");
  prefs_.setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  test::waitFor(store_->ensureLoaded());
  const SharedTask<RuleSubscriptionOperationOutcome> waiting = store_->waitForOperation("op1");
  test::waitFor(store_->removeSubscription("local-file-1"));
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(waiting.isDone());
  EXPECT_FALSE(test::waitFor(waiting.get()).subscription.has_value());
  EXPECT_FALSE(prefs_.getString("rule_sub_create_pending_v1__ap").has_value());
  EXPECT_THAT(ids(), ElementsAre("s1:0"));

  test::waitFor(store_->removeSubscription("  "));
  EXPECT_TRUE(calls_.empty());
  test::waitFor(store_->removeSubscription("s1"));
  EXPECT_THAT(actions(), ElementsAre("user.remove_rule_subscription"));
  EXPECT_THAT(ids(), testing::IsEmpty());
}

TEST_F(RemoteFixture, UpstreamRefreshAndForks) {
  answer("user.refresh_rule_subscriptions",
         Json::parse(R"({"subscriptions": [{"id": "s1", "was_updated": true}, {"id": "s2"}],
                         "default_groups": [{"group_id": "airport_direct"}], "quota_subscriptions": 9})"));
  const auto [list, updated] = test::waitFor(store_->refreshUpstream({}));
  EXPECT_EQ(calls_[0].params["ids"], Json::array());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(updated.at("s1"), true);
  EXPECT_EQ(updated.at("s2"), false);
  EXPECT_EQ(store_->defaultGroups("ap")->size(), 1u);
  EXPECT_EQ(store_->quotaSummary("ap")->subscriptionQuota, 9);

  calls_.clear();
  answer("user.fork_default_rule_group", Json::parse(R"({"id": "u1", "name": "copy"})"));
  const RuleSubscription copy = test::waitFor(store_->forkDefaultGroup("default:abc"));
  EXPECT_EQ(calls_[0].params["group_id"], "abc");
  EXPECT_EQ(copy.source, RuleSubscriptionSource::userManaged);
  calls_.clear();
  test::waitFor(store_->forkDefaultGroup("default:airport_direct"));
  EXPECT_EQ(calls_[0].params["group_id"], "airport_direct");

  answer("user.fork_default_rule_group", Json::parse(R"({"id": " "})"));
  EXPECT_THROW(test::waitFor(store_->forkDefaultGroup("x")), StateError);
}

TEST_F(RemoteFixture, ReorderSendsEachNamedRecordAndStopsAtAFailure) {
  seed(R"({"subscriptions": [{"id": "A", "priority": 1}, {"id": "B", "priority": 2}, {"id": "C", "priority": 5}]})");
  answer("user.update_rule_subscription", Json::object());
  test::waitFor(store_->reorder({"B", "A"}));
  EXPECT_THAT(ids(), ElementsAre("B:1", "A:2", "C:5"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].params["id"], "B");
  EXPECT_EQ(calls_[1].params["id"], "A");
  EXPECT_EQ(calls_[1].params["priority"], 2);

  calls_.clear();
  int sent = 0;
  handlers_["user.update_rule_subscription"] = [&](const Json&) -> QCoro::Task<Json> {
    if (++sent == 2) throw StateError("second failed");
    co_return Json::object();
  };
  try {
    test::waitFor(store_->reorder({"C", "B", "A"}));
    ADD_FAILURE() << "no failure";
  } catch (const RuleSubscriptionOrderNotSaved& e) {
    EXPECT_THAT(e.message(), testing::EndsWith("second failed"));
    EXPECT_THAT(e.message(), testing::StartsWith("Rule subscription order was not fully saved: "));
  }
  EXPECT_THAT(actions(), ElementsAre("user.update_rule_subscription", "user.update_rule_subscription",
                                     "user.list_rule_subscriptions"));
}

TEST_F(RemoteFixture, AFailedToggleRollsBackOnlyItsOwnValue) {
  seed(R"({"subscriptions": [{"id": "A", "enabled": true}],
           "default_groups": [{"group_id": "airport_block", "category": "block"}]})");
  handlers_["user.update_rule_subscription"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("offline");
    co_return Json();
  };
  EXPECT_THROW(test::waitFor(store_->setEnabled(false, "A")), StateError);
  EXPECT_TRUE(store_->subscriptions("ap")->at(0).enabled);

  answer("user.update_rule_subscription", Json::parse(R"({"id": "A", "enabled": false})"));
  EXPECT_FALSE(test::waitFor(store_->setEnabled(false, "A")).enabled);
  EXPECT_EQ(store_->quotaSummary("ap")->enabledSubscriptions, 0);

  handlers_["user.set_default_rule_group_enabled"] = [](const Json&) -> QCoro::Task<Json> {
    throw StateError("offline");
    co_return Json();
  };
  EXPECT_THROW(test::waitFor(store_->setDefaultGroupEnabled(false, "airport_block")), StateError);
  EXPECT_TRUE(store_->defaultGroups("ap")->at(0).enabled);
  answer("user.set_default_rule_group_enabled", Json::object());
  test::waitFor(store_->setDefaultGroupEnabled(false, "airport_block"));
  EXPECT_FALSE(store_->defaultGroups("ap")->at(0).enabled);
  EXPECT_EQ(calls_.back().params, Json::parse(R"({"group_id": "airport_block", "enabled": false})"));
}

}  // namespace
}  // namespace kq
