/*
 * Checks the timeline's line format, its size limits, the watchdog and the crash record of a
 * start-up issue. The timelines of a test share one hand-moved clock and one recorder, so report
 * and upload counts add up across them while the marks stay separate.
 */
#include "client/shell/startup/startup_timeline.h"

#include <gtest/gtest.h>

#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class StartupTimelineTest : public ::testing::Test {
 protected:
  StartupTimeline make(bool legacy = false) {
    return StartupTimeline({&clock, &crashes, legacy, {}});
  }
  test::FakeClock clock;
  test::RecordingCrashReport crashes;
};

TEST_F(StartupTimelineTest, MarkLinesArePaddedTrimmedAndBounded) {
  auto timeline = make();
  timeline.mark("startup.begin");  // a mark before begin() starts the clock; no watchdog here
  clock.advance(7ms);
  timeline.mark("main.enter", "   ");
  // 7 ms and 123449 ms make 123456 ms, one digit more than the padding width.
  clock.advance(123449ms);
  timeline.mark("startup.prerequisite.slow", "  stage=settings threshold_ms=20000 ");
  EXPECT_EQ(timeline.lines()[0], "00000 ms | startup.begin");
  EXPECT_EQ(timeline.lines()[1], "00007 ms | main.enter");
  EXPECT_EQ(timeline.lines()[2], "123456 ms | startup.prerequisite.slow | stage=settings threshold_ms=20000");
  EXPECT_EQ(timeline.lastStage(), "startup.prerequisite.slow");

  // The three earlier lines and these 120 exceed the limit of 120 by three, so exactly the earlier
  // three drop out and step.0 is first.
  for (int i = 0; i < 120; ++i) timeline.mark("step." + std::to_string(i));
  ASSERT_EQ(timeline.lines().size(), 120u);
  EXPECT_EQ(timeline.lines().front(), "123456 ms | step.0");
  // Lines of 19, 20 and 21 units with their breaks: step.0 to step.9 take 190, step.10 to step.99
  // take 1800, and two more make 2032. The next would reach 2053, so the text ends at step.101.
  auto text = timeline.text();
  EXPECT_LE(text.size(), 2048u);
  EXPECT_EQ(text.rfind("123456 ms | step.0\n", 0), 0u);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StartupTimelineTest, WatchdogReportsOnceUnlessCompleted) {
  auto timeline = make();
  timeline.begin();
  clock.advance(24999ms);
  EXPECT_TRUE(crashes.reports.empty());
  clock.advance(1ms);
  // The watchdog's report runs detached, so the events are drained before it is counted.
  test::drainEvents();
  ASSERT_EQ(crashes.reports.size(), 1u);
  EXPECT_EQ(crashes.reports[0].crashType, "startup_timeout");
  EXPECT_EQ(crashes.reports[0].errorMessage, "Startup did not complete before watchdog timeout");
  EXPECT_EQ(crashes.reports[0].extra["startup_completed"], false);
  // The kind was reported before, so this call returns before it marks or captures anything.
  test::waitFor(timeline.reportStartupIssue("startup_timeout", "again"));
  EXPECT_EQ(crashes.reports.size(), 1u);
  timeline.complete("startup.authenticated");
  EXPECT_EQ(timeline.lines().back(), "25000 ms | startup.authenticated");

  auto early = make();
  early.begin();
  early.complete("startup.unauthenticated");
  // Well past the 25 s, but completion cancelled the watchdog; the one report is still the first
  // timeline's.
  clock.advance(60s);
  test::drainEvents();
  EXPECT_EQ(crashes.reports.size(), 1u);
}

TEST_F(StartupTimelineTest, ReportCutsLongMessagesAndSuppressesUploadOutsideLegacy) {
  auto timeline = make();
  timeline.begin();
  test::waitFor(timeline.reportStartupIssue("startup_settings_init_failure", std::string(3000, 'x'), true,
                                            nlohmann::ordered_json::object(), std::string("StateError: bad")));
  ASSERT_EQ(crashes.reports.size(), 1u);
  const auto& r = crashes.reports[0];
  // The 3000 characters fill the limit alone, so the appended error is cut from the message and is
  // found in the report mark instead.
  EXPECT_EQ(r.errorMessage.size(), 2048u + std::string("...[truncated]").size());
  // The stage from before the report, although startup.report was marked before the capture.
  EXPECT_EQ(r.extra["current_stage"], "startup.begin");
  EXPECT_EQ(timeline.lines()[1], "00000 ms | startup.report | startup_settings_init_failure | StateError: bad");
  EXPECT_EQ(timeline.lines().back(), "00000 ms | startup.report.upload_suppressed | non_legacy_transport");
  EXPECT_EQ(crashes.uploads, 0);

  auto legacy = make(true);
  // Legacy transport with no crash-report setting uploads once; begin() is not needed for a
  // report.
  test::waitFor(legacy.reportStartupIssue("startup_desktop_window_failure", "x"));
  EXPECT_EQ(crashes.uploads, 1);
}

}  // namespace
}  // namespace kq
