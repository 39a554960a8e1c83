// Crash reports and native dumps against the local test panel: the records the upload builds, the
// "client.crash.report" operation and its acknowledgement, and what the panel holds afterwards,
// which carries none of the personal details the reports were captured with.
#include <filesystem>
#include <map>

#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "client/connection/core_crash_record.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/native_dumps.h"
#include "client/telemetry/panel/observation_sender.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/suite_panel.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Given both to the crash environment and to the panel client, so the reports name the device that
// is signed in.
const char* const kCrashDeviceId = "0123456789abcdef0123456789abcdef";

// Each form the crash redactor knows, as a user's machine would put it into an error.
const char* const kCrashCanaries[] = {"canary.user@example.org", "10.77.66.55", "2001:0db8:0000:0000:0000:ff00:0042:8329",
                                 "/home/canaryuser", "C:\\Users\\CanaryUser", "token=canarysecret",
                                 "123e4567-e89b-12d3-a456-426614174000", "+15551234567"};

// Spaces keep the canaries apart, so each one stands as a separate word for the redactor to
// recognise.
std::string allCanaries() {
  std::string text;
  for (const char* canary : kCrashCanaries) text += std::string(canary) + " ";
  return text;
}

// The panel is started once for the suite and reset for each test. The members build on one
// another in the order they are declared: the client needs the panel, folder, clock and core, the
// routes need the client, and the report service comes last because its environment sends through
// the routes. Moving one up would hand out references to something not yet built.
class CrashUploadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::SuitePanel::start(); }
  static void TearDownTestSuite() { test::SuitePanel::stop(); }

  CrashUploadTest() {
    // The fake clock starts at the real time because one test has a child process write a note,
    // and that file carries a real timestamp.
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    // An EXPECT is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("crashes@example.com", "secret-pass");
  }

  // Connects the service to the real record builder and the real panel route, and fixes the
  // folder, platform, device and system version. A captured report is thus stored under the
  // temporary folder, turned into upload parameters, and sent as a client observation.
  CrashReportEnvironment environment() {
    CrashReportEnvironment env;
    env.folder = dir.path() / "crash_logs";
    env.platform = "linux";
    env.deviceId = [] { return std::string(kCrashDeviceId); };
    env.osVersion = [] { return std::string("Debian GNU/Linux 12"); };
    env.uploadParams = [](const json& report, const std::string& deviceId, const std::string& platform) {
      return buildCrashUploadRecord(report, deviceId, platform);
    };
    env.reportCrash = [this](json params) -> QCoro::Task<json> {
      // Awaiting here keeps the sender lambda, a temporary of this expression, alive until the
      // send has finished.
      co_return co_await sendClientCrashReport(std::move(params), [this](std::string op, json body) {
        return sendClientObservation(routes, std::move(op), std::move(body));
      });
    };
    return env;
  }

  // What the panel has stored, read through its control interface and keyed by crash id.
  json held() const { return panel.controlGet("/crash_reports")["reports"]; }

  // Searches the serialized report, so a canary left in a key counts as well as one in a value.
  static void expectNoCanary(const json& report) {
    const std::string text = report.dump();
    for (const char* canary : kCrashCanaries) EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << text;
  }

  // The tests compare exact numbers of stored reports, so what an earlier test sent must not still
  // be there.
  test::TestPanel& panel = test::SuitePanel::reset();
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kCrashDeviceId};
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
  CrashReportService reports{environment(), clock};
};

TEST_F(CrashUploadTest, ReportsReachThePanelOnceWithoutPersonalDetails) {
  // Breadcrumbs are kept process-wide and are a further way for personal details to get into a
  // report, besides the fields passed to capture.
  DiagBreadcrumbs::instance().add("network", "peer " + allCanaries());
  const std::string canaries = allCanaries();
  // The canaries stand in the message, the stack, a value, a key and a nested list, so redaction
  // has to walk the whole structure. The last field is left empty here and filled in the second
  // capture, which covers both shapes.
  ASSERT_TRUE(test::waitFor(reports.capture({"zone_error", "failed for " + canaries, "at " + canaries,
                                             {{"peer", canaries}, {canaries, 1}, {"nested", {{"list", {canaries}}}}},
                                             std::nullopt})));
  ASSERT_TRUE(test::waitFor(reports.capture({"startup_timeout", "late " + canaries, "", {{"elapsed_ms", 25000}},
                                             std::string("00000 ms | boot ") + canaries})));
  test::waitFor(reports.uploadPending());
  EXPECT_TRUE(reports.pendingReports().empty());
  const json stored = held();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& [crashId, report] : stored.items()) {
    EXPECT_EQ(report["crash_id"], crashId);
    EXPECT_EQ(report["os_type"], "linux");
    EXPECT_EQ(report["app_version"], "1.2.52");
    expectNoCanary(report);
  }

  // A report the panel already took, sent again after a crash before its deletion, is not kept twice.
  const json first = stored.begin().value();
  // The repeated upload still has to count as a success, or a report the panel already holds would
  // stay in the local queue and be sent again.
  EXPECT_TRUE(test::waitFor(reports.uploadReport(first)));
  EXPECT_EQ(held().size(), 2u);
}

using DiagPrivacy = CrashUploadTest;

// Node and subscription names stand in a crash message as presented errors quote them; the panel's
// report names them by their positions only.
TEST_F(DiagPrivacy, QuotedNodeAndSubscriptionNamesInACrashMessageReachThePanelAsPositions) {
  // The hooks are process-wide, so the destructor resets them even when a failed ASSERT leaves the
  // test early; otherwise the names would reach later tests.
  struct Names {
    Names() {
      PresentationHooks names;
      names.nodeNames = [] { return std::vector<std::string>{"Canary Tokyo 3", "Canary Osaka 7"}; };
      names.subscriptionNames = [] { return std::vector<std::string>{"Canary Ads List"}; };
      PresentationHooks::install(names);
    }
    ~Names() { PresentationHooks::install({}); }
  } names;
  // The literal is split before the subscription name because a hex escape takes in as many hex
  // digits as follow, and the C and a of Canary would be read as part of it. The message uses
  // three kinds of quotation marks: straight double, curly and single.
  const std::string message = "node \"Canary Osaka 7\" refused; \xE6\x8B\xA6\xE6\x88\xAA\xE8\xA7\x84\xE5\x88\x99"
                              "\xE2\x80\x9C" "Canary Ads List\xE2\x80\x9D failed; 'Canary Tokyo 3' " + allCanaries();
  ASSERT_TRUE(test::waitFor(reports.capture({"mird_core_failure", message, "", json::object(), std::nullopt})));
  test::waitFor(reports.uploadPending());
  const json stored = held();
  ASSERT_EQ(stored.size(), 1u);
  const json report = stored.begin().value();
  const std::string text = report.dump();
  for (const char* name : {"Canary Tokyo 3", "Canary Osaka 7", "Canary Ads List"})
    EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << text;
  // Positions count from 1 in the order the provider lists the names, so Osaka, the second,
  // becomes node#2 and Tokyo node#1. The quotation marks around them stay.
  EXPECT_NE(report.value("error_message", "").find("node \"node#2\" refused"), std::string::npos) << text;
  EXPECT_NE(report.value("error_message", "").find("'node#1'"), std::string::npos) << text;
  expectNoCanary(report);
}

// The earlier local queue wrote its reports in clear; they still leave redacted, under their own name.
TEST_F(CrashUploadTest, AReportOfTheEarlierQueueReachesThePanelRedacted) {
  const std::string canaries = allCanaries();
  // This older record has no crash id, system type or device id. The id checked below is the file
  // name without its extension, and the system type comes from the environment.
  const json legacy{{"v", 1},
                    {"crash_type", "startup_timeout"},
                    {"timestamp", "2026-12-14T17:17:11.123Z"},
                    {"error_message", "late for " + canaries},
                    {"stack_trace", "at " + canaries},
                    {"extra", {{"peer", canaries}, {canaries, {{"list", {canaries}}}}}},
                    {"breadcrumbs", "[network] " + canaries}};
  fs::create_directories(dir.path() / "crash_logs");
  writeFileAtomic(dir.path() / "crash_logs" / "report_1765000000000000_0.json", legacy.dump());
  test::waitFor(reports.uploadPending());
  EXPECT_TRUE(reports.pendingReports().empty());
  const json stored = held();
  ASSERT_TRUE(stored.contains("report_1765000000000000_0")) << stored.dump();
  const json report = stored.at("report_1765000000000000_0");
  // The null default turns a missing field into a failed comparison instead of an exception.
  EXPECT_EQ(report.value("crash_type", json()), "startup_timeout");
  EXPECT_EQ(report.value("os_type", json()), "linux");
  expectNoCanary(report);
}

// The dump key in memory, as the secure store would keep it.
class NativeDumpUploadTest : public CrashUploadTest {
 protected:
  // Declared before enc, whose callbacks read and write it.
  std::map<std::string, CrashDumpEnc::Bytes> store;
  CrashDumpEnc enc{{[this](std::string key) -> QCoro::Task<std::optional<CrashDumpEnc::Bytes>> {
                      const auto it = store.find(key);
                      // A key not stored yet reads as an empty optional, so the first use starts
                      // without one.
                      co_return it == store.end() ? std::nullopt : std::optional(it->second);
                    },
                    [this](std::string key, CrashDumpEnc::Bytes bytes) -> QCoro::Task<void> {
                      store[key] = std::move(bytes);
                      co_return;
                    }}};
};

TEST_F(NativeDumpUploadTest, ANativeDumpIsUploadedRedactedAndDeleted) {
  const fs::path dumps = dir.path() / "dravi_crash";
  fs::create_directories(dumps);
  const fs::path plain = dumps / "signal-crash-1766000000000.txt";
  // The frame line has long hexadecimal numbers next to the canaries. They are needed to make
  // sense of the dump, so the redactor must remove the canaries and leave those numbers untouched,
  // as the stack trace check below confirms.
  writeFileAtomic(plain, "signal 11 (SIGSEGV)\n#00 abs 0000007f12345678 virt 0000000000123456 x\n" + allCanaries());
  // Dated 10 seconds before the fake clock, like a dump left by an earlier run. File times use
  // their own clock, hence the conversion.
  fs::last_write_time(plain, std::chrono::file_clock::from_sys(clock.now() - 10s));
  NativeDumps native([&] { return dumps; }, enc, reports, clock);
  test::waitFor(native.uploadNativeDumps());
  // The folder must be completely empty, so neither the plain dump nor any other copy of it may
  // remain.
  EXPECT_TRUE(fs::is_empty(dumps));
  const json stored = held();
  // Indexing a const object with a missing key is undefined, so presence is asserted first.
  ASSERT_TRUE(stored.contains("signal-crash-1766000000000"));
  const json& report = stored["signal-crash-1766000000000"];
  EXPECT_EQ(report["crash_type"], "native_signal");
  EXPECT_NE(report["stack_trace"].get<std::string>().find("#00 abs 0000007f12345678 virt 0000000000123456"),
            std::string::npos);
  expectNoCanary(report);
}

// The run before died of a SIGSEGV in the debug core: the next start uploads its note and deletes it.
TEST_F(NativeDumpUploadTest, TheNoteOfACoreThatDiedOfASignalIsUploadedOnceAndDeleted) {
  const fs::path dumps = dir.path() / "dravi_crash";
  fs::create_directories(dumps);
  // The crash has to happen in a child process, as the signal would end the test itself.
  const auto run = test::runChild({KQ_DEBUG_TRIGGER_CHILD, KQ_DEBUG_CORE, dumps.string(), "dravi_debug_segfault"},
                                  dir.file("child.out"));
  // Checks that the signal really ended the child: a handler that wrote its note and then exited
  // normally would fail here.
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.status;
  ASSERT_EQ(std::distance(fs::directory_iterator(dumps), fs::directory_iterator()), 1);
  const fs::path note = fs::directory_iterator(dumps)->path();
  // The file name without its extension is the crash id under which the panel is expected to hold
  // the report.
  const std::string crashId = note.stem().string();
  ASSERT_TRUE(crashId.starts_with("signal-crash-")) << crashId;
  clock.advance(1min);  // the next start, well after the note was written

  NativeDumps native([&] { return dumps; }, enc, reports, clock);
  test::waitFor(native.uploadNativeDumps());
  EXPECT_TRUE(fs::is_empty(dumps));
  const json stored = held();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  ASSERT_TRUE(stored.contains(crashId)) << stored.dump();
  EXPECT_EQ(stored[crashId]["crash_type"], "native_signal");
  EXPECT_NE(stored[crashId]["stack_trace"].get<std::string>().find("SIGSEGV"), std::string::npos) << stored.dump();

  // A second pass finds no note left and must not add a report.
  test::waitFor(native.uploadNativeDumps());
  EXPECT_EQ(held().size(), 1u);
}

}  // namespace
}  // namespace kq
