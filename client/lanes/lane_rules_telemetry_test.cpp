/*
 * Checks the field filter and the stored state directly, then the two sending paths through a
 * fixture that stands in for the clock, the store and the senders. The fixture's members are read
 * by the callbacks at call time, so a test switches account, muting or enabling between calls.
 * Sent events land in events_ and reports_, where their content is compared.
 */
#include "client/lanes/lane_rules_telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using K = LaneRulesFieldKind;

TEST(LaneRulesTelemetryFieldsTest, FieldChecksTable) {
  struct Case {
    K kind;
    json value;
    std::optional<json> sent;
  };
  // Each rule is tried on both sides of its limit: 32 letters pass as a label and 33 do not, and
  // 2^60 comes back capped while 1.5 is refused. An empty optional means the value is dropped.
  const std::vector<Case> cases{
      {K::count, -1, std::nullopt},
      {K::count, std::uint64_t{1} << 60, json(9007199254740991)},
      {K::count, 12, json(12)},
      {K::count, 1.5, std::nullopt},
      {K::flag, 1, std::nullopt},
      {K::flag, true, json(true)},
      {K::label, "Ready", std::nullopt},
      {K::label, std::string(33, 'a'), std::nullopt},
      {K::label, std::string(32, 'a'), json(std::string(32, 'a'))},
      {K::label, "", std::nullopt},
      {K::refKind, "file", std::nullopt},
      {K::refKind, "embedded", json("embedded")},
      {K::sha16, "0123456789abcdeF", std::nullopt},
      {K::sha16, "0123456789abcdef", json("0123456789abcdef")},
      {K::version, "2.37.1+win", json("2.37.1+win")},
      {K::version, "2.37 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LaneRulesTelemetry::checkField(c.kind, c.value), c.sent) << c.value.dump();

  // Given out of order so that the compared text also proves the sorting. secret falls out as an
  // unknown name, build_ms for its negative value, and detail only where local fields are not
  // allowed.
  const json fields{{"state", "ready"}, {"detail", "poll"}, {"secret", "x"}, {"build_ms", -1}, {"n_v4", 2}};
  EXPECT_EQ(LaneRulesTelemetry::filterFields(fields, true).dump(), R"({"detail":"poll","n_v4":2,"state":"ready"})");
  EXPECT_EQ(LaneRulesTelemetry::filterFields(fields, false).dump(), R"({"n_v4":2,"state":"ready"})");
}

TEST(LaneRulesTelemetryFieldsTest, TheStoredStateIsReadLeniently) {
  // summary_day is a number and the flap count a string, so both are left out while their
  // neighbours stay.
  const auto state = LaneRulesTelemetryState::fromJson(
      json::parse(R"({"summary_day":5,"anomaly_day":"2026-12-19","anomaly_counts":{"failed":2,"flap":"3"}})"));
  EXPECT_EQ(state.summaryDay, std::nullopt);
  EXPECT_EQ(state.anomalyDay, "2026-12-19");
  EXPECT_EQ(state.anomalyCounts, (std::map<std::string, std::int64_t>{{"failed", 2}}));
  EXPECT_TRUE(LaneRulesTelemetryState::fromJson(json::array()).anomalyCounts.empty());
  EXPECT_EQ(state.toJson().dump(), R"({"v":1,"anomaly_day":"2026-12-19","anomaly_counts":{"failed":2}})");
  // One hour before UTC midnight still belongs to the same day, and month and day are padded to
  // two digits.
  EXPECT_EQ(utcDayKey(std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 23h), "2026-01-05");
}

class LaneRulesTelemetryTest : public ::testing::Test {
 protected:
  // Starts at noon UTC, so advancing by 12 hours lands exactly on the next day.
  LaneRulesTelemetryTest() { clock_.setNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 12h); }
  // The arguments follow the order of the fields in Parts, so a field added in the middle there
  // must be added here too. Objects made by one fixture share stored_, which is how a test plays a
  // restart.
  LaneRulesTelemetry make() {
    return LaneRulesTelemetry({&clock_, [this] { return enabled_; }, [this] { return account_; }, "Linux", "1.2.52",
                               [this] { return stored_; }, [this](const std::string& text) { stored_ = text; },
                               [this](json event) -> QCoro::Task<bool> {
                                 events_.push_back(std::move(event));
                                 co_return true;
                               },
                               [this](json data) -> QCoro::Task<void> {
                                 reports_.push_back(std::move(data));
                                 co_return;
                               },
                               [this]() -> QCoro::Task<bool> { co_return muted_; }});
  }

  test::FakeClock clock_;
  bool enabled_ = true, muted_ = false;
  // The blanks around the id show that it is accepted after trimming.
  std::optional<std::string> account_ = std::string(" u1 ");
  std::optional<std::string> stored_;
  std::vector<json> events_, reports_;
};

TEST_F(LaneRulesTelemetryTest, AnomaliesAreCappedPerKindAndDayAcrossARestart) {
  {
    auto telemetry = make();
    // The differing n_v4 values keep the repeat check out of the way, so these three use up the
    // quota of the day.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(test::waitFor(telemetry.reportAnomaly("failed", {{"n_v4", i}})));
    // The last key holds n_v4 2, and the count for the kind stands at 3, so the quota is what
    // refuses this call.
    EXPECT_FALSE(test::waitFor(telemetry.reportAnomaly("failed", {{"n_v4", 1}}))) << "the same as the last is dropped too";
    EXPECT_TRUE(test::waitFor(telemetry.reportAnomaly("timeout", {{"detail", "poll"}})));
  }
  auto restarted = make();
  // The new object has no skip counts yet, so its first capped anomaly is logged again, once.
  test::LogCapture log;
  EXPECT_FALSE(test::waitFor(restarted.reportAnomaly("failed", {{"n_v4", 9}})));  // a fourth of the day
  EXPECT_EQ(log.count("[EntryLanes] lane_rules_anomaly_capped"), 1u);
  clock_.advance(12h);
  // Same fields as the refused call, yet sent: a refused anomaly is not remembered as the last
  // one, and the new day has cleared the counts.
  EXPECT_TRUE(test::waitFor(restarted.reportAnomaly("failed", {{"n_v4", 9}})));
  // Three failed, one timeout and the one after midnight; index 3 is the timeout.
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[3], (json{{"source", "lane_rules_telemetry"},
                              {"error_type", "timeout"},
                              {"message", "lane_rules timeout"},
                              {"fields", {{"detail", "poll"}, {"platform", "Linux"}, {"app_version", "1.2.52"}}}}));
  EXPECT_THROW(test::waitFor(restarted.reportAnomaly("bogus", json::object())), ArgumentError);
}

TEST_F(LaneRulesTelemetryTest, NothingIsSentWithoutAccountOrWhileMutedAndDailyGoesOncePerDay) {
  auto telemetry = make();
  account_ = std::string("  ");
  EXPECT_FALSE(test::waitFor(telemetry.report("ready", {{"state", "ready"}})));
  EXPECT_EQ(telemetry.skipCount("lane_rules_skipped_no_account"), 1);
  account_ = std::string("u1");
  muted_ = true;
  EXPECT_FALSE(test::waitFor(telemetry.report("ready", {{"state", "ready"}})));
  EXPECT_EQ(telemetry.skipCount("lane_rules_skipped_muted"), 1);
  muted_ = false;

  // Adds up to 1 + 2 = 3 for reload_count; the unlisted name and the zero amount leave no trace in
  // the report below.
  telemetry.addDailyCounter("reload_count");
  telemetry.addDailyCounter("reload_count", 2);
  telemetry.addDailyCounter("bogus_count");
  telemetry.addDailyCounter("flap_count", 0);
  telemetry.raiseStale(700);
  // last_error is a local field, so it is missing from the report that follows.
  EXPECT_TRUE(test::waitFor(telemetry.report("daily", {{"state", "behind"}, {"last_error", "x"}})));
  EXPECT_FALSE(test::waitFor(telemetry.report("daily", {{"state", "behind"}})));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].dump(), R"({"source":"lane_rules_telemetry","report":"daily","reload_count":3,"stale_s":700,)"
                                R"("state":"behind","platform":"Linux","app_version":"1.2.52"})");
  EXPECT_TRUE(telemetry.dailyCounters().empty());
  // The next day opens a new daily report, and stale_s is absent because the first one reset the
  // maximum to 0.
  clock_.advance(24h);
  EXPECT_TRUE(test::waitFor(telemetry.report("daily", {})));
  EXPECT_FALSE(reports_[1].contains("stale_s"));
  enabled_ = false;
  EXPECT_FALSE(test::waitFor(telemetry.report("ready", {})));
}

}  // namespace
}  // namespace kq
