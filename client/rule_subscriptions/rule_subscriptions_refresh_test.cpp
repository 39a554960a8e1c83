// The refresh, the connect gate with its degraded mode, and the materialisation of the enabled
// subscriptions, against the local test panel's rule module on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/testing/rule_store_panel.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Hands out each enabled subscription with no rules; may hold them until released.
class CountingMaterializer final : public RuleSubscriptionMaterializer {
 public:
  // running counts the calls now inside materializeOne and peak its highest value, which shows how
  // many workers overlapped.
  int running = 0;
  int peak = 0;
  int calls = 0;
  // While set, each call waits on this one completer, so a single complete() lets all of them go.
  std::optional<Completer<void>> hold;

  QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope,
                                                                          RuleSubscription subscription) override {
    ++calls;
    // Counted before the wait, so a held call shows up in running at once.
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

// The panel fixture with the counting materializer plugged into its store.
class RefreshFixture : public test::RuleStorePanelFixture {
 protected:
  RefreshFixture() { store->setMaterializer(&materializer_); }

  std::size_t lists() const { return sent("user.list_rule_subscriptions").size(); }
  // Edits the record with a direct panel action instead of a store method, so the test sets up
  // panel state without queuing a local mutation.
  void change(const std::string& id, Json fields) {
    fields["id"] = id;
    test::waitFor(client.actions.query("user.update_rule_subscription", fields));
  }
  static constexpr const char* kList = "user.list_rule_subscriptions";

  CountingMaterializer materializer_;
};

TEST_F(RefreshFixture, TwoRefreshesShareOneListAction) {
  // Held so that the first listing is still unanswered when the second refresh arrives. Otherwise
  // the two might simply run one after the other.
  hold(kList);
  QCoro::Task<std::vector<MaterializedRuleSubscription>> a = store->refresh();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> b = store->refresh();
  ASSERT_TRUE(test::waitUntil([&] { return held(1); }));
  release();
  test::waitFor(std::move(a));
  test::waitFor(std::move(b));
  EXPECT_EQ(lists(), 1u);
}

// Every write syncs and renames the whole preferences file: an answer already stored is not
// written again, a changed one is.
TEST_F(RefreshFixture, AnUnchangedAnswerIsNotWrittenAgain) {
  // A rename puts a new file in place, so a changed inode number means the preferences were
  // written again. A missing file gives 0.
  const auto fileId = [this] {
    struct stat st {};
    return ::stat(dir.file("rules_prefs.json").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  test::waitFor(store->fetchMetadata(store->currentScope()));
  const ino_t written = fileId();
  test::waitFor(store->fetchMetadata(store->currentScope()));
  EXPECT_EQ(fileId(), written);
  // The new row makes the next listing differ from the stored one, which must cause a write.
  const std::string id = seed({{"name", "Mine"}, {"entries", Json::array()}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  EXPECT_NE(fileId(), written);
  EXPECT_THAT(prefs->getString("rule_sub_metadata_v1__" + airport).value_or(""), testing::HasSubstr(id));
}

// Whoever joins a running refresh gets the outcome its starter gets, the handled failure included.
TEST_F(RefreshFixture, EveryJoinerGetsTheSameOutcome) {
  // The two codes take different paths: 5000 is rethrown by the flight and swallowed by each
  // lenient caller, 1004 degrades and the flight itself succeeds.
  for (const int code : {5000, 1004}) {
    SCOPED_TRACE(code);
    hold(kList);
    refuse(kList, code, 1, code == 1004 ? "未知的 Action" : "offline");
    QCoro::Task<std::vector<MaterializedRuleSubscription>> first = store->refresh();
    QCoro::Task<std::vector<MaterializedRuleSubscription>> joiner = store->refresh();
    // Both refreshes have started by now, yet a single held request is enough for the one refusal
    // to serve them both.
    ASSERT_TRUE(test::waitUntil([&] { return held(1); }));
    release();
    EXPECT_NO_THROW(test::waitFor(std::move(first)));
    EXPECT_NO_THROW(test::waitFor(std::move(joiner)));
  }
}

// The first gate loads the metadata. The second finds the airport loaded and not refused, and
// returns before any request.
TEST_F(RefreshFixture, GateSendsNothingOnceLoaded) {
  test::waitFor(store->metadataConnectGate());
  EXPECT_EQ(lists(), 1u);
  test::waitFor(store->metadataConnectGate());
  EXPECT_EQ(lists(), 1u);
}

TEST_F(RefreshFixture, AnOrdinaryFailureRefusesTheConnect) {
  // Two refusals are queued: one for the gate, one for the plain refresh after it.
  refuse(kList, 5000, 2, "offline");
  EXPECT_ANY_THROW(test::waitFor(store->metadataConnectGate()));
  // Not being marked loaded is what makes a later gate ask again.
  EXPECT_FALSE(store->isMetadataLoaded(airport));
  // Not strict: logged and cached lists kept.
  EXPECT_NO_THROW(test::waitFor(store->refresh()));
  EXPECT_EQ(lists(), 2u);
}

// Follows one airport through refusal, a second failure and recovery. Four gate calls send three
// listings, because the last finds the metadata loaded.
TEST_F(RefreshFixture, RefusedMetadataDegradesOncePerProcess) {
  refuse(kList, 4201, 1, "refused");
  test::LogCapture log;
  test::waitFor(store->metadataConnectGate());
  EXPECT_TRUE(store->isMetadataLoaded(airport));
  // The airport has an entry with no groups in it, which is different from having no entry.
  EXPECT_TRUE(store->defaultGroups(airport)->empty());
  EXPECT_EQ(degradedReports, 1);
  EXPECT_EQ(log.count("rule metadata refused by the service"), 1u);

  // The next connect tries again; a second refusal no longer stops it, and is not told again.
  refuse(kList, 5000, 1, "offline");
  // Code 5000 would stop an airport that was never refused, as the test above shows. Here the
  // earlier refusal lets it degrade.
  test::waitFor(store->metadataConnectGate());
  EXPECT_EQ(lists(), 2u);
  EXPECT_EQ(degradedReports, 1);
  EXPECT_EQ(log.count("rule metadata refused by the service"), 1u);

  test::waitFor(store->metadataConnectGate());
  test::waitFor(store->metadataConnectGate());
  EXPECT_EQ(lists(), 3u);  // recovered: loaded and no longer refused
  // After the recovery the panel's own groups replace the empty degraded list.
  EXPECT_EQ(store->defaultGroups(airport)->size(), 4u);
}

TEST_F(RefreshFixture, UnknownActionKeepsCachedSubscriptions) {
  // Stored before the first refresh, so the store loads both lists from the preferences and the
  // refusal meets cached data.
  prefs->setString("rule_sub_metadata_v1__" + airport, R"([{"id": "s1"}])");
  prefs->setString("rule_sub_defaults_v1__" + airport, R"([{"id": "default:airport_block", "sha256": "x"}])");
  // Refused twice, once for each refresh, so that the count at the end proves the line is logged
  // once for two failures.
  refuse(kList, 1004, 2, "未知的 Action");
  test::LogCapture log;
  const auto materialized = test::waitFor(store->refresh());
  ASSERT_EQ(materialized.size(), 1u);
  EXPECT_EQ(materialized[0].subscription.id, "s1");
  EXPECT_TRUE(store->defaultGroups(airport)->empty());
  // The stored groups are overwritten as well, not only the cached ones.
  EXPECT_EQ(prefs->getString("rule_sub_defaults_v1__" + airport), std::optional<std::string>("[]"));
  EXPECT_TRUE(store->unsupportedFor(airport));
  test::waitFor(store->refresh());
  EXPECT_EQ(log.count("does not support rule subscriptions yet"), 1u);
}

// Six subscriptions are seeded and one is switched off, which leaves five for three workers. The
// first half checks the bound and the order, the second the time limit.
TEST_F(RefreshFixture, ThreeWorkersAtMostWithinTwentyFiveSeconds) {
  for (const char* name : {"a", "b", "c", "d"}) seed({{"name", name}, {"entries", Json::array()}});
  // Given its own priority so that its place at the end of the result can be checked.
  change(seed({{"name", "e"}, {"entries", Json::array()}}), {{"priority", 9}});
  change(seed({{"name", "off"}, {"entries", Json::array()}}), {{"enabled", false}});
  materializer_.hold.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> refreshing = store->refresh();
  EXPECT_TRUE(test::waitUntil([&] { return materializer_.running == 3; }));
  materializer_.hold->complete();
  const auto all = test::waitFor(std::move(refreshing));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().subscription.name, "e");
  // Five items went through, but never more than three at a time.
  EXPECT_EQ(materializer_.peak, 3);

  // A new completer, since the first one is already complete and would hold nobody.
  materializer_.hold.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> snapshot = store->snapshotForCore();
  EXPECT_TRUE(test::waitUntil([&] { return materializer_.running == 3; }));
  // One millisecond short of the 25 seconds nothing may give up. The next step of 1 ms reaches the
  // limit exactly.
  clock.advance(std::chrono::milliseconds(24999));
  EXPECT_EQ(materializer_.running, 3);
  clock.advance(std::chrono::milliseconds(1));
  try {
    test::waitFor(std::move(snapshot));
    ADD_FAILURE() << "no failure";
  } catch (const RuleSubscriptionUnavailableException& e) {
    EXPECT_EQ(e.message(), "规则订阅加载超时，已取消本次连接以避免规则缺失");
  }
  // The workers outlive the caller that timed out and still point at materializer_, so they are
  // released while the fixture exists.
  materializer_.hold->complete();
}

// The only subscription is disabled, so materializeEnabled returns before it creates a run.
TEST_F(RefreshFixture, NothingEnabledStartsNoWorker) {
  change(seed({{"name", "off"}, {"entries", Json::array()}}), {{"enabled", false}});
  EXPECT_TRUE(test::waitFor(store->refresh()).empty());
  EXPECT_EQ(materializer_.calls, 0);
}

}  // namespace
}  // namespace kq
