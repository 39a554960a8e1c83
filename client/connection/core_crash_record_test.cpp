#include "client/connection/core_crash_record.h"

#include <gtest/gtest.h>


#include "client/foundation/build_commit.h"
#include "client/foundation/build_config.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// What the core failure hands to the crash report service, before the service's own bounds.
class CoreFailureReportTest : public ::testing::Test {
 protected:
  test::RecordingCrashReport queue;

  // Turns the captures into JSON so that tests can look fields up by key. The list is a copy made
  // at the call, so it must be fetched after the failures were recorded.
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const auto& r : queue.reports)
      out.push_back({{"crash_type", r.crashType}, {"error_message", r.errorMessage}, {"stack_trace", r.stackTrace},
                     {"extra", r.extra}});
    return out;
  }
};

// The input is longer than the limit and contains an address and port, so redaction and cutting
// both take effect in one text.
TEST_F(CoreFailureReportTest, CapturesTheCoreFailureWithRedactedBoundedLastError) {
  test::waitFor(recordCoreFailure(queue, "core_start_failed", "Mird core start failed (code: 3)",
                                  "dial 10.1.2.3:443: " + std::string(1500, 'e'), 10808, 10809));
  const auto stored = reports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["crash_type"], "mird_core_failure");
  EXPECT_EQ(stored[0]["error_message"], "Mird core start failed (code: 3)");
  EXPECT_EQ(stored[0]["stack_trace"], "");
  const json& extra = stored[0]["extra"];
  EXPECT_EQ(extra["failure_type"], "core_start_failed");
  EXPECT_EQ(extra["socks_port"], 10808);
  EXPECT_EQ(extra["http_port"], 10809);
  EXPECT_EQ(extra["engine"], "mird_ffi");
  const std::string lastError = extra["last_error"];
  const std::string head = "dial <ip-redacted>:<port>: ";
  // The redacted head has 27 characters, which leaves 1024 - 27 = 997 of the 1500 letters. The
  // marker follows outside the limit. Had the cut come before redaction, the number of letters
  // would differ.
  EXPECT_EQ(lastError, head + std::string(1024 - head.size(), 'e') + "...[truncated]");
}

// Exactly 1024 characters is the boundary: the limit is compared with "greater than", so the text
// stays whole and gets no marker.
TEST_F(CoreFailureReportTest, KeepsAShortLastErrorWholeAndLeavesOutAnEmptyOne) {
  test::waitFor(recordCoreFailure(queue, "core_start_timeout", "timeout", std::string(1024, 'e'), 1, 2));
  test::waitFor(recordCoreFailure(queue, "core_start_timeout", "timeout", "", 1, 2));
  auto stored = reports();
  ASSERT_EQ(stored.size(), 2u);
  // The report with last_error has five extra keys and the other has four, so sorting by size puts
  // it first and the checks do not depend on the order of capture.
  std::sort(stored.begin(), stored.end(), [](const json& a, const json& b) { return a["extra"].size() > b["extra"].size(); });
  EXPECT_EQ(stored[0]["extra"]["last_error"], std::string(1024, 'e'));
  EXPECT_FALSE(stored[1]["extra"].contains("last_error"));
}

TEST_F(CoreFailureReportTest, AFailedHealthCheckIsOnlyLogged) {
  // Has to exist before the call, so that the log line is written while the capture is active.
  test::LogCapture log;
  test::waitFor(recordCoreFailure(queue, "health_check_failed", "ports not ready", "x", 1, 2));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log.count("[MirdCore] Not recording health_check_failed as crash: ports not ready"), 1u);
}

// Passes the trail explicitly, so the test does not depend on a trail being installed for the
// process.
TEST(EngineExitTest, LeavesAnEngineExitBreadcrumb) {
  DiagRingLog trail([] { return std::map<std::string, std::string>{}; });
  recordEngineExit(trail, EngineExit{"dravi_state_stopped", json{{"attempt", 1}}});
  const auto records = trail.errorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["code"], "KQ-C207");
  EXPECT_EQ(records[0]["kind"], "engine_exit");
  EXPECT_EQ(records[0]["context"], "ne-abnormal-exit");
  EXPECT_EQ(records[0]["stage"], "dravi_state_stopped");
  EXPECT_EQ(records[0]["detail"], (json{{"attempt", 1}}));
}

// Starts from the real build values and replaces just the two that vary with machine and moment.
// Expected records therefore take version, commit and core hash from the build constants.
CrashUploadEnvironment fixedEnvironment() {
  auto environment = CrashUploadEnvironment::current();
  environment.osVersion = "Debian GNU/Linux 12 Build 6.1.0";
  environment.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
  return environment;
}

TEST(CrashUploadRecordTest, FillsWhatTheStoredReportLacks) {
  const auto environment = fixedEnvironment();
  EXPECT_EQ(environment.appVersion, build::kAppVersion);
  EXPECT_EQ(environment.buildNumber, build::kBuildNumber);

  const json record = buildCrashUploadRecord(json::object(), "dev-1", "linux", environment);
  // Comparing ordered_json objects also compares key order, so this literal pins the upload order.
  // It also shows which keys stay out when nothing is stored: error_message, crash_message,
  // tunnel_connected and extra_data.
  EXPECT_EQ(record, (json{{"crash_id", ""},
                          {"device_id", "dev-1"},
                          {"crash_type", "unknown"},
                          {"app_version", std::string(build::kAppVersion)},
                          {"build_number", std::string(build::kBuildNumber)},
                          {"build_commit", std::string(build::buildCommit())},
                          {"core_hash", std::string(build::kCoreHash)},
                          {"os_type", "linux"},
                          {"os_version", "Debian GNU/Linux 12 Build 6.1.0"},
                          {"stack_trace", ""},
                          {"logs", ""},
                          {"breadcrumbs", ""},
                          {"timestamp", 1767225600}}));
}

TEST(CrashUploadRecordTest, KeepsStoredValuesAndDerivesMessages) {
  // Holds both "extra" and "extra_data" to show which one wins, a null that must count as missing,
  // and a false that must not.
  const json stored = {{"crash_id", "c-1"},
                       {"crash_type", "mird_core_failure"},
                       {"app_version", "1.2.51"},
                       {"error_message", "  first line  \nsecond line"},
                       {"tunnel_connected", false},
                       {"extra", {{"a", 1}}},
                       {"extra_data", {{"b", 2}}},
                       {"timestamp", 1700000000},
                       {"breadcrumbs", nullptr}};
  const json record = buildCrashUploadRecord(stored, "dev-1", "linux", fixedEnvironment());
  EXPECT_EQ(record["crash_id"], "c-1");
  EXPECT_EQ(record["crash_type"], "mird_core_failure");
  EXPECT_EQ(record["app_version"], "1.2.51");
  EXPECT_EQ(record["logs"], "  first line  \nsecond line");
  EXPECT_EQ(record["error_message"], "  first line  \nsecond line");
  // Derived from error_message: the part before the newline, trimmed. The logs and error_message
  // above keep the spaces and the second line.
  EXPECT_EQ(record["crash_message"], "first line");
  EXPECT_EQ(record["breadcrumbs"], "");
  EXPECT_EQ(record["tunnel_connected"], false);
  EXPECT_EQ(record["extra_data"], (json{{"a", 1}}));
  EXPECT_EQ(record["timestamp"], 1700000000);

  // With no newline the 3000 letters are one first line, cut to 2048 without a marker, while logs
  // receives the full text. Without "extra", the stored "extra_data" is used.
  const json onlyExtraData = buildCrashUploadRecord(json{{"extra_data", {{"b", 2}}}, {"error_message", std::string(3000, 'm')}},
                                                    "dev-1", "linux", fixedEnvironment());
  EXPECT_EQ(onlyExtraData["extra_data"], (json{{"b", 2}}));
  EXPECT_EQ(onlyExtraData["crash_message"], std::string(2048, 'm'));
  EXPECT_EQ(onlyExtraData["logs"], std::string(3000, 'm'));
}

TEST(ClientCrashReportTest, SendsOnlyTheAllowListedKeys) {
  std::string operation;
  json sent;
  // Captures the locals by reference; that works because waitFor finishes the send before they go
  // out of scope.
  const ClientOperationSender send = [&](std::string op, json body) -> QCoro::Task<json> {
    operation = std::move(op);
    sent = std::move(body);
    co_return json{{"acknowledged", true}};
  };
  // Runs both steps as an upload would: building adds device_id and timestamp and renames "extra"
  // to "extra_data", then sending drops the first two.
  const json record = buildCrashUploadRecord(json{{"crash_id", "c-9"}, {"extra", {{"k", "v"}}}}, "dev-1", "linux",
                                             fixedEnvironment());
  const json answer = test::waitFor(sendClientCrashReport(record, send));
  EXPECT_EQ(answer, (json{{"acknowledged", true}}));
  EXPECT_EQ(operation, "client.crash.report");
  EXPECT_FALSE(sent.contains("device_id"));
  EXPECT_FALSE(sent.contains("timestamp"));
  EXPECT_EQ(sent["crash_id"], "c-9");
  EXPECT_EQ(sent["extra_data"], (json{{"k", "v"}}));

  // Skips the building step, so "extra" is still under its old name and the sender's own fallback
  // must supply "extra_data". That key is added after the allow-listed ones, hence its last place.
  test::waitFor(sendClientCrashReport(json{{"crash_id", "c-9"}, {"extra", {{"k", 1}}}, {"logs", "l"}, {"other", 1}}, send));
  EXPECT_EQ(sent, (json{{"crash_id", "c-9"}, {"logs", "l"}, {"extra_data", {{"k", 1}}}}));
}

TEST(ClientCrashReportTest, RefusesAReportWithoutADurableIdBeforeSending) {
  int calls = 0;
  const ClientOperationSender send = [&](std::string, json) -> QCoro::Task<json> {
    ++calls;
    co_return json::object();
  };
  // The four ways to lack an id: empty text, a number, no key, and a record that is not an object.
  for (const json& record : {json{{"crash_id", ""}}, json{{"crash_id", 5}}, json::object(), json("x")}) {
    try {
      test::waitFor(sendClientCrashReport(record, send));
      // Reached just when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << record;
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "client crash report has no durable crash_id");
    }
  }
  // Shows that the id is checked before the sender is called.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kq
