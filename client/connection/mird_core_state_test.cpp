// The connection service's own state: the lifecycle lock, the fail-closed flags, the finalisation
// of the disconnected state, the reserved fake-IP guard and the small helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/telemetry/crash_report.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::MirdCoreFixture;

// Builds bare server nodes and uses them to check the state that one connection service keeps
// between operations. The tests write the session, recovery, lane and bypass fields directly
// instead of connecting, then call one method and look at the fields, the notifiers, the log lines
// and the crash reports. The parts meet in finalizeDisconnected: the fake-IP guard starts a user
// disconnect that ends there, and the log bridge feeds the guard and is stopped by the same path.
// Work that runs unawaited has to settle before its results are read.
ServerNode stateNode(const std::string& protocol, json settings = json::object(), std::optional<std::string> security = std::nullopt) {
  return ServerNode("198.51.100.7", "n1", 443, protocol, std::move(settings), std::nullopt, std::nullopt, std::nullopt,
                    std::move(security));
}

using MirdCoreLockTest = MirdCoreFixture;

// Three holders pass the lock on in the order they asked for it. Each release adds one late pool
// check, so the counter reads 1 after the first release and 3 after the third, whether or not
// somebody was waiting.
TEST_F(MirdCoreLockTest, AcquirersTakeTheLockInTurnAndEveryReleaseSchedulesTheLatePoolCheck) {
  MirdCore& mird = make("none");
  test::waitFor(mird.acquireLifecycleLock());
  EXPECT_TRUE(mird.lifecycleLockHeld());
  EXPECT_EQ(mird.lateLanePoolState(), LateLanePoolConnection::settling);

  // The flags are declared before the tasks and outlive them, because the coroutine writes through
  // a reference after it resumes.
  int second = 0;
  int third = 0;
  auto take = [](MirdCore& core, int& flag) -> QCoro::Task<void> {
    co_await core.acquireLifecycleLock();
    flag = 1;
  };
  // The task runs up to its wait on the lock as soon as it is called, so the second acquirer
  // queues before the third.
  auto b = take(mird, second);
  auto c = take(mird, third);
  test::drainEvents();
  EXPECT_EQ(second + third, 0);

  mird.releaseLifecycleLock();
  test::waitFor(std::move(b));
  // Another drain after the second holder is in gives the third one the chance to slip through,
  // which the next checks would catch.
  test::drainEvents();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 0);  // waits until the second holder has released too
  EXPECT_EQ(latePoolChecks, 1);

  mird.releaseLifecycleLock();
  test::waitFor(std::move(c));
  EXPECT_EQ(third, 1);
  mird.releaseLifecycleLock();
  EXPECT_FALSE(mird.lifecycleLockHeld());
  // The count stands at 3 after three acquisitions and three releases: it records how often the
  // lock was taken, and a release does not lower it.
  EXPECT_EQ(mird.lanes.lifecycleLockCount, 3);
  EXPECT_EQ(latePoolChecks, 3);

  // Releasing a free lock only schedules the check.
  mird.releaseLifecycleLock();
  EXPECT_FALSE(mird.lifecycleLockHeld());
  EXPECT_EQ(latePoolChecks, 4);
  EXPECT_EQ(mird.lateLanePoolState(), LateLanePoolConnection::idle);
}

using MirdCoreFailClosedTest = MirdCoreFixture;

// Covers two separate things: the fail-closed flag with its notifier, and the kill switch hold,
// which clearFailClosed drops and logs.
TEST_F(MirdCoreFailClosedTest, PublishesOnlyRealChangesAndLogsOnlyAClearedHold) {
  MirdCore& mird = make("none");
  std::vector<bool> heard;
  auto sub = mird.failClosedNotifier.subscribe([&](const bool& v) { heard.push_back(v); });
  mird.setFailClosed(true);
  mird.setRecovering(true);
  // Turning recovery on adds no second value here, and the false further down is heard while
  // recovery is still on. The notifier therefore follows the fail-closed flag alone.
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  EXPECT_EQ(mird.lateLanePoolState(), LateLanePoolConnection::settling);
  EXPECT_EQ(latePoolChecks, 0);
  mird.setFailClosed(false);
  // The repeated false changes nothing, so it is neither published nor followed by a second late
  // pool check.
  mird.setFailClosed(false);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_EQ(latePoolChecks, 1);

  mird.clearFailClosed("user disconnect");
  EXPECT_EQ(logged("fail-closed cleared"), 0u);
  // The hold lives in a field and in a notifier. The test sets both by hand, and clearing has to
  // reset both or listeners would go on showing a hold that is gone.
  mird.recovery.killSwitchHold = true;
  mird.killSwitchHoldNotifier.set(true);
  mird.clearFailClosed("tunnel restored");
  EXPECT_FALSE(mird.recovery.killSwitchHold);
  EXPECT_FALSE(mird.killSwitchHoldNotifier.value());
  EXPECT_EQ(logged("[MirdCore] fail-closed cleared: tunnel restored"), 1u);
}

using MirdCoreFinalizeTest = MirdCoreFixture;

// Runs the four combinations of a running or idle session with or without crash recovery. Running
// decides whether the session's times are rewritten; recovering decides whether the nodes, the
// session id and the attempt count survive. The rest is reset or kept alike in the four cases.
TEST_F(MirdCoreFinalizeTest, FinalisationResetsTheSessionAndKeepsWhatARecoveryNeeds) {
  struct Case {
    bool running;
    bool recovering;
  };
  for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "running=" << c.running << " recovering=" << c.recovering);
    MirdCore& mird = make("none");
    // An old end time and a five minute duration are planted, so that a case which must leave them
    // alone can be told from one that writes new figures.
    const auto earlier = clock.now() - 1h;
    mird.session.disconnectedAt = earlier;
    mird.session.lastSessionDuration = 5min;
    mird.session.isRunning = c.running;
    // The fake clock does not move during the case, so a running session ends with a duration of
    // exactly 90 s.
    mird.session.connectedAt = clock.now() - 90s;
    mird.recovery.crashRecoveryActive = c.recovering;
    mird.recovery.recoveryAttempts = 2;
    mird.session.activeNode = stateNode("vless");
    mird.session.effectiveNode = stateNode("vless");
    mird.session.requestedNode = stateNode("trojan");
    mird.session.connectionSessionId = "s1";
    mird.session.activeMode = TunnelMode::tun;
    mird.session.nativeTunActive = true;
    mird.session.routeMode = RouteMode::global;
    mird.session.appliedRouteMode = RouteMode::rule;
    mird.session.activeOutbound = "p2";
    mird.session.configText = "{}";
    mird.session.lastErrorMessage = "kept";
    mird.session.activeListeners.push_back(InboundListener{});
    mird.lanes.laneRuleSet = json{{"id", 1}};
    mird.tun.fakeIpGuardTripped = true;
    mird.session.isRunning = true;  // the reconciler schedules only for a connected session
    // Recovery is off just for scheduling the reconcile. Both flags get the case's own values back
    // before the finalisation reads them.
    mird.recovery.crashRecoveryActive = false;
    mird.bypass.beginSession({"192.0.2.9"}, {"192.0.2.9"}, {"203.0.113.0/24"});
    mird.bypass.pendingBypassAdditions() = {"192.0.2.1"};
    mird.bypass.laneSwapBypassPending() = {"198.51.100.1"};
    int listenersRemoved = 0;
    // Both callbacks raise the same counter, so 2 is the total expected once the control plane
    // listeners have been removed.
    mird.bypass.setControlPlaneListeners({[&] { ++listenersRemoved; }, [&] { ++listenersRemoved; }});
    mird.bypass.reconcileBypass("middleware");
    ASSERT_TRUE(mird.bypass.reconcileScheduled());
    mird.session.isRunning = c.running;
    mird.recovery.crashRecoveryActive = c.recovering;
    mird.controlPlaneFingerprint = "fp";
    // Taken after the bypass session has begun and the reconcile is scheduled, so the step of one
    // checked later belongs to the finalisation.
    const auto bypassGeneration = mird.bypass.bypassGeneration();
    mird.setCleanupPending(true);
    std::vector<bool> running;
    // Subscribing after the setup keeps earlier changes out of the list. A single false is
    // expected even where the session was not running.
    auto sub = mird.runningNotifier.subscribe([&](const bool& v) { running.push_back(v); });

    mird.finalizeDisconnected();

    EXPECT_FALSE(mird.session.isRunning);
    EXPECT_EQ(running, (std::vector<bool>{false}));
    EXPECT_FALSE(mird.cleanup.cleanupPending);
    EXPECT_FALSE(mird.cleanupPendingNotifier.value());
    if (c.running) {
      EXPECT_EQ(mird.session.disconnectedAt, clock.now());
      EXPECT_EQ(mird.session.lastSessionDuration, 90s);
    } else {  // a session that never came up keeps the last one's figures
      EXPECT_EQ(mird.session.disconnectedAt, earlier);
      EXPECT_EQ(mird.session.lastSessionDuration, 5min);
    }
    // A recovery has to know which node and session it is bringing back, and how many attempts it
    // has used: 2 stays 2 while recovering and becomes 0 otherwise.
    EXPECT_EQ(mird.session.activeNode.has_value(), c.recovering);
    EXPECT_EQ(mird.session.effectiveNode.has_value(), c.recovering);
    EXPECT_EQ(mird.session.connectionSessionId.has_value(), c.recovering);
    EXPECT_EQ(mird.recovery.recoveryAttempts, c.recovering ? 2 : 0);
    // The requested node and the last error stay in either case, so they remain readable after the
    // disconnect.
    EXPECT_TRUE(mird.session.requestedNode.has_value());
    EXPECT_EQ(mird.session.lastErrorMessage, "kept");
    EXPECT_EQ(mird.session.activeMode, TunnelMode::systemProxy);
    // The applied mode was rule and the chosen mode global; the reset takes the chosen one instead
    // of a fixed default.
    EXPECT_EQ(mird.session.appliedRouteMode, RouteMode::global);
    EXPECT_FALSE(mird.session.nativeTunActive);
    EXPECT_EQ(mird.session.activeOutbound, "p0");
    EXPECT_FALSE(mird.session.configText);
    EXPECT_TRUE(mird.session.activeListeners.empty());
    EXPECT_FALSE(mird.lanes.laneRuleSet);
    EXPECT_FALSE(mird.tun.fakeIpGuardTripped);
    EXPECT_TRUE(mird.bypass.pendingBypassAdditions().empty());
    EXPECT_TRUE(mird.bypass.laneSwapBypassPending().empty());
    EXPECT_FALSE(mird.bypass.bypassList());
    EXPECT_FALSE(mird.bypass.bypassEpoch());
    EXPECT_FALSE(mird.bypass.reconcileScheduled());
    EXPECT_FALSE(mird.controlPlaneFingerprint);
    EXPECT_EQ(listenersRemoved, 2);
    EXPECT_EQ(mird.bypass.bypassGeneration(), bypassGeneration + 1);
    EXPECT_EQ(lines.back(), "[MirdCore] Disconnected");
    // The line still names p2 although the field reads p0 by now, so it has to be logged before
    // the outbound is reset.
    EXPECT_EQ(logged("[MirdCore] Finalizing disconnected state (activeOutbound=p2)"), 1u);
    // The next case again expects exactly one finalizing line, so this case's lines must go first.
    lines.clear();
  }
}

using MirdCoreFakeIpGuardTest = MirdCoreFixture;

TEST_F(MirdCoreFakeIpGuardTest, ReservedAddressesInAnsweredQueries) {
  struct Case {
    std::string line;
    std::optional<std::string> address;
  };
  const std::string answered = "[Info] dns: Answered fake DNS query example.com. ";
  for (const Case& c : {Case{answered + "fake_ip=198.18.0.2", "198.18.0.2"},
                        Case{answered + "fake_ip=198.18.0.1 ttl=1", "198.18.0.1"},
                        Case{answered + "fake_ip=198.18.0.3", std::nullopt},
                        Case{answered + "fake_ip=198.18.0.20", std::nullopt},
                        Case{answered + "xfake_ip=198.18.0.2", std::nullopt},
                        Case{"[Info] dns: fake_ip=198.18.0.2", std::nullopt}}) {
    EXPECT_EQ(MirdCore::reservedFakeIpFromLogLine(c.line), c.address) << c.line;
  }
}

// The guard needs four things together: TUN mode, the native TUN, a running session and a reserved
// address. The first case has them all; each later case takes one away and must leave no report.
TEST_F(MirdCoreFakeIpGuardTest, TripsOncePerSessionOnlyWhileTheNativeTunRuns) {
  const std::string reserved = "Answered fake DNS query a.example. fake_ip=198.18.0.2";
  struct Case {
    TunnelMode mode;
    bool nativeTun;
    bool running;
    std::string line;
    bool trips;
  };
  for (const Case& c : {Case{TunnelMode::tun, true, true, reserved, true},
                        Case{TunnelMode::tun, true, true, "Answered fake DNS query a.example. fake_ip=198.18.0.3", false},
                        Case{TunnelMode::tun, false, true, reserved, false},
                        Case{TunnelMode::systemProxy, true, true, reserved, false},
                        Case{TunnelMode::tun, true, false, reserved, false}}) {
    SCOPED_TRACE(c.line);
    // The report list is shared by the cases, so a report left over from one would break the count
    // in the next.
    crashes.reports.clear();
    MirdCore& mird = make("none");
    mird.session.activeMode = c.mode;
    mird.session.nativeTunActive = c.nativeTun;
    mird.session.isRunning = c.running;
    mird.session.routeMode = RouteMode::global;
    mird.guardReservedFakeIp(c.line);
    // The same line comes twice, yet one report is expected, because a tripped guard stays tripped
    // for the session.
    mird.guardReservedFakeIp(c.line);
    ASSERT_EQ(crashes.reports.size(), c.trips ? 1u : 0u);
    if (!c.trips) continue;
    const std::string message =
        "TUN fake-IP allocator assigned reserved address 198.18.0.2; disconnected to prevent a routing loop.";
    EXPECT_EQ(crashes.reports[0].crashType, "tun_fake_ip_gateway_collision");
    EXPECT_EQ(crashes.reports[0].stackTrace, c.line);
    EXPECT_EQ(crashes.reports[0].extra, (json{{"reserved_fake_ip", "198.18.0.2"},
                                             {"platform", "linux"},
                                             {"route_mode", "global"},
                                             {"tunnel_mode", "tun"}}));
    EXPECT_EQ(logged("[MirdCore] " + message + " line=\"" + c.line + "\""), 1u);
    // The user disconnect runs unawaited: a core never loaded confirms at once and finalises.
    ASSERT_TRUE(settled());
    // The lock is free again once the unawaited disconnect is through, so the checks below read
    // its final state.
    ASSERT_TRUE(test::waitUntil([&] { return !mird.lifecycleLockHeld(); }));
    EXPECT_FALSE(mird.session.isRunning);
    // The finalisation keeps the last error, which is how the guard's message is still there after
    // the disconnect.
    EXPECT_EQ(mird.session.lastErrorMessage, message);
    // The guard's disconnect counts as a user disconnect, and the second call did not add another.
    EXPECT_EQ(mird.recovery.userDisconnectGeneration, 1);
  }
}

// Follows a reserved address from the core's log file through the bridge to the guard, and then
// the stop of the bridge that the guard's own disconnect brings about.
TEST_F(MirdCoreFakeIpGuardTest, SeesTheCoreLogLinesTheBridgeCopies) {
  test::TempDir dir;
  const auto logFile = dir.file("zuvavoroz.log");
  {
    // The inner scope closes the stream, so both lines are in the file before the bridge reads it.
    std::ofstream out(logFile);
    out << "[Info] started\n[Info] dns: Answered fake DNS query b.example. fake_ip=198.18.0.1\n";
  }
  crashes.reports.clear();
  MirdCore& mird = make("none");
  mird.session.activeMode = TunnelMode::tun;
  mird.session.nativeTunActive = true;
  mird.session.isRunning = true;
  mird.startLogBridge(false);
  EXPECT_FALSE(mird.logBridge.tickArmed);  // no core log path yet: nothing happens
  mird.logBridge.coreLogPath = logFile;
  mird.startLogBridge(false);
  EXPECT_TRUE(mird.logBridge.tickArmed);
  // One backlog pass is awaited directly. The clock is not advanced, so the result does not rest
  // on the armed tick.
  test::waitFor(mird.bridgeCoreLogBacklog());
  ASSERT_EQ(crashes.reports.size(), 1u);
  EXPECT_EQ(crashes.reports[0].extra["reserved_fake_ip"], "198.18.0.1");
  EXPECT_TRUE(settled());
  EXPECT_TRUE(test::waitUntil([&] { return !mird.lifecycleLockHeld(); }));
  EXPECT_FALSE(mird.logBridge.tickArmed);  // the finalisation stopped the bridge
  // Its final pass copies what is left before the test's files go.
  EXPECT_TRUE(test::waitUntil([&] { return !mird.logBridgePassInFlight(); }));
}

using MirdCoreHelpersTest = MirdCoreFixture;

// The protocol is compared without outer spaces and letter case, and wireguard nodes match here
// when both share the tunnel. For tovaque a missing security equals reality, and xtls falls in
// with it, while none stands apart. Two equal vless nodes are still no family.
TEST_F(MirdCoreHelpersTest, SameTunnelFamily) {
  const json shared{{"shareTunnel", true}};
  struct Case {
    ServerNode a;
    ServerNode b;
    bool same;
  };
  for (const Case& c : {Case{stateNode(" WireGuard ", shared), stateNode("wireguard", shared), true},
                        Case{stateNode("wireguard", shared), stateNode("wireguard"), false},
                        Case{stateNode("tovaque"), stateNode("tovaque", json::object(), "reality"), true},
                        Case{stateNode("tovaque", json{{"security", "none"}}), stateNode("tovaque"), false},
                        Case{stateNode("tovaque", json{{"security", "xtls"}}), stateNode("tovaque"), true},
                        Case{stateNode("vless"), stateNode("vless"), false}}) {
    EXPECT_EQ(MirdCore::sameTunnelFamily(c.a, c.b), c.same) << c.a.protocol() << " / " << c.b.protocol();
  }
}

// With no active node the protocol reads none, and the summary follows the session fields at each
// call.
TEST_F(MirdCoreHelpersTest, SessionSummaryAndSeamsWithoutTheirServices) {
  MirdCore& mird = make("none");
  EXPECT_EQ(mird.sessionSummary(),
            (json{{"protocol", "none"}, {"route_mode", "rule"}, {"tunnel_mode", "system_proxy"}, {"tunnel_running", false}}));
  mird.session.activeNode = stateNode("hysteria2");
  mird.session.activeMode = TunnelMode::proxyOnly;
  EXPECT_EQ(mird.sessionSummary()["protocol"], "hysteria2");
  EXPECT_EQ(mird.sessionSummary()["tunnel_mode"], "proxy_only");
  // Without a session cache, settings or policy bundle nothing is current, global or paused.
  mird.egressRecovery().markComplete();
  EXPECT_TRUE(mird.egressRecovery().complete());
  EXPECT_FALSE(mird.isEgressRecoveryCurrent());
  EXPECT_FALSE(mird.isGlobalRouteModeSetting());
  EXPECT_FALSE(mird.isServicePausedNow());
  EXPECT_FALSE(mird.isCoreLoaded());
}

// The service offers its summary to the crash report while it exists. A key that the report
// already has wins, so route_mode stays given and the other three are filled in.
TEST(MirdCoreSummaryTest, TheSessionSummaryFillsWhatACrashReportLacksWhileTheServiceLives) {
  test::CoreVariant variant("none");
  MirdCoreSetup setup;
  setup.init.core = &variant.core();
  setup.init.log = [](std::string_view) {};
  {
    MirdCore mird(setup);
    mird.session.isRunning = true;
    EXPECT_EQ(CrashReport::withSummary(json{{"route_mode", "given"}}),
              (json{{"route_mode", "given"}, {"protocol", "none"}, {"tunnel_mode", "system_proxy"}, {"tunnel_running", true}}));
  }
  // The inner scope has destroyed the service, so nothing is added. A summary still registered
  // here would reach into a dead object.
  EXPECT_EQ(CrashReport::withSummary(json{{"a", 1}}), (json{{"a", 1}}));
}

// The delays are 2, 5 and 10 seconds. The empty fourth answer tells the caller to stop retrying,
// and reset goes back to 2 seconds.
TEST(TunnelCleanupRetryScheduleTest, HandsOutThreeDelaysThenNothingUntilReset) {
  TunnelCleanupRetrySchedule schedule;
  EXPECT_EQ(schedule.next(), std::chrono::milliseconds(2000));
  EXPECT_EQ(schedule.next(), std::chrono::milliseconds(5000));
  EXPECT_EQ(schedule.next(), std::chrono::milliseconds(10000));
  EXPECT_EQ(schedule.next(), std::nullopt);
  schedule.reset();
  EXPECT_EQ(schedule.next(), std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace kq
