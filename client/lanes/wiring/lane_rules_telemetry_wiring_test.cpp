// The lane rules telemetry over a real event report service: anomalies land in the operational
// journal as operational errors, reports as "lane_rules" events, and the service's mute holds the
// reports back but not the anomalies. Nothing reaches a panel: the uploads are refused.
#include "client/lanes/wiring/lane_rules_telemetry_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "client/foundation/async/random_jitter.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/operational_error_outbox.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The service uses the outbox, and the outbox uses the clock and the temporary directory, so the
// members are declared in that order and destroyed in reverse.
class LaneRulesTelemetryWiringTest : public ::testing::Test {
 protected:
  // The fixed time is epoch second 1797681600, the value the report's timestamp is compared with.
  LaneRulesTelemetryWiringTest() { clock.setNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 12h); }
  // A running flush may still use the outbox, so it is waited for first; the drain then finishes
  // the outbox's work before the directory goes away.
  void TearDown() override {
    test::waitUntil([&] { return !service.flushing(); });
    test::waitFor(outbox.drain());
  }

  // Each telemetry made here shares the fixture's stored state, so a second one starts from what
  // the first has saved. The account has blanks around it to show that events carry the trimmed
  // "42".
  LaneRulesTelemetry make() {
    LaneRulesTelemetry::Parts parts;
    parts.clock = &clock;
    parts.enabled = [] { return true; };
    parts.accountId = [] { return std::optional<std::string>(" 42 "); };
    parts.appVersion = "1.2.52";
    parts.readState = [this] { return stored; };
    parts.saveState = [this](const std::string& text) { stored = text; };
    sendThroughEventReports(parts, [this]() -> EventReportService& { return service; }, [] { return std::string("dev-1"); });
    return LaneRulesTelemetry(std::move(parts));
  }
  // Reading does not remove entries: the second call in the test returns the first two again along
  // with the new one. The limit of 100 is far above what is written.
  std::vector<json> journal() { return test::waitFor(outbox.readForUpload(100)); }

  test::FakeClock clock;
  test::TempDir dir;
  std::optional<std::string> stored;
  std::optional<std::int64_t> mutedUntil;
  OperationalErrorOutbox outbox{dir.path() / OperationalErrorOutbox::kFileName,
                                []() -> QCoro::Task<JournalKeyBytes> {
                                  // The key is static, so each request for it gets the same 32
                                  // bytes and the journal stays readable throughout the test.
                                  static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 7);
                                  co_return key;
                                },
                                clock};
  EventReportService service{{clock,
                              makeRandomSource(7),
                              [](std::string, json) -> QCoro::Task<json> {
                                // The co_return after the throw is never reached, but it makes the
                                // lambda a coroutine. The exception therefore reaches whoever
                                // awaits the upload instead of escaping from the call itself.
                                throw std::runtime_error("no panel here");
                                co_return json();
                              },
                              [] { return std::string("dev-1"); },
                              [] { return std::optional<std::string>("42"); },
                              [] { return BuildInfoMap{}; },
                              outbox,
                              {},
                              [this] { return mutedUntil; },
                              [this](std::int64_t ms) { mutedUntil = ms; }}};
};

// Sends one anomaly and one report, checks both journal entries, then mutes the reports and checks
// that only an anomaly still gets through.
TEST_F(LaneRulesTelemetryWiringTest, AnomaliesAreOperationalErrorsAndReportsLaneRulesEventsUnlessMuted) {
  auto telemetry = make();
  // The "path" field is not among the details expected below, so the telemetry must drop it.
  EXPECT_TRUE(test::waitFor(telemetry.reportAnomaly("failed", {{"rule_set", "lane_ip"}, {"last_error", "sha"}, {"path", "/x"}})));
  // "detail" must be missing from the journalled report, while the anomaly sent at the end may
  // carry it.
  EXPECT_TRUE(test::waitFor(telemetry.report("ready", {{"state", "ready"}, {"detail", "anomalies only"}})));
  std::vector<json> events = journal();
  ASSERT_EQ(events.size(), 2u) << json(events).dump();

  const json& anomaly = events[0];
  EXPECT_EQ(anomaly["event_type"], "operational_error");
  EXPECT_EQ(anomaly["user_id"], "42");
  // The rest of the tag differs from call to call, so only its prefix is compared.
  EXPECT_EQ(anomaly["trace_id"].get<std::string>().rfind("lane-rules-", 0), 0u);
  const json& error = anomaly["event_data"];
  EXPECT_EQ(error["source"], "lane_rules_telemetry");
  EXPECT_EQ(error["context"], "lane_rules");
  EXPECT_EQ(error["error_type"], "failed");
  EXPECT_EQ(error["message"], "lane_rules failed");
  // ordered_json compares objects in key order as well, so this also fixes the order: last_error
  // comes before rule_set although it was passed second.
  EXPECT_EQ(error["details"], (json{{"last_error", "sha"}, {"rule_set", "lane_ip"}, {"platform", "Linux"}, {"app_version", "1.2.52"}}));
  EXPECT_FALSE(error.contains("recent_flows"));

  const json& report = events[1];
  EXPECT_EQ(report["event_type"], "lane_rules");
  EXPECT_EQ(report["event_level"], "info");
  EXPECT_EQ(report["device_id"], "dev-1");
  EXPECT_EQ(report["user_id"], "42");
  EXPECT_EQ(report["timestamp"], 1797681600);
  EXPECT_EQ(report["trace_id"].get<std::string>().rfind("lane-rules-", 0), 0u);
  EXPECT_EQ(report["event_data"], (json{{"source", "lane_rules_telemetry"}, {"report", "ready"}, {"state", "ready"},
                                        {"platform", "Linux"}, {"app_version", "1.2.52"}}));

  // The service's mute stops the reports; anomalies still go.
  test::waitFor(service.operational().muteLaneRules());
  ASSERT_TRUE(mutedUntil);
  auto muted = make();
  EXPECT_FALSE(test::waitFor(muted.report("ready", {{"state", "ready"}})));
  // A muted report returns false and is counted as skipped, so the loss can still be seen.
  EXPECT_EQ(muted.skipCount("lane_rules_skipped_muted"), 1);
  EXPECT_TRUE(test::waitFor(muted.reportAnomaly("timeout", {{"detail", "poll"}})));
  events = journal();
  // Two entries from before the mute plus the new anomaly; the muted report has left none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event_data"]["error_type"], "timeout");
}

}  // namespace
}  // namespace kq
