/*
 * Drives the lifecycle observers with reported states and a fake clock, and counts what reaches
 * their callbacks. Each test uses its own AppLifecycleBroadcast rather than the process-wide one,
 * so no state or observer carries over between tests. Time moves only through clock.advance, which
 * lets the limits be checked to the millisecond.
 */
#include "client/shell/desktop/app_lifecycle_observers.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/lanes/entry_pool.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using S = AppLifecycleState;

class RecordingPool : public EntryPool {
 public:
  void onForeground() override { ++foregrounds; }
  void onBackground() override { ++stops; }
  int foregrounds = 0;
  int stops = 0;
};

// The shell is declared last because its callbacks use the other members: it is built after them
// and destroyed before them.
class RootShellLifecycleTest : public ::testing::Test {
 protected:
  RootShellLifecycleTest()
      : shell(source, clock,
              {[this]() -> QCoro::Task<void> {
                 ++refreshes;
                 // With `hold` set, the refresh is counted and then stays suspended until the test
                 // completes it. Without it, the refresh ends within the report that started it.
                 if (hold) co_await hold->future();
                 if (failRefresh) throw StateError("panel down");
               },
               [this] { return checkDone; }, [this] { return shown; }, &pool,
               [this](bool foreground) { coreForeground = foreground; }}) {}

  test::FakeClock clock;
  AppLifecycleBroadcast source;
  RecordingPool pool;
  int refreshes = 0;
  bool checkDone = true;
  bool shown = true;
  bool failRefresh = false;
  std::optional<bool> coreForeground;
  std::optional<Completer<void>> hold;
  RootShellLifecycle shell;
};

TEST_F(RootShellLifecycleTest, RefreshAtMostEveryFortyFiveSecondsWhileThePoolResumesEveryTime) {
  struct Step {
    std::chrono::milliseconds wait;  // before hiding and showing again
    int refreshes;
    int foregrounds;
  };
  source.report(S::resumed);  // the first resume refreshes at once
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(pool.foregrounds, 1);
  // The clock reads 10, 44.999, 45, 89 and 90 s at the five resumes. Refreshes begin at 0, 45 and
  // 90 s: 44.999 s is 1 ms short, and 89 s is only 44 s after the second. The pool has no such
  // spacing and gains one call per resume.
  for (const Step& s : {Step{10s, 1, 2}, Step{34999ms, 1, 3}, Step{1ms, 2, 4}, Step{44s, 2, 5}, Step{1s, 3, 6}}) {
    clock.advance(s.wait);
    source.report(S::hidden);
    EXPECT_EQ(coreForeground, false);
    source.report(S::resumed);
    EXPECT_EQ(coreForeground, true);
    EXPECT_EQ(refreshes, s.refreshes) << s.wait.count();
    EXPECT_EQ(pool.foregrounds, s.foregrounds);
  }
  EXPECT_EQ(pool.stops, 5);
  source.report(S::inactive);  // unfocused but visible: nothing stops
  source.report(S::paused);
  EXPECT_EQ(pool.stops, 6);
}

TEST_F(RootShellLifecycleTest, NoSecondRefreshWhileOneRunsAndAFailureClearsTheMark) {
  hold.emplace();
  source.report(S::resumed);
  EXPECT_TRUE(shell.throttleRunning());
  // Past the 45 s spacing, so only the running mark can refuse the next resume.
  clock.advance(60s);
  source.report(S::resumed);
  EXPECT_EQ(refreshes, 1);
  // Read after the await, so setting it now still makes the suspended refresh fail.
  failRefresh = true;
  hold->complete();
  // Lets the resumed refresh run to its end, where the mark is cleared.
  test::drainEvents();
  EXPECT_FALSE(shell.throttleRunning());
  source.report(S::resumed);  // 60 s after the failed one began
  EXPECT_EQ(refreshes, 2);
}

TEST_F(RootShellLifecycleTest, ThePoolWaitsForTheInitialTunnelCheck) {
  checkDone = false;
  source.report(S::resumed);
  EXPECT_EQ(pool.foregrounds, 0);
  EXPECT_FALSE(shell.foregroundStarted());
  checkDone = true;
  // The check is done by now, but the reported state is hidden, so the direct call below is
  // refused for that reason alone.
  source.report(S::hidden);
  shell.startForegroundOnce();  // the check ends while the window is away
  EXPECT_FALSE(shell.foregroundStarted());
  source.report(S::resumed);
  EXPECT_TRUE(shell.foregroundStarted());
  EXPECT_EQ(pool.foregrounds, 1);
}

TEST_F(RootShellLifecycleTest, AShellNoLongerShownIgnoresTheLifecycle) {
  shown = false;
  source.report(S::resumed);
  source.report(S::hidden);
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(pool.stops, 0);
  // Still empty, which shows that the callback was not called at all, not even with false.
  EXPECT_FALSE(coreForeground.has_value());
}

TEST(ChatPollLifecycle, PollsEveryThreeSecondsWhileInFrontOfAnOpenSession) {
  struct Case {
    std::string status;
    std::optional<std::string> session;
    bool polls;
  };
  // The last case has an open status but no session id, which is enough to prevent polling.
  for (const Case& c : {Case{"open", "s-1", true}, Case{"closed", "s-1", false}, Case{"resolved", "s-1", false},
                        Case{"open", std::nullopt, false}}) {
    SCOPED_TRACE(c.status);
    test::FakeClock clock;
    AppLifecycleBroadcast source;
    int polls = 0;
    ChatPollLifecycle chat(source, clock, {[&] { return c.status; }, [&] { return c.session; }, [&] { ++polls; }});
    source.report(S::resumed);
    source.report(S::resumed);  // a running timer is not doubled
    clock.advance(9s);
    // Four polls: one at once on the resume, then at 3, 6 and 9 s. Had the second resume polled or
    // started another timer, there would be more.
    EXPECT_EQ(polls, c.polls ? 4 : 0);
    source.report(S::hidden);
    EXPECT_FALSE(chat.polling());
    clock.advance(9s);
    // Nine more seconds while hidden add nothing, as the timer was cancelled.
    EXPECT_EQ(polls, c.polls ? 4 : 0);
    source.report(S::resumed);  // polls at once again
    EXPECT_EQ(polls, c.polls ? 5 : 0);
  }
}

TEST(AppLifecycleBroadcast, QtStatesAndTheCurrentState) {
  struct Case {
    Qt::ApplicationState qt;
    S state;
  };
  for (const Case& c : {Case{Qt::ApplicationActive, S::resumed}, Case{Qt::ApplicationInactive, S::inactive},
                        Case{Qt::ApplicationHidden, S::hidden}, Case{Qt::ApplicationSuspended, S::paused}}) {
    EXPECT_EQ(lifecycleStateOf(c.qt), c.state);
  }
  AppLifecycleBroadcast source;
  EXPECT_FALSE(source.current().has_value());
  source.report(S::hidden);
  EXPECT_EQ(source.current(), S::hidden);
}

TEST(AuthGateLifecycle, RechecksOnlyOnResumeWhenTheGateMay) {
  AppLifecycleBroadcast source;
  bool may = false;
  int rechecks = 0;
  {
    AuthGateLifecycle gate(source, {[&] { return may; }, [&] { ++rechecks; }});
    // The gate may not recheck yet, so this resume is not counted. The inactive report below is
    // not either, although `may` is true by then, which leaves one recheck from the last resume.
    source.report(S::resumed);
    may = true;
    source.report(S::inactive);
    source.report(S::resumed);
    EXPECT_EQ(rechecks, 1);
  }
  source.report(S::resumed);  // released: no longer registered
  EXPECT_EQ(rechecks, 1);
}

}  // namespace
}  // namespace kq
