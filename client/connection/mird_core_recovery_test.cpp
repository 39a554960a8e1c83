// The unexpected-stop recovery over the scripted core on a fake clock: the back-off series, the
// give-up disconnect, the kill-switch hold with its slow retry, the fences that end a series, the
// lifecycle lock, the crash record; then once over the stand-in core with its engine killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/connection/core_failure.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The address comes from a range reserved for documentation. Tests tell nodes apart by name and
// protocol.
ServerNode node(const std::string& name, const std::string& protocol = "vless") {
  return ServerNode("198.51.100.7", name, 443, protocol, json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

// Drives the recovery through time: session() builds a running session whose connects are
// recorded, engineStops() sets time 0, and advancing the fake clock then plays the back-off.
// connectAt holds the moment of each reconnect counted from that time 0.
class MirdCoreRecoveryTest : public test::MirdCoreFixture {
 protected:
  // A running session over the scripted core with the built-in recovery and an injected connect
  // whose answers come from `connectAnswers` (then false).
  MirdCore& session(bool withNode = true) {
    moreHooks = [this](MirdCoreHooks& hooks) {
      // With no hook set, a detected stop goes to the service's own recovery, which is what these
      // tests examine.
      hooks.detectUnexpectedStop = nullptr;
      // The hooks read the fixture's members when they are called, so a test can set them before
      // or after session().
      hooks.killSwitchSetting = [this] { return killSwitch; };
      hooks.crashReportSetting = [this] { return crashUpload; };
    };
    MirdCore& mird = make();
    mird.setConnectFailures(&failures);
    mird.setConnectAction([this, &mird](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
      requests.push_back(request);
      // Noted on entry, so the offset shows when the wait ended and not when the connect returned.
      connectAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start));
      // Once false it stays false, so a single check at the end covers all the connects of a test.
      lockedDuring = lockedDuring && mird.lifecycleLockHeld();
      bool answer = false;
      // Answers are used up from the front. When none are left the connect fails, so a test
      // without answers gets an endless run of failures.
      if (!connectAnswers.empty()) {
        answer = connectAnswers.front();
        connectAnswers.erase(connectAnswers.begin());
      }
      co_return answer;
    });
    // The engine has to run before the monitors start; otherwise the first check would already
    // find a stop.
    engine(1);
    mird.session.isRunning = true;
    mird.runningNotifier.set(true);
    if (withNode) mird.session.activeNode = node("a", "trojan");
    // The node, connection id and route mode set here are what the recovery copies at the first
    // detection and hands to its reconnects.
    mird.session.connectionSessionId = "conn-1";
    mird.session.routeMode = RouteMode::global;
    mird.session.activeMode = TunnelMode::systemProxy;
    mird.startSessionMonitors();
    clock.advance(0ms);  // the healthy first check
    return mird;
  }

  // The engine stops; the immediate check finds it. Time 0 of the series.
  void engineStops(MirdCore& mird) {
    engine(0);
    // Taken before the check runs, so the first back-off of 2 s ends at exactly 2000 ms.
    start = clock.monotonicNow();
    mird.scheduleStatusCheck();
    clock.advance(0ms);
  }

  // Ends a series that still waits and stops the poll, so nothing waits on the clock afterwards.
  void endSeries(MirdCore& mird) {
    // The poll stops first so that it cannot detect a new stop. The changed serial makes the
    // running series stale, and 31 s is longer than the 15 s hold and the 30 s back-off cap, so
    // whichever wait is open wakes up and ends.
    mird.resetStatusMonitors();
    ++mird.recovery.userDisconnectGeneration;
    clock.advance(31s);
  }

  std::vector<std::chrono::milliseconds> at(std::initializer_list<long> seconds) {
    std::vector<std::chrono::milliseconds> out;
    for (long s : seconds) out.emplace_back(s * 1000);
    return out;
  }

  LastConnectFailure failures{clock};
  std::vector<MirdCore::ConnectRequest> requests;
  std::vector<std::chrono::milliseconds> connectAt;
  std::vector<bool> connectAnswers;
  // Also true when no connect ran, so a test that uses it has to check the number of requests as
  // well.
  bool lockedDuring = true;
  bool killSwitch = false;
  bool crashUpload = true;
  std::chrono::steady_clock::time_point start;
};

// The waits add up from the failure before: 2, then 2 + 4 = 6, then 6 + 8 = 14 s. The fourth
// attempt has no wait; it gives up at once.
TEST_F(MirdCoreRecoveryTest, ThreeFailedAttemptsAfter2And4And8SecondsThenGiveUpAndDisconnect) {
  MirdCore& mird = session();
  engineStops(mird);
  EXPECT_TRUE(mird.recovery.failClosed);
  EXPECT_TRUE(mird.recovery.crashRecoveryActive);
  EXPECT_TRUE(mird.runningNotifier.value());  // nothing is published before the reconnect starts

  // One millisecond short and then the last one: the reconnect must come at 2 s and not earlier.
  clock.advance(1999ms);
  EXPECT_TRUE(requests.empty());
  clock.advance(1ms);
  ASSERT_EQ(connectAt, at({2}));
  EXPECT_FALSE(mird.runningNotifier.value());  // the reconnect's start publishes "not connected"
  clock.advance(3999ms);
  EXPECT_EQ(connectAt.size(), 1u);
  clock.advance(1ms);
  clock.advance(8s);
  EXPECT_EQ(connectAt, at({2, 6, 14}));
  ASSERT_TRUE(settled());
  test::drainEvents();
  // Giving up clears this flag as its last step, so the node, the budget and the recovering flag
  // are settled once it drops.
  ASSERT_TRUE(test::waitUntil([&] { return !mird.recovery.crashRecoveryActive; }));

  // The counter goes up before the classification, so the attempt that gives up is logged as 4/3
  // and has no "Retrying" line.
  for (const char* line : {"[MirdCore] Core crashed, recovery attempt 1/3", "[MirdCore] Core crashed, recovery attempt 2/3",
                           "[MirdCore] Core crashed, recovery attempt 3/3", "[MirdCore] Core crashed, recovery attempt 4/3",
                           "[MirdCore] Retrying in 2s (exponential backoff)...", "[MirdCore] Retrying in 4s (exponential backoff)...",
                           "[MirdCore] Retrying in 8s (exponential backoff)...", "[MirdCore] Max recovery attempts reached, giving up",
                           "[MirdCore] disconnect() requested by disconnectAfterFailedRecovery"}) {
    EXPECT_EQ(logged(line), 1u) << line;
  }
  EXPECT_EQ(logged("[MirdCore] Recovery connect failed"), 3u);
  EXPECT_TRUE(lockedDuring);
  // Each attempt uses the values copied at the first detection, and a recovery never connects in
  // place.
  for (const auto& request : requests) {
    EXPECT_TRUE(request.recovering);
    EXPECT_FALSE(request.inPlace);
    EXPECT_EQ(request.node.name(), "a");
    EXPECT_EQ(request.connectionSessionId, "conn-1");
    EXPECT_EQ(request.routeMode, RouteMode::global);
  }
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_FALSE(mird.recovery.killSwitchHold);
  EXPECT_FALSE(mird.session.isRunning);
  EXPECT_FALSE(mird.session.activeNode);  // nothing reconnects now
  // A spent budget left here would send the next session's first stop straight to giving up.
  EXPECT_EQ(mird.recovery.recoveryAttempts, 0);
  EXPECT_EQ(endCalls(), 1);
  EXPECT_EQ(crashes.kinds(), (std::vector<std::string>{"core_unexpected_stop"}));
  EXPECT_EQ(crashes.uploads, 1);
  // Longer than any wait of a series, so an attempt still scheduled would show up here.
  clock.advance(60s);
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(MirdCoreRecoveryTest, KillSwitchHoldsAfterTheThirdAttemptRetriesEvery15sAndEndsWithTheUsersDisconnect) {
  killSwitch = true;
  MirdCore& mird = session();
  std::vector<bool> hold;
  auto sub = mird.killSwitchHoldNotifier.subscribe([&](const bool& v) { hold.push_back(v); });
  engineStops(mird);
  // Three fast attempts, the slow one 15 s after the third, then the fast series again from 1.
  for (int i = 0; i < 58; ++i) clock.advance(1s);
  // Each time is the one before plus its wait: 14 + 15 = 29 for the slow retry, then the reset
  // budget gives 29 + 2 = 31, 35 and 43, and 43 + 15 = 58 for the second slow retry.
  EXPECT_EQ(connectAt, at({2, 6, 14, 29, 31, 35, 43, 58}));
  // The hold was reached twice, after 14 s and after 43 s, but published only once.
  EXPECT_EQ(hold, (std::vector<bool>{true}));
  EXPECT_EQ(logged("[MirdCore] kill-switch ON → FAIL-CLOSED: holding traffic blocked (no teardown, no direct-route restore); "
                   "slow-retry until the tunnel recovers or the user disconnects"),
            1u);
  // The slow retries at 29 and 58 s.
  EXPECT_EQ(logged("[MirdCore] fail-closed slow-retry connect returned false"), 2u);
  // Number 1 comes up at the stop and again after each slow retry, since the hold sets the budget
  // back to 0.
  EXPECT_EQ(logged("[MirdCore] Core crashed, recovery attempt 1/3"), 3u);
  EXPECT_EQ(logged("[MirdCore] Max recovery attempts reached"), 0u);
  EXPECT_TRUE(mird.recovery.killSwitchHold);  // never released by the recovery itself
  EXPECT_EQ(endCalls(), 0);                   // no teardown under the hold
  EXPECT_TRUE(proxy->calls.empty());

  // Back in the hold's 15 s wait, the user presses "Disconnect (go online)".
  for (int i = 0; i < 20; ++i) clock.advance(1s);
  EXPECT_EQ(connectAt.size(), 11u);  // 60, 64 and 72 s; the hold now waits until 87 s
  // The attempt owns the session during its whole 15 s wait, so the user's disconnect arrives in
  // the middle of one.
  EXPECT_TRUE(mird.recovery.crashRecoveryActive);
  EXPECT_TRUE(test::waitFor(mird.userDisconnect()));
  EXPECT_EQ(hold, (std::vector<bool>{true, false}));
  EXPECT_EQ(logged("[MirdCore] fail-closed cleared: user disconnect"), 1u);
  EXPECT_FALSE(mird.session.activeNode);
  // From 78 s this passes the 87 s at which the hold wakes. It then finds another serial, clears
  // only its own flag and does not connect.
  clock.advance(30s);
  EXPECT_EQ(connectAt.size(), 11u);  // the series saw the new connect serial and stopped
  EXPECT_FALSE(mird.recovery.crashRecoveryActive);
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_EQ(mird.recovery.recoveryAttempts, 0);
  // One record for the session, although the series made eleven connects.
  EXPECT_EQ(crashes.reports.size(), 1u);
}

TEST_F(MirdCoreRecoveryTest, ASuccessfulReconnectEndsTheAttemptsButKeepsRecoveringForTheLivenessProbe) {
  // The first reconnect, at 2 s, fails and the second, at 6 s, succeeds.
  connectAnswers = {false, true};
  MirdCore& mird = session();
  engineStops(mird);
  clock.advance(6s);
  EXPECT_EQ(connectAt, at({2, 6}));
  EXPECT_EQ(logged("[MirdCore] Recovery connect completed (local checks only)"), 1u);
  EXPECT_FALSE(mird.recovery.crashRecoveryActive);
  EXPECT_TRUE(mird.recovery.failClosed);
  // Success leaves the count at 2. Were it reset here, a tunnel that connects locally but never
  // carries traffic would get a full fast series each time.
  EXPECT_EQ(mird.recovery.recoveryAttempts, 2);
  EXPECT_EQ(failures.current().state, "connected");
  engine(1);  // the reconnect's engine runs
  // Again longer than any wait of a series, so a third attempt would be seen.
  clock.advance(60s);
  EXPECT_EQ(requests.size(), 2u);
}

// Each fence is moved in the middle of the first 2 s wait. The series must notice it on waking and
// end without a connect.
TEST_F(MirdCoreRecoveryTest, FencesEndTheSeriesAtItsNextStep) {
  struct Case {
    const char* name;
    std::function<void(MirdCore&)> change;
    bool recoveringAfter;  // only the owner of the session clears the flag
  };
  const Case cases[] = {
      {"sign-out", [](MirdCore& m) { m.fences().advanceEpoch(); }, false},
      {"bounded teardown", [](MirdCore& m) { ++m.fences().boundedTeardownsInFlight; }, false},
      {"user connect elsewhere", [](MirdCore& m) { ++m.recovery.userDisconnectGeneration; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one fixture, so the records of the case before have to go first.
    requests.clear();
    connectAt.clear();
    lines.clear();
    MirdCore& mird = session();
    engineStops(mird);
    // One second into the 2 s wait, so the series has started but has not yet tested the fences
    // after it.
    clock.advance(1s);
    c.change(mird);
    clock.advance(10s);
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(mird.recovery.crashRecoveryActive);
    // The first two cases leave the serial alone, so the series clears the recovering flag itself.
    // In the third the serial has moved and the flag belongs to the newer session, so it stays
    // set.
    EXPECT_EQ(mird.recovery.failClosed, c.recoveringAfter);
    EXPECT_EQ(logged("recovery attempt 2/3"), 0u);
    // The fences are process-wide and outlast the case. A teardown left counted would make the
    // next case's series stale from the start.
    mird.fences().boundedTeardownsInFlight = 0;
    // The third case leaves the flag set on purpose, so it is cleared here by hand.
    mird.setRecovering(false);
  }
}

// Without a node the classification gives up at attempt 1, before the kill switch counts. The hold
// would wait for a reconnect that can never come.
TEST_F(MirdCoreRecoveryTest, NoNodeGivesUpAtOnceAlsoWithTheKillSwitchOn) {
  killSwitch = true;
  MirdCore& mird = session(false);
  engineStops(mird);
  // The clock is not advanced, because giving up has no back-off.
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::waitUntil([&] { return !mird.recovery.crashRecoveryActive; }));
  EXPECT_EQ(logged("[MirdCore] Max recovery attempts reached, giving up"), 1u);
  EXPECT_FALSE(mird.recovery.killSwitchHold);
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_FALSE(mird.session.isRunning);
  EXPECT_TRUE(requests.empty());
}

TEST_F(MirdCoreRecoveryTest, AFirstDetectionUnderTheLockIsLeftToTheLockHolderAndReportedOnce) {
  MirdCore& mird = session();
  // The test itself is the lock holder, so both detections meet a lifecycle operation in progress.
  test::waitFor(mird.acquireLifecycleLock());
  engine(0);
  mird.detectUnexpectedStop("dravi_state_stopped", std::nullopt, true);
  test::drainEvents();
  mird.detectUnexpectedStop("dravi_state_stopped", std::nullopt, true);
  test::drainEvents();
  // Each detection is deferred on its own, but the record below is written once, because it is
  // made before the lock test and guarded by its own flag.
  EXPECT_EQ(logged("[MirdCore] Connection lock held; deferring crash recovery"), 2u);
  EXPECT_EQ(logged("recovery attempt"), 0u);
  // Both flags are set only after the lock test, so a deferred first detection leaves no trace in
  // the recovery state.
  EXPECT_FALSE(mird.recovery.crashRecoveryActive);
  EXPECT_FALSE(mird.recovery.failClosed);
  EXPECT_EQ(crashes.reports.size(), 1u);  // one record per session
  // Releasing the lock starts nothing: a first detection is not remembered, and only a new check
  // could find the stop again.
  mird.releaseLifecycleLock();
  clock.advance(1s);
  EXPECT_TRUE(requests.empty());
}

TEST_F(MirdCoreRecoveryTest, ANextAttemptWaitsForTheLockHolderAndASecondDetectionIsSkipped) {
  MirdCore& mird = session();
  // The first reconnect queues another lifecycle operation behind itself.
  bool queued = false;
  // Replaces the fixture's connect, so requests stays empty here and only connectAt counts.
  mird.setConnectAction([&](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    connectAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start));
    if (!queued) {
      queued = true;
      // The reconnect holds the lock at this point, so this request queues and gets the lock as
      // soon as the reconnect lets go. The second attempt then finds it held.
      spawnDetached(mird.acquireLifecycleLock(), "test lock holder");
    }
    co_return false;
  });
  engineStops(mird);
  // Arrives during the first 2 s wait. It asks for a report too, yet the session's single record
  // has already been made.
  mird.detectUnexpectedStop("tun_data_plane_failed", std::string("again"), true);
  test::drainEvents();
  EXPECT_EQ(logged("[MirdCore] Crash recovery already in progress, skipping"), 1u);
  clock.advance(2s);
  EXPECT_TRUE(mird.lifecycleLockHeld());
  EXPECT_EQ(logged("[MirdCore] Connection lock held; deferring crash recovery"), 1u);
  // The second attempt keeps waiting for the lock for these 10 s and is not counted, so its
  // back-off has not begun either.
  clock.advance(10s);
  EXPECT_EQ(logged("recovery attempt 2/3"), 0u);
  mird.releaseLifecycleLock();
  clock.advance(250ms);
  EXPECT_EQ(logged("[MirdCore] Core crashed, recovery attempt 2/3"), 1u);
  clock.advance(4s);
  EXPECT_EQ(connectAt.size(), 2u);
  // The lock is released at 12 s, the waiting attempt sees that 250 ms later, and its back-off of
  // 4 s starts only then: 12 + 0.25 + 4 = 16.25 s.
  EXPECT_EQ(connectAt[1], 16250ms);
  EXPECT_EQ(crashes.reports.size(), 1u);
  // The third attempt is already waiting for its 8 s and has to be ended before the fixture goes.
  endSeries(mird);
}

// Each row takes away the source that won in the row before, so the order is event, core, session,
// fixed text.
TEST_F(MirdCoreRecoveryTest, TheCrashRecordCarriesTheFirstErrorTextThatIsThere) {
  struct Case {
    std::optional<std::string> reported;
    const char* coreError;
    std::optional<std::string> sessionError;
    std::string message;
  };
  const Case cases[] = {
      {"tun0 vanished", "core says", "session says", "tun0 vanished"},
      {std::nullopt, "core says", "session says", "core says"},
      {std::nullopt, "", "session says", "session says"},  // an empty core error counts as none
      {std::nullopt, "", std::nullopt, "Core stopped without a reported error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    crashes.reports.clear();
    MirdCore& mird = session();
    lastError(c.coreError);
    mird.session.lastErrorMessage = c.sessionError;
    mird.session.nativeTunActive = false;
    // Set to 1 so that the record can show the count was read before this attempt raised it to 2.
    mird.recovery.recoveryAttempts = 1;
    lifecycle(2);
    engine(0);
    mird.detectUnexpectedStop("tun_data_plane_failed", c.reported, true);
    test::drainEvents();
    ASSERT_EQ(crashes.reports.size(), 1u);
    const CrashCapture& report = crashes.reports[0];
    EXPECT_EQ(report.crashType, "core_unexpected_stop");
    EXPECT_EQ(report.errorMessage, c.message);
    // The recovery fills in no stack trace, as a stopped engine gives it none.
    EXPECT_EQ(report.stackTrace, "");
    const json& extra = report.extra;
    EXPECT_EQ(extra["trigger"], "tun_data_plane_failed");
    EXPECT_EQ(extra["platform"], "linux");
    EXPECT_EQ(extra["route_mode"], "global");
    EXPECT_EQ(extra["tunnel_mode"], "system_proxy");
    EXPECT_EQ(extra["protocol"], "trojan");
    EXPECT_EQ(extra["native_tun_active"], false);
    EXPECT_EQ(extra["cleanup_pending"], false);
    EXPECT_EQ(extra["ffi_loaded"], true);
    EXPECT_EQ(extra["lifecycle_state"], 2);
    // The size differs from run to run, so only its type is checked.
    EXPECT_TRUE(extra["rss_bytes"].is_number_integer());
    EXPECT_EQ(extra["recovery_attempt_before"], 1);
    // Ends this case's series before the next session is built; otherwise the next clock step
    // would wake both.
    endSeries(mird);
    lastError(nullptr);
  }
}

// The setting decides about the upload only. The record itself is still captured.
TEST_F(MirdCoreRecoveryTest, CrashUploadFollowsTheSetting) {
  crashUpload = false;
  MirdCore& mird = session();
  engineStops(mird);
  EXPECT_EQ(crashes.reports.size(), 1u);
  EXPECT_EQ(crashes.uploads, 0);
  endSeries(mird);
}

// Set-ups that never wire the telemetry keep the record in the log, with nothing a log must not hold.
TEST_F(MirdCoreRecoveryTest, UnwiredRecoveryTelemetryLogsTheRecordRedacted) {
  moreHooks = [](MirdCoreHooks& hooks) { hooks.reportRecoveryTelemetry = nullptr; };
  MirdCore& mird = make();
  // The hook was set to null, so a callable one here is the service's own fallback, which writes
  // to the log.
  ASSERT_TRUE(mird.hooks().reportRecoveryTelemetry);
  // Covers an address with a port, a URL with a token and a home directory in the details, and an
  // e-mail address in the message.
  const json details{{"step", "networking_teardown:set"},
                     {"error", "dial tcp 203.0.113.9:8443: refused by https://panel.example.net/api?token=s3cr3t"},
                     {"stderr", "cannot write /home/alice/.config/dconf/user"}};
  mird.hooks().reportRecoveryTelemetry(details, "tunnel_cleanup_failure", "cleanup failed for bob@example.org");
  ASSERT_EQ(logged("[MirdCore] recovery telemetry (source=mird_core_service kind=tunnel_cleanup_failure): "), 1u);
  // Relies on the record being the last line logged, so nothing that logs may be put between the
  // call and this line.
  const std::string& line = lines.back();
  for (const char* secret : {"203.0.113.9", "panel.example.net", "s3cr3t", "alice", "bob@example.org"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  // Redaction must leave the step name, or the line would no longer say which cleanup failed.
  EXPECT_NE(line.find("networking_teardown:set"), std::string::npos) << line;
}

TEST(MirdCoreRecoveryRules, BudgetAndBackoff) {
  struct Case {
    int attempt;
    bool killSwitch;
    bool node;
    RecoveryBudgetAction action;
  };
  using A = RecoveryBudgetAction;
  // The pairs sit on the boundary: 3 is the last fast attempt and 4 the first beyond the budget.
  // The last two have no node and give up at attempt 1 with either switch setting.
  for (const Case& c : {Case{1, false, true, A::fastRetry}, Case{3, false, true, A::fastRetry},
                        Case{3, true, true, A::fastRetry}, Case{4, false, true, A::giveUp},
                        Case{4, true, true, A::slowRetry}, Case{1, true, false, A::giveUp},
                        Case{1, false, false, A::giveUp}}) {
    EXPECT_EQ(MirdCore::classifyRecoveryAttempt(c.attempt, c.killSwitch, c.node), c.action)
        << c.attempt << c.killSwitch << c.node;
  }
  EXPECT_EQ(MirdCore::recoveryBackoff(0), 1s);
  EXPECT_EQ(MirdCore::recoveryBackoff(1), 2s);
  EXPECT_EQ(MirdCore::recoveryBackoff(2), 4s);
  EXPECT_EQ(MirdCore::recoveryBackoff(3), 8s);
  EXPECT_EQ(MirdCore::recoveryBackoff(5), 30s);
  // 40 is clamped to exponent 5 before the shift, which gives 32 and then the cap of 30 s.
  EXPECT_EQ(MirdCore::recoveryBackoff(40), 30s);
}

// Calls the single connect step directly with scripted answers, so each way out can be reached
// without a session or a back-off.
TEST_F(MirdCoreRecoveryTest, RecoveryConnectOutcomes) {
  MirdCore& mird = make("none");
  struct Case {
    const char* name;
    // at() throws past the end, so the list also limits how often validity is asked: once when the
    // attempt stops early, twice when it goes on.
    std::vector<bool> validity;  // answers of the validity test, in order
    bool settles;
    int connect;  // 1 true, 0 false, -1 throws
    RecoveryConnectResult outcome;
    bool started;
  };
  using R = RecoveryConnectResult;
  const Case cases[] = {
      {"invalid at once", {false}, true, 1, R::cancelled, false},
      {"stop does not settle", {true}, false, 1, R::cleanupPending, false},
      {"invalid after the wait", {true, false}, true, 1, R::cancelled, false},
      {"connected", {true, true}, true, 1, R::connected, true},
      {"connect false", {true, true}, true, 0, R::failed, true},
      {"connect throws", {true, true}, true, -1, R::failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked = 0;
    bool started = false;
    int connects = 0;
    std::string error;
    auto connect = [&]() -> QCoro::Task<bool> {
      ++connects;
      // Thrown inside a coroutine, so it surfaces where the step awaits the connect, is handed to
      // onError and becomes the outcome failed.
      if (c.connect < 0) throw std::runtime_error("boom");
      co_return c.connect == 1;
    };
    auto settle = [&]() -> QCoro::Task<bool> { co_return c.settles; };
    const R outcome = test::waitFor(mird.runRecoveryConnect(
        [&] { started = true; }, connect, [&](std::exception_ptr e) { error = errorText(e); },
        [&] { return c.validity.at(asked++); }, settle));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(started, c.started);
    // The start is announced exactly when the connect runs: once, or not at all for the cancelled
    // and unsettled cases.
    EXPECT_EQ(connects, c.started ? 1 : 0);
    EXPECT_EQ(error, c.connect < 0 && c.started ? "boom" : "");
  }
}

TEST_F(MirdCoreRecoveryTest, AcceptedRouteSnapshotIsTheRoutingObjectOrNothing) {
  MirdCore& mird = make("none");
  // Only the "R" object comes back; the rest of the config is left out.
  EXPECT_EQ(mird.acceptedRouteSnapshot(R"({"O":[],"R":{"ds":"as","rl":[{"ot":"d0"}]}})"),
            (json{{"ds", "as"}, {"rl", json::array({json{{"ot", "d0"}}})}}));
  EXPECT_FALSE(mird.acceptedRouteSnapshot(R"({"R":[1]})"));
  EXPECT_FALSE(mird.acceptedRouteSnapshot(R"([{"R":{}}])"));
  EXPECT_FALSE(mird.acceptedRouteSnapshot(R"({"O":[]})"));
  // The three texts before are valid JSON of the wrong shape and give nothing silently. Only the
  // text that does not parse, below, is logged.
  EXPECT_EQ(logged("route snapshot unavailable"), 0u);
  EXPECT_FALSE(mird.acceptedRouteSnapshot("{not json"));
  EXPECT_EQ(logged("[MirdCore] accepted config route snapshot unavailable: "), 1u);
}

// --- the stand-in core ---

TEST(MirdCoreRecoveryWithStandInCore, AnEngineKilledByPidIsRecoveredByTheNextStatusCheck) {
  ZuvavOrozSetup coreSetup;
  coreSetup.executableDir = KQ_BUILD_BIN_DIR;
  coreSetup.log = [](std::string_view) {};
  ZuvavOroz core(coreSetup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  // Two kinds of time meet in this test: the service's waits move only with this clock, while the
  // core's engine is a real process whose start and end are awaited in real time.
  test::FakeClock clock;
  std::vector<std::string> lines;
  test::RecordingCrashReport crashes;
  MirdCoreSetup setup;
  setup.init.core = &core;
  setup.init.clock = &clock;
  setup.init.log = [&](std::string_view line) { lines.emplace_back(line); };
  setup.systemProxyOps = std::make_shared<test::RecordingProxyOps>();
  setup.crashReport = &crashes;
  setup.registerSessionSummary = false;
  setup.platformName = "Linux";
  // Fixed answers keep the test independent of the settings stored on the machine.
  setup.hooks.killSwitchSetting = [] { return false; };
  setup.hooks.crashReportSetting = [] { return true; };
  MirdCore mird(setup);
  mird.session.isInitialized = true;
  LastConnectFailure failures(clock);
  mird.setConnectFailures(&failures);
  auto logged = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };

  const int socksPort = zuv::testing::freeLoopbackPort();
  const int httpPort = zuv::testing::freeLoopbackPort();
  const json config = test::directListenersConfig(socksPort, httpPort);
  // The connect stages in small: a stale session is torn down first, then the core starts and the
  // session's monitors are armed.
  int connects = 0;
  mird.setConnectAction([&](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    ++connects;
    // The unexpected stop leaves isRunning set, so the reconnect comes through here with the old
    // session still in place. The first connect finds it false and skips the teardown.
    if (mird.session.isRunning) (void)co_await mird.disconnect("connect");
    const std::int64_t code = co_await core.start(config.dump());
    // False makes the recovery schedule its next attempt, so a core that does not start shows up
    // below as a wrong number of connects.
    if (code != 0) co_return false;
    mird.session.isRunning = true;
    mird.session.activeMode = TunnelMode::systemProxy;
    mird.session.activeNode = request.node;
    // The teardown before may have dropped the session's node and id, so both are set again from
    // the request, which carries the recovery's own copies.
    mird.session.connectionSessionId = request.connectionSessionId;
    mird.runningNotifier.set(true);
    mird.startSessionMonitors();
    co_return true;
  });

  ASSERT_TRUE(test::waitFor(mird.connectWithPolicy(node("a"), false, "conn-1", RouteMode::rule)).targetConnected)
      << core.lastError().value_or("");
  // Runs the first status check while the engine is healthy.
  clock.advance(0ms);
  const auto status = core.queryRuntimeStatus();
  ASSERT_TRUE(status);
  const int pid = status->value("engine_pid", 0);
  // This has to stop the test before the kill: pid 0 would send the signal to the test's whole
  // process group.
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The end of the process is seen in real time, so the status check below must not run before the
  // core itself reports the stop.
  ASSERT_TRUE(test::waitUntil([&] { return !core.isNativeRunning(); }));
  EXPECT_EQ(mird.coreLifecycleState(), 0);  // stopped: a reconnect may start the core again

  mird.scheduleStatusCheck();  // as a TUN health event asks
  clock.advance(0ms);
  EXPECT_EQ(logged("[MirdCore] Core engine stopped unexpectedly"), 1);
  EXPECT_EQ(logged("[MirdCore] Core crashed, recovery attempt 1/3"), 1);
  // The first back-off. The core then starts a real engine, hence the wait in real time for the
  // attempt to finish.
  clock.advance(2s);
  ASSERT_TRUE(test::waitUntil([&] { return !mird.recovery.crashRecoveryActive; }));
  // The first connect and one reconnect.
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(logged("[MirdCore] Recovery connect completed (local checks only)"), 1);
  EXPECT_TRUE(core.isNativeRunning());
  EXPECT_TRUE(mird.session.isRunning);
  EXPECT_TRUE(mird.runningNotifier.value());
  EXPECT_EQ(crashes.kinds(), (std::vector<std::string>{"core_unexpected_stop"}));

  // A recovered session must still end like any other: the engine that the recovery started is
  // stopped too.
  EXPECT_TRUE(test::waitFor(mird.userDisconnect()));
  EXPECT_FALSE(core.isNativeRunning());
  EXPECT_EQ(mird.coreLifecycleState(), 0);
}

}  // namespace
}  // namespace kq
