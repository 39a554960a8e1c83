// A rule file imported as a subscription: the checks, the draft in force at once and after a
// restart, and the create upload that swaps the draft for the panel's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

const std::string kDigest(64, 'a');

class ImportFixture : public testing::Test {
 protected:
  ImportFixture() { open(); }
  // The store lives as long as the process in the product; here its uploads end first.
  ~ImportFixture() override {
    if (store_) test::waitUntil([&] { return store_->drainsRunning() == 0; });
  }

  void open() {
    prefs_ = std::make_unique<PreferencesStore>(dir_.file("prefs.json"));
    prefs_->setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = prefs_.get();
    deps.clock = &clock_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      calls_.push_back({action, params});
      if (action == "user.create_rule_subscription_from_entries") {
        if (createFailure_) std::rethrow_exception(createFailure_);
        co_return Json{{"subscription", {{"id", "sub-9"}, {"source", "user_managed"}, {"sha256", kDigest},
                                         {"rlrb_url", "https://panel.test/r.rlrb"},
                                         {"entry_count", params["entries"].size()}}}};
      }
      if (action == "user.preview_rule_entries" && preview_) co_return *preview_;
      if (action == "user.list_rule_subscriptions") co_return Json{{"subscriptions", Json::array()}};
      throw StateError("未知的 Action (1004)");  // no normalisation preview unless one is set
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
  }

  std::string failure(std::vector<RuleEntry> entries, std::string name = "file") {
    try {
      test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, std::move(entries), std::move(name)));
    } catch (const AppException& e) {
      return e.what();
    }
    return "no failure";
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  std::unique_ptr<PreferencesStore> prefs_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::exception_ptr createFailure_;
  std::optional<Json> preview_;
  std::unique_ptr<RuleSubscriptions> store_;
};

std::vector<RuleEntry> hosts(int n, const std::string& zone = "lan") {
  std::vector<RuleEntry> out;
  for (int i = 0; i < n; ++i) out.emplace_back("h" + std::to_string(i) + "." + zone, RuleEntryAction::direct);
  return out;
}

const std::string kLocalOnly = "domain:" + std::string(64, 'x') + ".lan";

TEST_F(ImportFixture, ChecksFailBeforeAnythingIsStored) {
  createFailure_ = std::make_exception_ptr(StateError("later"));
  EXPECT_THAT(failure(hosts(1), "   "), testing::HasSubstr("Rule file name must be 1-64 characters"));
  EXPECT_THAT(failure(hosts(1), std::string(65, 'n')), testing::HasSubstr("Rule file name must be 1-64 characters"));
  EXPECT_THAT(failure({}), testing::HasSubstr("Rule file does not contain any rules"));
  EXPECT_THAT(failure({RuleEntry(kLocalOnly, RuleEntryAction::block)}),
              testing::HasSubstr("文件里的规则只能在本机生效，无法创建云端规则组：" + kLocalOnly));
  EXPECT_EQ(store_->subscriptions("ap"), nullptr);
  EXPECT_FALSE(prefs_->getString("rule_sub_create_pending_v1__ap").has_value());
  EXPECT_EQ(failure(hosts(1), std::string(64, 'n')), "no failure");
}

TEST_F(ImportFixture, TheDraftIsInForceAndSurvivesARestart) {
  createFailure_ = std::make_exception_ptr(StateError("offline"));
  std::vector<RuleEntry> entries = hosts(7);
  for (int i = 0; i < 3; ++i) entries.emplace_back("domain:" + std::string(64, 'a' + i) + ".lan", RuleEntryAction::block);
  const auto outcome = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, entries, "  mine "));
  EXPECT_EQ(outcome.appliedCount, 10u);
  EXPECT_EQ(outcome.localOnlyCount, 3u);
  const RuleSubscriptionCreateOp op = store_->pendingCreates("ap")->at(0);
  EXPECT_EQ(op.entries.size(), 7u);
  EXPECT_EQ(op.localEntries.size(), 10u);
  EXPECT_EQ(op.name, "mine");
  EXPECT_TRUE(op.localId.starts_with("local-file-"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());  // the upload failed
  EXPECT_EQ(store_->draftSyncState(op.localId), std::optional(LocalRuleDraftSyncState::syncing));

  auto inForce = [&] {
    const auto snapshot = test::waitFor(store_->snapshotForCore());
    EXPECT_EQ(snapshot.size(), 1u);
    return snapshot.empty() ? std::size_t{0} : ruleItemCount(snapshot[0].rules);
  };
  EXPECT_EQ(inForce(), 10u);
  EXPECT_TRUE(test::waitUntil([&] { return store_->drainsRunning() == 0; }));
  store_.reset();
  open();
  EXPECT_EQ(inForce(), 10u);
  ASSERT_NE(store_->subscriptions("ap"), nullptr);
  EXPECT_EQ(store_->subscriptions("ap")->at(0).id, op.localId);

  clock_.advance(std::chrono::milliseconds(1));
  const auto again = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, entries, "mine"));
  EXPECT_EQ(store_->pendingCreates("ap")->size(), 2u);
  EXPECT_NE(store_->pendingCreates("ap")->at(1).localId, op.localId);
  test::waitFor(again.cloudSync.get());
  EXPECT_TRUE(test::waitUntil([&] { return store_->drainsRunning() == 0; }));
}

TEST_F(ImportFixture, TheUploadSwapsTheDraftForThePanelsRecord) {
  const auto outcome = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::reject, hosts(3), "mine"));
  const auto synced = test::waitFor(outcome.cloudSync.get());
  ASSERT_TRUE(synced.subscription.has_value());
  EXPECT_EQ(synced.subscription->id, "sub-9");
  EXPECT_EQ(synced.subscription->defaultAction, RuleSubscriptionAction::reject);
  EXPECT_EQ(synced.subscription->editable, std::optional<bool>(true));
  EXPECT_TRUE(store_->pendingCreates("ap")->empty());
  EXPECT_FALSE(prefs_->getString("rule_sub_create_pending_v1__ap").has_value());
  ASSERT_EQ(store_->subscriptions("ap")->size(), 1u);
  EXPECT_EQ(store_->subscriptions("ap")->at(0).id, "sub-9");
  ASSERT_NE(store_->materialized("sub-9"), nullptr);
  EXPECT_EQ(ruleItemCount(store_->materialized("sub-9")->rules), 3u);
  int creates = 0;
  for (const auto& [action, params] : calls_) creates += action == "user.create_rule_subscription_from_entries";
  EXPECT_EQ(creates, 1);
}

TEST_F(ImportFixture, AnUnknownActionMarksTheDraftCloudUnsupported) {
  createFailure_ = std::make_exception_ptr(EncryptedHttpException({.message = "未知的 Action", .code = 1004}));
  const auto outcome = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::direct, hosts(2), "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const std::string localId = store_->pendingCreates("ap")->at(0).localId;
  EXPECT_EQ(store_->draftSyncState(localId), std::optional(LocalRuleDraftSyncState::cloudUnsupported));
  EXPECT_TRUE(prefs_->getString("rule_sub_create_pending_v1__ap").has_value());
}

TEST_F(ImportFixture, EveryFetchListsTheDraftOfTheNarrowedUpload) {
  createFailure_ = std::make_exception_ptr(StateError("offline"));
  preview_ = Json::parse(R"({"entry_count": 3, "accepted_count": 2, "reject": [{"indexes": [1], "code": 4212}]})");
  const auto outcome = test::waitFor(store_->importRuleFile(RuleSubscriptionAction::proxy, hosts(3), "mine"));
  EXPECT_FALSE(test::waitFor(outcome.cloudSync.get()).subscription.has_value());
  const RuleSubscriptionCreateOp op = store_->pendingCreates("ap")->at(0);
  ASSERT_EQ(op.entries.size(), 2u);
  const auto preview = std::find_if(calls_.begin(), calls_.end(),
                                    [](const auto& call) { return call.first == "user.preview_rule_entries"; });
  ASSERT_NE(preview, calls_.end());
  EXPECT_EQ(preview->second, Json::parse(R"({"entries": ["h0.lan", "h1.lan", "h2.lan"]})"));
  const RuleSubscription draft = RuleSubscription::fromCreateOp(op);
  for (int restart = 0; restart < 2; ++restart) {
    if (restart) {
      EXPECT_TRUE(test::waitUntil([&] { return store_->drainsRunning() == 0; }));
      store_.reset();
      open();
      test::waitFor(store_->ensureLoaded());
    }
    test::waitFor(store_->fetchMetadata(store_->currentScope()));
    ASSERT_EQ(store_->subscriptions("ap")->size(), 1u);
    EXPECT_EQ(store_->subscriptions("ap")->at(0), draft);
    EXPECT_EQ(store_->subscriptions("ap")->at(0).entryCount, 2);
  }
}

}  // namespace
}  // namespace kq
