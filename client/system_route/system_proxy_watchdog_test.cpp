/*
 * Drives the watchdog through scripted observations on a fake clock and compares what it reports,
 * how often it observes and which flags it shows. The Rig feeds the script to the observe callback
 * and collects the reports; a test moves time by whole periods, or by parts of one to reach the
 * edge of the budget. A step that hangs leaves a Completer in the Rig, with which the test ends
 * the check at a moment of its choice.
 */
#include "client/system_route/system_proxy_watchdog.h"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/ui_dispatch.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Obs = SystemProxyObservation;

// One scripted watchdog on a fake clock: each observation takes the next step of the script.
struct Rig {
  enum class Step { healthy, mismatch, unknown, fails, hangs };

  Rig() {
    detail::ensureUiDispatcher();
    SystemProxyWatchdog::Setup setup;
    setup.clock = &clock;
    setup.observe = [this]() { return observe(); };
    setup.report = [this](Obs o) { reports.push_back(o); };
    setup.shouldObserve = [this] { return active; };
    watchdog = std::make_unique<SystemProxyWatchdog>(std::move(setup));
  }
  ~Rig() {
    // Ends a check that still hangs and lets its coroutines run out while the members they use
    // exist.
    if (hanging && !hanging->isCompleted()) hanging->complete(Obs::healthy);
    test::drainEvents();
  }

  QCoro::Task<Obs> observe() {
    ++observations;
    // A script that has run out answers healthy, so further periods need no steps of their own.
    const Step step = script.empty() ? Step::healthy : script.front();
    if (!script.empty()) script.pop_front();
    switch (step) {
      case Step::healthy: co_return Obs::healthy;
      case Step::mismatch: co_return Obs::mismatch;
      case Step::unknown: co_return Obs::unknown;
      case Step::fails: throw std::runtime_error("registry read failed");
      case Step::hangs: {
        // Holds one pending check at a time: another hanging step would replace this Completer.
        hanging.emplace();
        auto wait = hanging->future();
        co_return co_await wait;
      }
    }
    co_return Obs::unknown;
  }

  // One period of the timer, and whatever it set off.
  void period() {
    clock.advance(SystemProxyWatchdog::kInterval);
    test::drainEvents();
  }

  test::FakeClock clock;
  std::deque<Step> script;
  std::vector<Obs> reports;
  bool active = true;
  int observations = 0;
  std::optional<Completer<Obs>> hanging;
  // Declared last and so destroyed first, while the clock and the lists used by its callbacks
  // still exist.
  std::unique_ptr<SystemProxyWatchdog> watchdog;
};

using Step = Rig::Step;

TEST(SystemProxyWatchdog, OnlyTheSecondBadResultInARowIsReported) {
  struct Case {
    std::string name;
    std::deque<Step> script;
    std::vector<Obs> reports;
    int streakAfter;
  };
  // Three mismatches give two reports: the streak reaches 1 (silent), 2 (reported) and 3
  // (reported). A healthy result in between puts it back to 0, so the mismatch after it counts as
  // 1 again.
  const std::vector<Case> cases{
      {"one mismatch then healthy", {Step::mismatch, Step::healthy}, {Obs::healthy}, 0},
      {"mismatches in a row", {Step::mismatch, Step::mismatch, Step::mismatch}, {Obs::mismatch, Obs::mismatch}, 3},
      {"a failing check is unknown", {Step::fails, Step::fails}, {Obs::unknown}, 2},
      {"kinds mix in one streak", {Step::mismatch, Step::unknown}, {Obs::unknown}, 2},
      {"healthy breaks the streak", {Step::mismatch, Step::healthy, Step::mismatch}, {Obs::healthy}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script = c.script;
    rig.watchdog->start();
    for (std::size_t i = 0; i < c.script.size(); ++i) rig.period();
    EXPECT_EQ(rig.reports, c.reports);
    EXPECT_EQ(rig.watchdog->nonHealthyStreak(), c.streakAfter);
    EXPECT_EQ(rig.observations, static_cast<int>(c.script.size()));
  }
}

TEST(SystemProxyWatchdog, AHangingCheckIsReportedOncePerGenerationAndNeverOverlapped) {
  Rig rig;
  rig.script = {Step::hangs};
  rig.watchdog->start();
  rig.period();
  EXPECT_TRUE(rig.watchdog->inFlight());
  // The check began with the tick at 30 s, so its 15 s budget ends at 45 s; this stops 1 ms short
  // of that.
  rig.clock.advance(SystemProxyWatchdog::kBudget - 1ms);
  test::drainEvents();
  EXPECT_TRUE(rig.reports.empty());
  rig.clock.advance(1ms);
  test::drainEvents();
  EXPECT_EQ(rig.reports, std::vector<Obs>{Obs::unknown}) << "at once, not waiting for a second";
  EXPECT_TRUE(rig.watchdog->timedOut());

  // These ticks find the check in flight and timed out, but this generation has had its report.
  for (int i = 0; i < 3; ++i) rig.period();
  EXPECT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.observations, 1) << "no check beside the hanging one";

  rig.watchdog->start();  // a restart: new generation
  // The first tick of the new generation reports the old hang again, the second one stays silent:
  // two reports in all.
  rig.period();
  rig.period();
  EXPECT_EQ(rig.reports, (std::vector<Obs>{Obs::unknown, Obs::unknown}));
  EXPECT_EQ(rig.observations, 1);

  rig.hanging->complete(Obs::healthy);  // late: its generation is gone, nothing reported
  test::drainEvents();
  EXPECT_FALSE(rig.watchdog->inFlight());
  EXPECT_FALSE(rig.watchdog->timedOut());
  EXPECT_EQ(rig.reports.size(), 2u);
  // With the flags cleared this tick observes again; the script is empty, so the result is healthy
  // and is reported at once.
  rig.period();
  EXPECT_EQ(rig.observations, 2);
  EXPECT_EQ(rig.reports.back(), Obs::healthy);
}

TEST(SystemProxyWatchdog, ResultsOutsideTheirGenerationOrConditionAreDropped) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> whileChecking;
  };
  const std::vector<Case> cases{
      {"stopped", [](Rig& r) { r.watchdog->stop(); }},
      {"restarted", [](Rig& r) { r.watchdog->start(); }},
      {"condition gone", [](Rig& r) { r.active = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // With the condition gone the streak is still 1, so the second mismatch would be reported if
    // it were not dropped. Stopping and restarting clear the streak as well.
    rig.script = {Step::mismatch, Step::hangs};
    rig.watchdog->start();
    rig.period();  // first mismatch: streak 1
    rig.period();
    c.whileChecking(rig);
    rig.hanging->complete(Obs::mismatch);
    test::drainEvents();
    EXPECT_TRUE(rig.reports.empty());
  }

  Rig idle;
  idle.active = false;
  idle.watchdog->start();
  idle.period();
  EXPECT_EQ(idle.observations, 0) << "no check while the condition does not hold";
  idle.watchdog->stop();
  idle.active = true;
  idle.period();
  EXPECT_EQ(idle.observations, 0) << "a stopped watchdog has no timer";
  // Calls tick directly, without the timer, to reach the check of started while the condition
  // holds.
  test::waitFor(idle.watchdog->tick());
  EXPECT_EQ(idle.observations, 0) << "nor does a tick of its own";
}

TEST(SystemProxyWatchdog, ALateResultAfterTheWatchdogIsGoneIsHarmless) {
  Rig rig;
  rig.script = {Step::hangs};
  rig.watchdog->start();
  rig.period();
  rig.watchdog.reset();
  rig.hanging->complete(Obs::mismatch);
  // Also moves the clock to the end of the check's budget, now that the watchdog is gone.
  rig.clock.advance(SystemProxyWatchdog::kBudget);
  test::drainEvents();
  EXPECT_TRUE(rig.reports.empty());
}

}  // namespace
}  // namespace kq
