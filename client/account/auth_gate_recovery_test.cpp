// The gate's background verification of an unverified saved session, in fake time: the growing
// schedule, the tunnel edge and the validation that cut a wait short, the deferral while paused,
// the auto-connect window; and the periodic refresh's start, at start-up and on every resume.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/account/auth_gate.h"
#include "client/account/testing/auth_gate_fixture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using View = AuthGate::View;

using test::ScriptedUsers;

// Runs a real AuthGate against scripted panel answers and a fake clock. The constructor makes the
// panel unreachable, so a test that wants a confirmed start-up must change users.answer before
// start().
class BackgroundRetryTest : public test::AuthGateFixture {
 protected:
  BackgroundRetryTest() { users.answer = ScriptedUsers::Answer::unreachable; }

  // The recovery parts go in before initState(), because the start-up it runs already uses them:
  // it schedules the first retry or starts the refresh. Draining then lets the queued work settle
  // before a test looks at the gate.
  void start() {
    AuthGateParts p = gateParts();
    p.mark = [this](const std::string& stage, const std::string& detail) {
      allMarks.push_back(stage + " " + detail);
      // The prefix is 30 characters long, so "auth.session.background_retry.scheduled" is kept as
      // "scheduled". Other stages land only in allMarks.
      if (stage.rfind("auth.session.background_retry.", 0) == 0) retryMarks.push_back(stage.substr(30) + " " + detail);
    };
    gate = std::make_unique<AuthGate>(std::move(p));
    AuthGate::RecoveryParts recovery;
    recovery.tunnelConnected = &tunnelEvents;
    recovery.sessionValidated = &validations;
    recovery.lifecycleState = [this] { return lifecycle; };
    recovery.refreshSession = [this](std::function<bool()> guard, std::function<QCoro::Task<void>()>) -> QCoro::Task<void> {
      // Records whether the guard held at the moment of the call; the second callback is ignored
      // and no refresh is done.
      refreshes.push_back(guard());
      co_return;
    };
    recovery.watchResumed = [this](std::function<void()> listener) {
      onResumed = std::move(listener);
      // Dropping the subscription empties onResumed, which lets a test see that the gate has
      // stopped listening.
      return Subscription([this] { onResumed = nullptr; });
    };
    gate->setRecoveryParts(std::move(recovery));
    gate->initState();
    test::drainEvents();
  }

  // The application comes back to the foreground.
  void resume() {
    if (onResumed) onResumed();
    test::drainEvents();
  }

  // A start-up whose saved session the panel could not confirm: the retries wait for attempt 1.
  void startUnverified() {
    // Checks the common starting point, then clears the marks and the call count, so that tests
    // count from the first retry and not from the start-up request.
    start();
    ASSERT_EQ(gate->view(), View::shell);
    ASSERT_TRUE(gate->backgroundRetriesRunning());
    ASSERT_EQ(retryMarks, std::vector<std::string>{"scheduled attempt=1 delay=30s"});
    retryMarks.clear();
    users.calls = 0;
  }

  // Another request's successful "user.info" for the current login.
  void validate() {
    // A repeated validation of the same login would leave the value unchanged, so it is announced
    // with publish() instead of set().
    if (validations.value() == cache.generation()) {
      validations.publish();
    } else {
      validations.set(cache.generation());
    }
    test::drainEvents();
  }

  // Draining after the clock moves lets due timers and the requests they start finish before the
  // next check.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    test::drainEvents();
  }

  // Requests still waiting fail as unreachable once the gate has gone.
  void TearDown() override {
    gate.reset();
    users.failHeld();
    AuthGateFixture::TearDown();
  }

  // The next case in the same test: a new gate over a fresh panel account.
  void restart() {
    // Also runs before the first start in the table test, so gate may still be null here. The old
    // gate goes first, so resetting tunnelEvents below cannot reach it as an edge.
    TearDown();
    users = {};
    users.answer = ScriptedUsers::Answer::unreachable;
    connected = false;
    tunnelEvents.set(false);
    lifecycle.reset();
    lastValidated.reset();
    registrations = 0;
    autoConnects.clear();
    retryMarks.clear();
    allMarks.clear();
    startUnverified();
  }

  // The gate gets pointers to these two, and it is an inherited member that outlives this class's
  // own; TearDown() therefore has to destroy it first.
  ObservableValue<bool> tunnelEvents{false};
  ObservableValue<std::int64_t> validations{-1};
  // Left empty, it does not hold retries back: the timer cases make their requests with no state
  // set.
  std::optional<AppLifecycleState> lifecycle;
  std::vector<bool> refreshes;
  std::function<void()> onResumed;
  std::vector<std::string> retryMarks, allMarks;
};

TEST_F(BackgroundRetryTest, ScheduleGrowsToTenMinutesAndNeverGivesUp) {
  startUnverified();
  // Delay before each attempt; from the fifth on it stays at 600 s.
  const std::vector<std::chrono::seconds> waits = {30s, 60s, 120s, 300s, 600s, 600s, 600s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const int attempt = static_cast<int>(i) + 1;
    // Stopping one second short shows that the request is not early: for the second wait, 59 s
    // leaves one call and the next second makes it two.
    advance(waits[i] - 1s);
    EXPECT_EQ(users.calls, static_cast<int>(i));
    advance(1s);
    EXPECT_EQ(users.calls, attempt);
    // The index is clamped because the last pass has no following entry: at i = 6 it stays 6, and
    // 600 s is expected again.
    const std::string next = std::to_string(waits[std::min(i + 1, waits.size() - 1)].count());
    EXPECT_EQ(retryMarks, (std::vector<std::string>{"inconclusive attempt=" + std::to_string(attempt),
                                                    "scheduled attempt=" + std::to_string(attempt + 1) + " delay=" +
                                                        next + "s"}));
    retryMarks.clear();
  }
  // After seven failures over 2310 s the user is still in the shell and nothing has been
  // registered.
  EXPECT_EQ(gate->view(), View::shell);
  EXPECT_EQ(registrations, 0);
}

// What ends a wait: the answer, the tunnel coming up, another request's validation; the
// auto-connect goes ahead only inside the window, in the foreground, with the tunnel never up.
TEST_F(BackgroundRetryTest, WhatEndsTheRetriesAndWhetherTheAutoConnectFollows) {
  enum class Cut { timer, tunnelEdge, validation, validationDuringAttempt };
  const struct {
    const char* name;
    Cut cut;
    // Fake time that passes before the cut; 0s marks the one case with its own path in the loop.
    std::chrono::seconds after;
    std::vector<std::string> marks;
    int requests;
    std::size_t autoConnects;
  } cases[] = {
      {"timer inside the window", Cut::timer, 30s, {"accepted attempt=1 auto_connect=allowed"}, 1, 1},
      {"tunnel connected", Cut::tunnelEdge, 5s, {"accepted attempt=1 auto_connect=withheld"}, 1, 0},
      {"validated elsewhere", Cut::validation, 5s, {"accepted attempt=1 via=user_info auto_connect=allowed"}, 0, 1},
      {"validated during an inconclusive attempt", Cut::validationDuringAttempt, 30s,
       {"accepted attempt=1 via=user_info auto_connect=allowed"}, 1, 1},
      {"after the window", Cut::timer, 0s, {}, 0, 0},  // driven to attempt 4 below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    if (c.after == 0s) {
      advance(30s + 60s + 120s);  // three inconclusive attempts: 210 s, the window closed at 180 s
      EXPECT_FALSE(gate->autoConnectWindowOpen());
      EXPECT_FALSE(gate->autoConnectClaim());
      retryMarks.clear();
      users.answer = ScriptedUsers::Answer::accept;
      // The fourth wait is 300 s, so this attempt runs 510 s after the start: the session is
      // accepted, but too late for the auto-connect.
      advance(300s);
      EXPECT_EQ(retryMarks, std::vector<std::string>{"accepted attempt=4 auto_connect=withheld"});
      EXPECT_TRUE(autoConnects.empty());
      continue;
    }
    switch (c.cut) {
      case Cut::timer:
        users.answer = ScriptedUsers::Answer::accept;
        advance(c.after);
        break;
      case Cut::tunnelEdge:
        // Set before the edge, since the edge itself starts the request, 25 s ahead of the timer.
        users.answer = ScriptedUsers::Answer::accept;
        advance(c.after);
        tunnelEvents.set(true);
        test::drainEvents();
        break;
      case Cut::validation:
        advance(c.after);
        validate();
        break;
      case Cut::validationDuringAttempt:
        // A hanging answer keeps the request in flight, so that the validation arrives in the
        // middle of the attempt.
        users.answer = ScriptedUsers::Answer::hang;
        advance(c.after);
        ASSERT_EQ(users.held.size(), 1u);
        validate();
        // The validation takes effect only when the attempt ends; the failure is then marked as
        // accepted via user_info, not as inconclusive.
        EXPECT_TRUE(retryMarks.empty());
        users.failHeld();
        test::drainEvents();
        break;
    }
    EXPECT_EQ(retryMarks, c.marks);
    EXPECT_EQ(users.calls, c.requests) << ::testing::PrintToString(allMarks);
    EXPECT_EQ(autoConnects.size(), c.autoConnects);
    EXPECT_EQ(registrations, 1);
    EXPECT_FALSE(gate->backgroundRetriesRunning());
    // An hour is longer than the largest delay of 600 s, so a leftover timer would show up as
    // another request.
    advance(1h);
    EXPECT_EQ(users.calls, c.requests);  // nothing scheduled is left
  }
}

TEST_F(BackgroundRetryTest, ATunnelEdgeDuringAnAttemptRerunsOnceAfterIt) {
  startUnverified();
  users.answer = ScriptedUsers::Answer::hang;
  advance(30s);
  ASSERT_EQ(users.held.size(), 1u);
  tunnelEvents.set(true);
  // Down and up again gives a second rising edge during the same attempt; both together lead to a
  // single rerun.
  tunnelEvents.set(false);
  tunnelEvents.set(true);
  test::drainEvents();
  EXPECT_EQ(users.calls, 1);  // never two at once
  // The rerun starts as soon as the held request fails, so its answer must be in place first.
  users.answer = ScriptedUsers::Answer::accept;
  users.failHeld();
  test::drainEvents();
  EXPECT_EQ(users.calls, 2);
  // No "scheduled" mark stands between the two: the rerun does not wait out the 60 s delay.
  EXPECT_EQ(retryMarks, (std::vector<std::string>{"inconclusive attempt=1", "accepted attempt=2 auto_connect=withheld"}));
}

TEST_F(BackgroundRetryTest, APausedAppDefersTheAttemptWithoutARequest) {
  startUnverified();
  lifecycle = AppLifecycleState::paused;
  advance(30s);
  EXPECT_EQ(users.calls, 0);
  // A deferral uses up neither the attempt number nor a step of the schedule: it stays attempt 1
  // with 30 s.
  EXPECT_EQ(retryMarks, std::vector<std::string>{"scheduled attempt=1 delay=30s deferred=background"});
  lifecycle = AppLifecycleState::resumed;
  users.answer = ScriptedUsers::Answer::accept;
  // The attempt now runs 60 s after the start, still inside the 180 s window, so the auto-connect
  // is allowed.
  advance(30s);
  EXPECT_EQ(users.calls, 1);
  EXPECT_EQ(retryMarks.back(), "accepted attempt=1 auto_connect=allowed");
}

TEST_F(BackgroundRetryTest, ARejectionReturnsToSignInAndASignOutSilencesTheSchedule) {
  startUnverified();
  users.answer = ScriptedUsers::Answer::reject;
  advance(30s);
  EXPECT_EQ(retryMarks.front(), "rejected attempt=1");
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_FALSE(gate->backgroundRetriesRunning());

  restart();
  test::waitFor(gate->logout());
  EXPECT_FALSE(gate->backgroundRetriesRunning());
  // Long enough for several attempts, had the sign-out left the schedule running.
  advance(1h);
  EXPECT_EQ(users.calls, 0);
  EXPECT_TRUE(retryMarks.empty());
}

TEST_F(BackgroundRetryTest, ASignedInStartUpStartsTheSessionRefresh) {
  users.answer = ScriptedUsers::Answer::accept;
  start();
  EXPECT_EQ(gate->view(), View::shell);
  // One refresh, with its guard already true when the gate asks for it.
  EXPECT_EQ(refreshes, std::vector<bool>{true});
  EXPECT_FALSE(gate->backgroundRetriesRunning());
}

TEST_F(BackgroundRetryTest, EveryResumeWhileSignedInStartsTheSessionRefreshUntilTheGateIsGone) {
  users.answer = ScriptedUsers::Answer::accept;
  start();
  resume();
  resume();
  // One from the start-up and one from each of the two resumes.
  EXPECT_EQ(refreshes, (std::vector<bool>{true, true, true}));
  test::waitFor(gate->logout());
  resume();  // signed out: no session to refresh
  EXPECT_EQ(refreshes.size(), 3u);
  gate->dispose();
  // Disposing the gate releases its resume subscription, and that clears the listener.
  EXPECT_FALSE(onResumed);
}

}  // namespace
}  // namespace kq
