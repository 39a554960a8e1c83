#include "client/shell/startup/startup_prerequisites.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class StartupPrerequisitesTest : public ::testing::Test {
 protected:
  // The timeline keeps the addresses of the clock and the crash recorder, so both are declared
  // before it. It is set up with a transport that is not legacy and without a crash-report
  // setting.
  StartupPrerequisitesTest() : timeline({&clock, &crashes, false, {}}) {
    services.secureStorageKeyState = []() -> QCoro::Task<void> { co_return; };
  }
  // Matches a part of the line, so a test can name a stage without the elapsed time in front or
  // the detail behind it.
  bool hasMark(const std::string& text) const {
    for (const auto& line : timeline.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  test::FakeClock clock;
  test::RecordingCrashReport crashes;
  StartupTimeline timeline;
  StartupServices services;
};

TEST_F(StartupPrerequisitesTest, StepsRunInOrderAndAFailingStepDoesNotStopTheChain) {
  std::vector<std::string> order;
  services.prefsRecoveryStep = [&]() -> QCoro::Task<void> { order.push_back("prefs"); co_return; };
  services.postUpdateCleanupStep = [&]() -> QCoro::Task<void> { order.push_back("cleanup"); co_return; };
  services.settingsInit = [&]() -> QCoro::Task<void> {
    order.push_back("settings");
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // error then travels in the returned task and appears when the step is awaited, not at the
    // call.
    throw StateError("store unreadable");
    co_return;
  };
  services.secureStorageKeyState = [&]() -> QCoro::Task<void> { order.push_back("secure"); co_return; };
  services.sweepStaleSystemProxy = [&]() -> QCoro::Task<bool> { order.push_back("route"); co_return true; };
  StartupPrerequisites prerequisites(timeline, clock, services);
  test::waitFor(prerequisites.run());
  EXPECT_EQ(order, (std::vector<std::string>{"prefs", "cleanup", "settings", "secure", "route"}));
  // The settings failure gives one report, and the secure store and route steps still follow it in
  // the order above.
  EXPECT_EQ(crashes.kinds(), std::vector<std::string>{"startup_settings_init_failure"});
  EXPECT_TRUE(hasMark("system_route.stale_sweep.restored"));
  EXPECT_TRUE(hasMark("startup.prerequisites.data_ready"));
  // The data_ready mark comes earlier in the run; the whole run ends with ready.
  EXPECT_EQ(timeline.lastStage(), "startup.prerequisites.ready");
}

TEST_F(StartupPrerequisitesTest, TheSystemRouteStepMarksWhatTheSweepFoundOrThatThereIsNone) {
  struct Case {
    std::optional<bool> restored;  // none: no sweep service
    std::string mark;
  };
  for (const Case& c : {Case{std::nullopt, "system_route.stale_sweep.unavailable"},
                        Case{false, "system_route.stale_sweep.clean"},
                        Case{true, "system_route.stale_sweep.restored"}}) {
    SCOPED_TRACE(c.mark);
    // A timeline for each case keeps the marks of one sweep result out of the next comparison.
    StartupTimeline fresh({&clock, &crashes, false, {}});
    // Clears the sweep of the case before, so that the case with no value really runs without a
    // service.
    services.sweepStaleSystemProxy = nullptr;
    if (c.restored) services.sweepStaleSystemProxy = [restored = *c.restored]() -> QCoro::Task<bool> { co_return restored; };
    StartupPrerequisites prerequisites(fresh, clock, services);
    test::waitFor(prerequisites.systemRouteRestoreStep());
    std::vector<std::string> marks;
    for (const auto& line : fresh.lines())
      if (line.find("system_route.stale_sweep.") != std::string::npos) marks.push_back(line.substr(line.find("system_route")));
    // The full list is compared, so a second result mark or a missing start mark would fail the
    // case too.
    EXPECT_EQ(marks, (std::vector<std::string>{"system_route.stale_sweep.start", c.mark}));
  }
  // The recorder is shared by the three cases: neither a missing sweep nor one that finds nothing
  // counts as a failure.
  EXPECT_TRUE(crashes.kinds().empty());
}

// The desktop network recovery runs at every start after the sweep, whatever the sweep did; its
// failure is the connection's to keep and report, so the step goes on and reports nothing itself.
TEST_F(StartupPrerequisitesTest, TheSystemRouteStepRecoversTheDesktopNetworkingAfterAnySweep) {
  enum class Sweep { none, clean, throws };
  struct Case {
    const char* name;
    Sweep sweep;
    bool recoveryFails;
    std::vector<std::string> order;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"no sweep", Sweep::none, false, {"recover"}, {}},
      {"clean sweep", Sweep::clean, false, {"sweep", "recover"}, {}},
      {"failed sweep", Sweep::throws, false, {"sweep", "recover"}, {"startup_system_route_stale_sweep_failure"}},
      {"failed recovery", Sweep::clean, true, {"sweep", "recover"}, {}},
      {"both fail", Sweep::throws, true, {"sweep", "recover"}, {"startup_system_route_stale_sweep_failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder, timeline and log capture are new for each case, so the counts below start from
    // zero.
    test::RecordingCrashReport issues;
    StartupTimeline fresh({&clock, &issues, false, {}});
    test::LogCapture log;
    std::vector<std::string> order;
    services.sweepStaleSystemProxy = nullptr;
    if (c.sweep != Sweep::none) {
      // Whether the sweep throws is worked out here and kept as a bool in the lambda; the order is
      // noted before the throw, so a failing sweep still shows up in the list.
      services.sweepStaleSystemProxy = [&order, fails = c.sweep == Sweep::throws]() -> QCoro::Task<bool> {
        order.push_back("sweep");
        if (fails) throw StateError("backup unreadable");
        co_return false;
      };
    }
    services.recoverDesktopNetworking = [&order, fails = c.recoveryFails]() -> QCoro::Task<void> {
      order.push_back("recover");
      if (fails) throw StateError("Linux proxy restore unconfirmed for 1 desktop(s)");
      co_return;
    };
    StartupPrerequisites prerequisites(fresh, clock, services);
    test::waitFor(prerequisites.runOrderedPrerequisites());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(issues.kinds(), c.issues);
    // A failed recovery leaves exactly one log line, while the issue list above holds at most the
    // sweep's failure. When both fail, the case expects one issue and one log line.
    EXPECT_EQ(log.count("[Main] Desktop network recovery failed: StateError: Linux proxy restore unconfirmed"),
              c.recoveryFails ? 1u : 0u);
    // Run without the outer run(), the ordered part stops at data_ready and does not mark ready.
    EXPECT_EQ(fresh.lastStage(), "startup.prerequisites.data_ready");
  }
}

TEST_F(StartupPrerequisitesTest, SlowStepIsReportedOnceAndNotCutShort) {
  Completer<void> release;
  services.settingsInit = [&]() -> QCoro::Task<void> {
    auto wait = release.future();
    co_await wait;
  };
  StartupPrerequisites prerequisites(timeline, clock, services);
  // A QCoro task starts running when it is called, so the chain already waits in the settings step
  // before the clock moves.
  auto run = prerequisites.run();
  // 25 s is past the 20 s threshold, so the slow mark appears while the step is still waiting; its
  // ready mark comes only after the release.
  clock.advance(25s);
  EXPECT_TRUE(hasMark("startup.prerequisite.slow | stage=settings threshold_ms=20000"));
  EXPECT_FALSE(hasMark("settings.init.ready"));
  release.complete();
  test::waitFor(std::move(run));
  EXPECT_TRUE(hasMark("settings.init.ready"));
  int slow = 0;
  // Each comparison adds 0 or 1, which makes the sum the number of slow marks.
  for (const auto& line : timeline.lines()) slow += line.find("prerequisite.slow") != std::string::npos;
  EXPECT_EQ(slow, 1);
}

TEST_F(StartupPrerequisitesTest, AHangingIssueReportHoldsEachStepForTwoSecondsAtMost) {
  // With this set, the issue report does not finish until the last line of the test completes it.
  crashes.hang.emplace();
  services.settingsInit = []() -> QCoro::Task<void> {
    throw StateError("x");
    co_return;
  };
  StartupPrerequisites prerequisites(timeline, clock, services);
  auto run = prerequisites.run();
  // Lets the chain go as far as it can without time passing: the settings step has failed and
  // waits for its report, so the secure store step has not begun.
  test::drainEvents();
  EXPECT_FALSE(hasMark("secure_storage.init.start"));
  // Uses up the 2 s report budget, after which the chain goes on without the report.
  clock.advance(2s);
  test::waitFor(std::move(run));
  EXPECT_TRUE(hasMark("startup.prerequisites.ready"));
  crashes.hang->complete();
}

TEST_F(StartupPrerequisitesTest, MigrationFailureOfALockedStoreIsOnlyMarked) {
  services.secureStorageEnsureInitialized = []() -> QCoro::Task<void> {
    throw StateError("locked");
    co_return;
  };
  services.errorCategoryType = [](std::exception_ptr) { return std::string("secure_storage_locked"); };
  StartupPrerequisites prerequisites(timeline, clock, services);
  test::waitFor(prerequisites.run());
  // The migration runs beside the chain, so run() may end before it does; draining the events lets
  // its failure arrive before the checks.
  test::drainEvents();
  EXPECT_TRUE(hasMark("secure_storage.migration.failed | StateError: locked"));
  EXPECT_TRUE(crashes.kinds().empty());

  services.errorCategoryType = [](std::exception_ptr) { return std::string("other"); };
  // A second runner is needed to pick up the new category. The recorder was still empty, so the
  // one report below comes from this run.
  StartupPrerequisites again(timeline, clock, services);
  test::waitFor(again.run());
  test::drainEvents();
  EXPECT_EQ(crashes.kinds(), std::vector<std::string>{"startup_secure_storage_migration_failure"});
}

}  // namespace
}  // namespace kq
