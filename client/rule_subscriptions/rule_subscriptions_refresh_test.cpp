// The refresh, the connect gate with its degraded mode, and the materialisation of the enabled
// subscriptions, against a scripted action client on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Hands out each enabled subscription with no rules; may hold them until released.
class CountingMaterializer final : public RuleSubscriptionMaterializer {
 public:
  int running = 0;
  int peak = 0;
  int calls = 0;
  std::optional<Completer<void>> hold;

  QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope,
                                                                          RuleSubscription subscription) override {
    ++calls;
    peak = std::max(peak, ++running);
    if (hold) {
      const SharedTask<void> gate = hold->future();
      co_await gate;
    }
    --running;
    co_return MaterializedRuleSubscription{std::move(subscription), {}, {}};
  }
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope, RuleSubscription) override {
    co_return RoutingRuleLists{};
  }
};

class RefreshFixture : public testing::Test {
 protected:
  RefreshFixture() : prefs_(dir_.file("prefs.json")) {
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    deps.materializer = &materializer_;
    deps.currentAirportIdOrDefault = [] { return std::string("ap"); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.reportMetadataDegraded = [this](const std::exception_ptr&) { ++reports_; };
    deps.query = [this](std::string action, Json) -> QCoro::Task<Json> {
      actions_.push_back(action);
      if (listFailure_ && !handlersFail_) std::rethrow_exception(listFailure_);
      if (listGate_) {
        const SharedTask<void> gate = listGate_->future();
        co_await gate;
      }
      if (handlersFail_) std::rethrow_exception(listFailure_);
      Json answer = list_;  // the task's return would move the member out
      co_return answer;
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
  }

  test::TempDir dir_;
  PreferencesStore prefs_;
  test::FakeClock clock_;
  CountingMaterializer materializer_;
  std::vector<std::string> actions_;
  Json list_ = Json::parse(R"({"subscriptions": [], "default_groups": [{"group_id": "airport_block"}]})");
  std::exception_ptr listFailure_;
  std::optional<Completer<void>> listGate_;
  bool handlersFail_ = false;  // fail after the gate opens
  int reports_ = 0;
  std::unique_ptr<RuleSubscriptions> store_;
};

TEST_F(RefreshFixture, TwoRefreshesShareOneListAction) {
  listGate_.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> a = store_->refresh();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> b = store_->refresh();
  listGate_->complete();
  test::waitFor(std::move(a));
  test::waitFor(std::move(b));
  EXPECT_EQ(actions_.size(), 1u);
}

// Every write syncs and renames the whole preferences file: an answer already stored is not
// written again, a changed one is.
TEST_F(RefreshFixture, AnUnchangedAnswerIsNotWrittenAgain) {
  const auto fileId = [this] {
    struct stat st {};
    return ::stat(dir_.file("prefs.json").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  test::waitFor(store_->fetchMetadata(store_->currentScope()));
  const ino_t written = fileId();
  test::waitFor(store_->fetchMetadata(store_->currentScope()));
  EXPECT_EQ(fileId(), written);
  list_["subscriptions"] = Json::array({{{"id", "s1"}, {"name", "Mine"}}});
  test::waitFor(store_->fetchMetadata(store_->currentScope()));
  EXPECT_NE(fileId(), written);
  EXPECT_THAT(prefs_.getString("rule_sub_metadata_v1__ap").value_or(""), testing::HasSubstr("\"s1\""));
}

// Whoever joins a running refresh gets the outcome its starter gets, the handled failure included.
TEST_F(RefreshFixture, EveryJoinerGetsTheSameOutcome) {
  for (const bool unknownAction : {true, false}) {
    SCOPED_TRACE(unknownAction);
    listGate_.emplace();
    listFailure_ = nullptr;
    QCoro::Task<std::vector<MaterializedRuleSubscription>> first = store_->refresh();
    QCoro::Task<std::vector<MaterializedRuleSubscription>> joiner = store_->refresh();
    listFailure_ = unknownAction ? std::make_exception_ptr(EncryptedHttpException({.message = "未知的 Action", .code = 1004}))
                                 : std::make_exception_ptr(StateError("offline"));
    handlersFail_ = true;
    listGate_->complete();
    EXPECT_NO_THROW(test::waitFor(std::move(first)));
    EXPECT_NO_THROW(test::waitFor(std::move(joiner)));
    handlersFail_ = false;
  }
}

TEST_F(RefreshFixture, GateSendsNothingOnceLoaded) {
  test::waitFor(store_->metadataConnectGate());
  EXPECT_EQ(actions_.size(), 1u);
  test::waitFor(store_->metadataConnectGate());
  EXPECT_EQ(actions_.size(), 1u);
}

TEST_F(RefreshFixture, AnOrdinaryFailureRefusesTheConnect) {
  listFailure_ = std::make_exception_ptr(StateError("offline"));
  EXPECT_THROW(test::waitFor(store_->metadataConnectGate()), StateError);
  EXPECT_FALSE(store_->isMetadataLoaded("ap"));
  // Not strict: logged and cached lists kept.
  EXPECT_NO_THROW(test::waitFor(store_->refresh()));
}

TEST_F(RefreshFixture, RefusedMetadataDegradesOncePerProcess) {
  listFailure_ = std::make_exception_ptr(RuleSubscriptionException(4201, "refused"));
  test::LogCapture log;
  test::waitFor(store_->metadataConnectGate());
  EXPECT_TRUE(store_->isMetadataLoaded("ap"));
  EXPECT_TRUE(store_->defaultGroups("ap")->empty());
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(log.count("rule metadata refused by the service"), 1u);

  // The next connect tries again; a second refusal no longer stops it, and is not told again.
  listFailure_ = std::make_exception_ptr(StateError("offline"));
  test::waitFor(store_->metadataConnectGate());
  EXPECT_EQ(actions_.size(), 2u);
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(log.count("rule metadata refused by the service"), 1u);

  listFailure_ = nullptr;
  test::waitFor(store_->metadataConnectGate());
  test::waitFor(store_->metadataConnectGate());
  EXPECT_EQ(actions_.size(), 3u);  // recovered: loaded and no longer refused
}

TEST_F(RefreshFixture, UnknownActionKeepsCachedSubscriptions) {
  prefs_.setString("rule_sub_metadata_v1__ap", R"([{"id": "s1"}])");
  prefs_.setString("rule_sub_defaults_v1__ap", R"([{"id": "default:airport_block", "sha256": "x"}])");
  listFailure_ = std::make_exception_ptr(EncryptedHttpException({.message = "未知的 Action", .code = 1004}));
  test::LogCapture log;
  const auto materialized = test::waitFor(store_->refresh());
  ASSERT_EQ(materialized.size(), 1u);
  EXPECT_EQ(materialized[0].subscription.id, "s1");
  EXPECT_TRUE(store_->defaultGroups("ap")->empty());
  EXPECT_EQ(prefs_.getString("rule_sub_defaults_v1__ap"), std::optional<std::string>("[]"));
  EXPECT_TRUE(store_->unsupportedFor("ap"));
  test::waitFor(store_->refresh());
  EXPECT_EQ(log.count("does not support rule subscriptions yet"), 1u);
}

TEST_F(RefreshFixture, ThreeWorkersAtMostWithinTwentyFiveSeconds) {
  list_ = Json::parse(R"({"subscriptions": [{"id": "a"}, {"id": "b"}, {"id": "c"}, {"id": "d"},
                                            {"id": "e", "priority": 9}, {"id": "off", "enabled": false}]})");
  materializer_.hold.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> refreshing = store_->refresh();
  EXPECT_TRUE(test::waitUntil([&] { return materializer_.running == 3; }));
  materializer_.hold->complete();
  const auto all = test::waitFor(std::move(refreshing));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().subscription.id, "e");
  EXPECT_EQ(materializer_.peak, 3);

  materializer_.hold.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> snapshot = store_->snapshotForCore();
  EXPECT_TRUE(test::waitUntil([&] { return materializer_.running == 3; }));
  clock_.advance(std::chrono::milliseconds(24999));
  EXPECT_EQ(materializer_.running, 3);
  clock_.advance(std::chrono::milliseconds(1));
  try {
    test::waitFor(std::move(snapshot));
    ADD_FAILURE() << "no failure";
  } catch (const RuleSubscriptionUnavailableException& e) {
    EXPECT_EQ(e.message(), "规则订阅加载超时，已取消本次连接以避免规则缺失");
  }
  materializer_.hold->complete();
}

TEST_F(RefreshFixture, NothingEnabledStartsNoWorker) {
  list_ = Json::parse(R"({"subscriptions": [{"id": "off", "enabled": false}]})");
  EXPECT_TRUE(test::waitFor(store_->refresh()).empty());
  EXPECT_EQ(materializer_.calls, 0);
}

}  // namespace
}  // namespace kq
