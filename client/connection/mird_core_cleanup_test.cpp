// Ending a session over the scripted core on a fake clock: stop verdicts, the single-flight cleanup,
// the automatic retries and their report, the bounded disconnect; then once over the real engine.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/system_route/desktop_proxy_runner.h"
#include "client/system_route/desktop_system_proxy_ops.h"
#include "client/system_route/linux_desktop_proxy.h"
#include "client/system_route/system_command.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::MirdCoreFixture;

// A desktop command through the real runner; a write first waits 15 s on the clock.
QCoro::Task<ProxyCommandResult> slowlyWritten(ProxyProcessRunner real, Clock& clock, ProxyCommand command,
                                              std::vector<std::string>& sets, int& running) {
  // Only writes are slowed; a read goes straight to the real runner. The entry is added after the
  // sleep and joins schema, key and value with spaces, so sets lists the writes that got past
  // their wait, in order, whether or not the command then succeeds.
  if (command.arguments.at(0) == "set") {
    co_await clock.sleep(15s);
    sets.push_back(command.arguments.at(1) + " " + command.arguments.at(2) + " " + command.arguments.at(3));
  }
  // Counts real processes only, not the sleep above. The settings test moves fake time just while
  // this is zero, so counting a sleeping write would leave it waiting for a clock nobody advances.
  ++running;
  ProxyCommandResult result;
  std::exception_ptr failure;
  // A throwing runner must still bring the count back down, so the exception is kept, the counter
  // lowered, and only then is the exception passed on to the caller.
  try {
    result = co_await real(std::move(command));
  } catch (...) {
    failure = std::current_exception();
  }
  --running;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Counts error breadcrumbs with exactly this message. The store is one instance for the whole
// process, so entries of earlier tests may be in it and a caller has to compare against a count
// taken beforehand.
std::size_t breadcrumbs(const std::string& message) {
  std::size_t n = 0;
  for (const auto& crumb : DiagBreadcrumbs::instance().entries())
    if (crumb.message == message && crumb.category == "error") ++n;
  return n;
}

using MirdCoreStopVerdictTest = MirdCoreFixture;

// Code 0 counts as stopped whatever the lifecycle says, and logs the fail-open line only when a
// known lifecycle is not 0. With code 3 a known lifecycle decides: 0 is stopped, 2 is not, even
// with engine 0. When the lifecycle is unknown the engine state decides instead: 0 is stopped, 1
// is not.
TEST_F(MirdCoreStopVerdictTest, CodeLifecycleAndEngineState) {
  struct Case {
    int code;
    bool lifecycleKnown;
    int lifecycle;
    int engine;
    bool stopped;
    bool failOpenLine;
  };
  for (const Case& c : {Case{0, true, 1, 1, true, true}, Case{0, true, 0, 1, true, false},
                        Case{3, true, 0, 1, true, false}, Case{3, true, 2, 0, false, false},
                        Case{3, false, 0, 1, false, false}, Case{3, false, 0, 0, true, false},
                        Case{0, false, 0, 1, true, false}}) {
    SCOPED_TRACE(testing::Message() << "code=" << c.code << " known=" << c.lifecycleKnown << " lifecycle=" << c.lifecycle
                                    << " engine=" << c.engine);
    // The log collector belongs to the fixture and outlives each case; without clearing it the
    // fail-open line of the first case would be counted again in the later ones.
    lines.clear();
    MirdCore& mird = make(c.lifecycleKnown ? "scripted" : "scripted_nolifecycle");
    endCode(c.code);
    lifecycle(c.lifecycle);
    engine(c.engine, false);
    mird.session.activeMode = TunnelMode::tun;
    mird.session.nativeTunActive = true;
    mird.session.isRunning = true;
    EXPECT_EQ(mird.coreLifecycleState().has_value(), c.lifecycleKnown);
    const CoreTeardownResult result = test::waitFor(mird.runFailClosedCleanup());
    // In TUN mode networking is confirmed by the core's stop alone, so both flags carry the same
    // verdict. The native code is passed through unchanged even when the stop is accepted: code 3
    // with lifecycle 0 gives true, true, 3.
    EXPECT_EQ(result, (CoreTeardownResult{c.stopped, c.stopped, c.code}));
    EXPECT_EQ(logged("[MirdCore] dravi_end reported success while lifecycle=" + std::to_string(c.lifecycle) +
                     "; treating the stop as complete (fail-open) and continuing"),
              c.failOpenLine ? 1u : 0u);
    EXPECT_EQ(mird.cleanup.cleanupPending, !c.stopped);
    // A stop that is not confirmed keeps the session marked as running, so the state does not
    // claim a teardown that has not happened.
    EXPECT_EQ(mird.session.isRunning, !c.stopped);
    EXPECT_TRUE(proxy->calls.empty());  // the core's stop removes TUN
    if (!c.stopped) {
      ASSERT_TRUE(mird.cleanup.lastNativeStepFailure);
      EXPECT_EQ(mird.cleanup.lastNativeStepFailure->step, "core_stop");
      EXPECT_EQ(mird.cleanup.lastNativeStepFailure->exitCode, c.code);
      EXPECT_EQ(mird.session.lastErrorMessage,
                "Tunnel cleanup did not finish safely. Retry cleanup before creating another connection.");
      // Ends the failed episode before the next case makes its own core object.
      mird.setCleanupPending(false);
    }
  }
}

using MirdCoreCleanupTest = MirdCoreFixture;

// With no core loaded there is nothing to stop natively, yet the cleanup still passes through its
// pending state and finishes with code 0.
TEST_F(MirdCoreCleanupTest, TunModeWithTheCoreNeverLoadedConfirmsAtOnce) {
  MirdCore& mird = make("none");
  mird.session.activeMode = TunnelMode::tun;
  mird.session.isRunning = true;
  std::vector<bool> pending;
  // Records each change in order. The expected list is exactly true then false, so subscribing
  // itself must deliver no value, and the cleanup must raise pending once and clear it once.
  auto sub = mird.cleanupPendingNotifier.subscribe([&](const bool& v) { pending.push_back(v); });
  EXPECT_EQ(test::waitFor(mird.runFailClosedCleanup()), (CoreTeardownResult{true, true, 0}));
  EXPECT_EQ(pending, (std::vector<bool>{true, false}));
  EXPECT_FALSE(mird.session.isRunning);
  EXPECT_FALSE(mird.runningNotifier.value());
}

// Two direct cleanups and a disconnect are started while the native stop is held, so all three
// overlap. They have to join one running cleanup: one native stop, one proxy restore, and the same
// result for each caller.
TEST_F(MirdCoreCleanupTest, TwoCallersShareOneCleanupAndOneNativeStop) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::systemProxy;
  mird.session.isRunning = true;
  holdEnd(true);
  auto first = mird.runFailClosedCleanup();
  auto second = mird.runFailClosedCleanup();
  auto third = mird.disconnect("test");
  // Waits until the stop is really inside the native call before releasing it; otherwise the
  // callers might finish one after another and the sharing would not be exercised.
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  holdEnd(false);
  const CoreTeardownResult a = test::waitFor(std::move(first));
  EXPECT_EQ(a, (CoreTeardownResult{true, true, 0}));
  EXPECT_EQ(test::waitFor(std::move(second)), a);
  EXPECT_TRUE(test::waitFor(std::move(third)));
  EXPECT_EQ(endCalls(), 1);
  // The system proxy mode restores the desktop by recover and then release. A second cleanup would
  // append the pair again.
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"recover", "release"}));
  EXPECT_EQ(logged("[MirdCore] Disconnected"), 1u);
  EXPECT_EQ(logged("[MirdCore] disconnect() requested by test"), 1u);
}

// The monitors are armed first and the native stop is then held, which gives a moment to look at
// them in the middle of the teardown. Checking after the disconnect would not show whether they
// went before or after the stop.
TEST_F(MirdCoreCleanupTest, DisconnectStopsTheSessionMonitorsBeforeTheTeardown) {
  MirdCore& mird = make();
  engine(1);
  mird.session.activeMode = TunnelMode::proxyOnly;
  mird.session.isRunning = true;
  mird.startSessionMonitors();
  mird.startKelvoraQualityReport();
  ASSERT_TRUE(mird.kelvoraReport.relayProbeArmed());
  holdEnd(true);
  auto disconnected = mird.disconnect("test");
  // While the native stop still runs nothing of the session is watched any more.
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  EXPECT_FALSE(mird.tun.tunStatusTimer.active());
  EXPECT_FALSE(mird.kelvoraReport.relayProbeArmed());
  EXPECT_FALSE(mird.kelvoraReport.relayProbeTimerActive());
  holdEnd(false);
  EXPECT_TRUE(test::waitFor(std::move(disconnected)));
  EXPECT_EQ(logged("[MirdCore] proxyOnly mode — skipping system route teardown"), 1u);
}

// Both steps fail here: the restore throws, and code 5 with lifecycle 2 is no confirmed stop. The
// core is still stopped after the networking failure, as the 5 in the result shows, but the
// recorded failure stays the first one.
TEST_F(MirdCoreCleanupTest, TheNetworkingStepStaysTheEpisodesFirstFailure) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::systemProxy;
  proxy->failRestore = true;
  endCode(5);
  lifecycle(2);
  lastError("engine still draining");
  const CoreTeardownResult result = test::waitFor(mird.runFailClosedCleanup());
  EXPECT_EQ(result, (CoreTeardownResult{false, false, 5}));
  ASSERT_TRUE(mird.cleanup.lastNativeStepFailure);
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->step, "networking_teardown");
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->error, "SystemProxyException: restore failed");
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->code, "KQ-C101");
  EXPECT_EQ(logged("[MirdCore] Desktop networking teardown failed: restore failed"), 1u);
  EXPECT_EQ(logged("[MirdCore] Disconnect cleanup failed (networkingStopped=false, coreStopped=false, stopResult=5); "
                   "remaining fail-closed in cleanup state"),
            1u);

  // A new episode records its own first failure: the core's stop with the core's error.
  proxy->failRestore = false;
  // The restore works this time, so the networking flag turns true and the core's stop becomes the
  // first failure. Its error text is the one the core reports, not an exception text.
  EXPECT_EQ(test::waitFor(mird.runFailClosedCleanup()), (CoreTeardownResult{true, false, 5}));
  ASSERT_TRUE(mird.cleanup.lastNativeStepFailure);
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->toMap(),
            (json{{"code", "KQ-C101"}, {"step", "core_stop"}, {"exit_code", 5}, {"error", "engine still draining"}}));
}

// Code 0 and lifecycle 0 make the core's stop succeed, which leaves the settings command as the
// only failure. The step gets the command's first argument as a suffix, giving
// networking_teardown:set, and the error output is stored without its surrounding spaces.
TEST_F(MirdCoreCleanupTest, AFailedDesktopSettingsCommandNamesItsSubCommandExitAndOutput) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::systemProxy;
  proxy->restoreFailure = std::make_exception_ptr(SystemCommandFailure(
      "gsettings", {"set", "org.gnome.system.proxy", "mode", "none"}, "gsettings exited with 1", 1, "",
      "  failed to commit changes to dconf  "));
  endCode(0);
  lifecycle(0);
  (void)test::waitFor(mird.runFailClosedCleanup());
  ASSERT_TRUE(mird.cleanup.lastNativeStepFailure);
  const json map = mird.cleanup.lastNativeStepFailure->toMap();
  EXPECT_EQ(map["step"], "networking_teardown:set");
  EXPECT_EQ(map["exit_code"], 1);
  EXPECT_EQ(map["stderr"], "failed to commit changes to dconf");
  EXPECT_EQ(map["code"], "KQ-C101");
  EXPECT_FALSE(map.contains("service"));
}

// The three delays count from the failed cleanup, so the gaps between attempts are 2, 5 and 10 s.
// The spent budget is reported once for the whole episode, however many explicit attempts follow.
TEST_F(MirdCoreCleanupTest, RetriesAt2And7And17SecondsThenReportsOncePerEpisode) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::proxyOnly;
  mird.session.routeMode = RouteMode::global;
  endCode(1);
  lifecycle(2);
  // The report takes its shutdown phase and TUN data plane state from this document; both values
  // are checked in the details below.
  runtimeStatus(R"({"shutdown_phase":"draining","tun_data_plane":{"schema_version":2,"state":"failed","error":"x"}})");
  const std::size_t crumbsBefore = breadcrumbs("tunnel_cleanup_retry_exhausted");

  auto runEpisode = [&] {
    EXPECT_EQ(test::waitFor(mird.runFailClosedCleanup()), (CoreTeardownResult{true, false, 1}));
    // Taken after the explicit cleanup has made its own native stop, so the differences below
    // count automatic retries only.
    const int start = endCalls();
    std::chrono::milliseconds elapsed{0};
    int retries = 0;
    for (auto at : {2s, 7s, 17s}) {
      // The loop lists times since the failure, while the clock moves by steps. For 7 s after the
      // retry at 2 s the step is 7000 - 2000 = 5000 ms: 4999 ms must bring no retry and the last
      // millisecond must bring it.
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(at) - elapsed;
      clock.advance(due - 1ms);
      // The retry runs asynchronously once its timer fires. Without settling, a stop still on its
      // way would be missed and the early check would pass for the wrong reason.
      ASSERT_TRUE(settled());
      EXPECT_EQ(endCalls(), start + retries) << "early before " << at.count() << " s";
      clock.advance(1ms);
      ASSERT_TRUE(settled());
      EXPECT_EQ(endCalls(), start + ++retries) << "no retry at " << at.count() << " s";
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at);
    }
    EXPECT_EQ(endCalls(), start + 3);
    // After the third failure the timer is not armed again. The long advance that follows confirms
    // it by effect, since no further native stop is counted.
    EXPECT_FALSE(mird.cleanup.cleanupRetryTimer.active());
    clock.advance(60s);
    EXPECT_EQ(endCalls(), start + 3);  // no fourth
  };

  runEpisode();
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(breadcrumbs("tunnel_cleanup_retry_exhausted"), crumbsBefore + 1);
  const json& details = telemetry[0].details;
  EXPECT_EQ(telemetry[0].kind, "tunnel_cleanup_failure");
  EXPECT_EQ(telemetry[0].message, "Tunnel cleanup did not finish safely. Retry cleanup before creating another connection.");
  EXPECT_EQ(details["platform"], "linux");
  EXPECT_EQ(details["route_mode"], "global");
  EXPECT_EQ(details["tunnel_mode"], "proxy_only");
  EXPECT_EQ(details["protocol"], "unknown");
  EXPECT_EQ(details["cleanup_pending"], true);
  EXPECT_EQ(details["ffi_loaded"], true);
  EXPECT_EQ(details["lifecycle_state"], 2);
  // The memory figure is that of the real test process and differs from run to run, so only its
  // type and sign are checked.
  EXPECT_TRUE(details["rss_bytes"].is_number_integer() && details["rss_bytes"].get<std::int64_t>() > 0);
  EXPECT_EQ(details["shutdown_phase"], "draining");
  EXPECT_EQ(details["tun_data_plane_state"], "failed");
  EXPECT_EQ(details["code"], "KQ-C101");
  EXPECT_EQ(details["step"], "core_stop");
  EXPECT_EQ(details["exit_code"], 1);

  // An explicit retry that fails again logs the spent budget but sends no second report.
  EXPECT_EQ(test::waitFor(mird.runFailClosedCleanup()), (CoreTeardownResult{true, false, 1}));
  // One line comes from the third automatic retry and one from the explicit attempt just made. The
  // log repeats, while the telemetry list stays at one entry.
  EXPECT_EQ(logged("Automatic cleanup retry budget exhausted"), 2u);
  EXPECT_EQ(telemetry.size(), 1u);

  // Clearing cleanup pending ends the episode: the next one starts at 2 s with a report allowed.
  mird.setCleanupPending(false);
  runEpisode();
  EXPECT_EQ(telemetry.size(), 2u);
  EXPECT_EQ(breadcrumbs("tunnel_cleanup_retry_exhausted"), crumbsBefore + 2);
}

// A failed cleanup arms the retry for 2 s, then a separate stop is held inside the native call as
// that moment passes. The timer must neither start a second cleanup nor arm itself again.
TEST_F(MirdCoreCleanupTest, TheRetryTimerDoesNothingWhileANativeStopRuns) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::proxyOnly;
  endCode(1);
  lifecycle(2);
  EXPECT_EQ(test::waitFor(mird.runFailClosedCleanup()), (CoreTeardownResult{true, false, 1}));
  ASSERT_TRUE(mird.cleanup.cleanupRetryTimer.active());
  holdEnd(true);
  auto stop = mird.stop();
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  clock.advance(2s);
  EXPECT_FALSE(mird.cleanup.cleanupTask.running());
  EXPECT_FALSE(mird.cleanup.cleanupRetryTimer.active());
  holdEnd(false);
  // The held stop ends with the scripted code 1. The two native calls are the first cleanup and
  // this stop, so the expired timer added none; cleanup stays pending because neither attempt was
  // confirmed.
  EXPECT_EQ(test::waitFor(std::move(stop)), 1);
  EXPECT_EQ(endCalls(), 2);
  EXPECT_TRUE(mird.cleanup.cleanupPending);
}

// The client transports are closed before the native stop, and here that close never finishes by
// itself. The wait for it is bounded: at 1999 ms the native stop has not been called, at 2000 ms
// it goes ahead.
TEST_F(MirdCoreCleanupTest, TransportsThatDoNotCloseHoldTheNativeStopForTwoSecondsAtMost) {
  transportsHang.emplace();
  MirdCore& mird = make();
  auto stopping = mird.stopNativeRetained();
  clock.advance(1999ms);
  EXPECT_EQ(endCalls(), 0);
  clock.advance(1ms);
  EXPECT_EQ(test::waitFor(std::move(stopping)), 0);
  EXPECT_EQ(endCalls(), 1);
  EXPECT_EQ(logged("[MirdCore] Timed out closing hubrin client transports before dravi_end; continuing native stop: "
                   "TimeoutException after 2000ms"),
            1u);
  // Lets the abandoned close finish and runs what was waiting on it while the objects of this test
  // still exist.
  transportsHang->complete();
  test::drainEvents();
}

// Giving up ends only the caller's wait. The cleanup task keeps running with the one native stop
// it began, and the running flag stays up until that stop is confirmed.
TEST_F(MirdCoreCleanupTest, DisconnectGivesUpAfter5sWhileTheStopGoesOnAndFinalisesLater) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::systemProxy;
  mird.session.isRunning = true;
  mird.runningNotifier.set(true);
  runtimeStatus(R"({"shutdown_phase":"engine_stop","shutdown_phase_code":7})");
  holdEnd(true);
  auto disconnected = mird.userDisconnect();
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  clock.advance(4999ms);
  // The lifecycle lock is held for as long as the disconnect waits and is given back at the limit.
  // The retained cleanup goes on without it.
  EXPECT_TRUE(mird.lifecycleLockHeld());
  clock.advance(1ms);
  EXPECT_FALSE(test::waitFor(std::move(disconnected)));
  EXPECT_EQ(logged("[MirdCore] Disconnect cleanup is still running after 5s; retaining the operation and keeping UI in "
                   "disconnecting state (shutdownPhase=engine_stop, code=7)"),
            1u);
  EXPECT_EQ(logged("[MirdCore] Runtime contract: source=desktop-runtime-status contract=-"), 1u);  // the fresh document's check
  EXPECT_FALSE(mird.lifecycleLockHeld());
  EXPECT_TRUE(mird.cleanup.cleanupPending);
  // The notifier stays true because the tunnel is not confirmed down yet; it drops only after the
  // native stop returns, as checked further below.
  EXPECT_TRUE(mird.runningNotifier.value());
  EXPECT_TRUE(mird.cleanup.cleanupTask.running());

  holdEnd(false);
  // Waiting joins the retained cleanup and does not begin another, so one native call covers the
  // timed-out disconnect, the late finish and this wait.
  EXPECT_TRUE(test::waitFor(mird.waitForStop()));
  EXPECT_FALSE(mird.cleanup.cleanupPending);
  EXPECT_FALSE(mird.runningNotifier.value());
  EXPECT_FALSE(mird.session.isRunning);
  EXPECT_EQ(endCalls(), 1);
}

// The same 5 s bound applies to a plain stop. The caller gets -1 instead of a native code, and the
// stop task stays in flight, so the later wait picks up that operation and no second native call
// is made.
TEST_F(MirdCoreCleanupTest, ABoundedStopGivesUpAfter5sAndLeavesTheNativeStopPending) {
  MirdCore& mird = make();
  mird.session.isRunning = true;
  holdEnd(true);
  auto stopping = mird.stop();
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  clock.advance(5000ms);
  EXPECT_EQ(test::waitFor(std::move(stopping)), -1);
  EXPECT_EQ(logged("[MirdCore] stop() timed out after 5s; native operation retained (worker isolate is still running)"), 1u);
  EXPECT_TRUE(mird.cleanup.stopTask.running());
  holdEnd(false);
  EXPECT_TRUE(test::waitFor(mird.waitForStop()));
  EXPECT_EQ(endCalls(), 1);
}

// Only a settled cleanup gives true. A wait that runs out gives false and leaves pending set, and
// a later wait with time to spare can still succeed on the same cleanup.
TEST_F(MirdCoreCleanupTest, WaitForStopSharesOneDeadlineAndAnswersOnlyWhenTheCleanupSettled) {
  MirdCore& mird = make();
  EXPECT_TRUE(test::waitFor(mird.waitForStop(0ms)));  // nothing pending: true at once, even without time

  mird.session.activeMode = TunnelMode::systemProxy;
  mird.session.isRunning = true;
  mird.runningNotifier.set(true);
  holdEnd(true);
  auto disconnected = mird.userDisconnect();
  ASSERT_TRUE(test::waitUntil([&] { return endWaiting() == 1; }));
  clock.advance(5000ms);
  EXPECT_FALSE(test::waitFor(std::move(disconnected)));
  ASSERT_TRUE(mird.cleanup.cleanupPending);

  // The cleanup still holds the native stop: the bounded wait runs out and says so.
  auto waiting = mird.waitForStop(3000ms);
  clock.advance(2999ms);
  // Lets the waiting coroutine handle everything due up to 2999 ms, so that the last millisecond
  // alone brings the 3000 ms deadline.
  test::drainEvents();
  clock.advance(1ms);
  EXPECT_FALSE(test::waitFor(std::move(waiting)));
  EXPECT_TRUE(mird.cleanup.cleanupPending);

  holdEnd(false);
  EXPECT_TRUE(test::waitFor(mird.waitForStop(10000ms)));
  EXPECT_FALSE(mird.cleanup.cleanupPending);
}

// The disconnect needs all four conditions: still recovering, the same user disconnect generation,
// the same connect epoch, and no bounded teardown in flight. The first case meets them all, and
// each other case breaks exactly one.
TEST_F(MirdCoreCleanupTest, AFailedRecoveryDisconnectsOnlyWhileItStillOwnsTheSession) {
  struct Case {
    bool recovering;
    bool sameSerial;
    bool sameEpoch;
    int boundedTeardowns;
    bool disconnects;
  };
  for (const Case& c : {Case{true, true, true, 0, true}, Case{false, true, true, 0, false},
                        Case{true, false, true, 0, false}, Case{true, true, false, 0, false},
                        Case{true, true, true, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.recovering << c.sameSerial << c.sameEpoch << c.boundedTeardowns);
    lines.clear();
    MirdCore& mird = make("none");
    mird.session.isRunning = true;
    mird.session.activeMode = TunnelMode::tun;
    mird.setRecovering(c.recovering);
    // Both marks are taken before the case changes anything, as a recovery would have taken them
    // at its start. Advancing a counter afterwards plays the part of a user disconnect or a newer
    // connect that has taken over the session.
    const std::int64_t serial = mird.recovery.userDisconnectGeneration;
    const std::uint64_t epoch = mird.fences().connectEpoch;
    if (!c.sameSerial) ++mird.recovery.userDisconnectGeneration;
    if (!c.sameEpoch) mird.fences().advanceEpoch();
    mird.fences().boundedTeardownsInFlight = c.boundedTeardowns;
    test::waitFor(mird.disconnectAfterFailedRecovery(serial, epoch));
    // The count was set by hand and no teardown will lower it, so it is put back before the core
    // object goes away.
    mird.fences().boundedTeardownsInFlight = 0;
    EXPECT_EQ(logged("[MirdCore] disconnect() requested by disconnectAfterFailedRecovery"), c.disconnects ? 1u : 0u);
    EXPECT_EQ(mird.session.isRunning, !c.disconnects);
    // The lock must be free in the refused cases too, or the next lifecycle operation could not
    // take it.
    EXPECT_FALSE(mird.lifecycleLockHeld());
  }
}

// The schema search path points at an empty folder, so the lookup finds nothing whatever the test
// machine has installed. Enabling fails with an exception, while disabling has to pass quietly
// because nothing was applied.
TEST_F(MirdCoreCleanupTest, SystemRouteRunsThroughTheQueueAndFailsWithoutADesktopBackend) {
  // The platform's set on a desktop with neither GNOME's schemas nor KDE.
  test::TempDir noSchemas;
  PreferencesStore prefs(noSchemas.file("shared_preferences.json"));
  prefs.load();
  LinuxSystemProxyOptions options;
  options.preferences = &prefs;
  options.environment = {{"XDG_DATA_DIRS", noSchemas.path().string()}};
  options.currentDesktop = "";
  options.clock = &clock;
  proxyOps = makeLinuxSystemProxyOps(options);
  MirdCore& mird = make("none");
  EXPECT_THROW(test::waitFor(mird.setSystemRoute(true)), SystemProxyException);
  EXPECT_EQ(logged("[MirdCore] Set system route error: No desktop proxy backend (gsettings or kwriteconfig) available"), 1u);
  test::waitFor(mird.setSystemRoute(false));  // nothing of ours to restore or release
  mird.session.activeMode = TunnelMode::proxyOnly;
  test::waitFor(mird.teardownDesktopNetworking());
  EXPECT_EQ(logged("[MirdCore] proxyOnly mode — skipping system route teardown"), 1u);
}

// The order is fixed: old state is cleared, the user's settings are captured, ours are applied,
// and the owner is recorded last. Capturing after the apply would save our own proxy as the user's
// setting.
TEST_F(MirdCoreCleanupTest, EnablingTheSystemRouteRunsItsStepsWithinFortySeconds) {
  MirdCore& mird = make("none");
  test::waitFor(mird.setSystemRoute(true));
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply", "owner"}));

  proxy->calls.clear();
  proxy->hangApply.emplace();
  auto enabling = mird.setSystemRoute(true);
  clock.advance(39999ms);
  // The owner step is missing because the apply has not returned. One millisecond later the whole
  // call fails with the timeout.
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply"}));
  clock.advance(1ms);
  EXPECT_THROW(test::waitFor(std::move(enabling)), TimeoutException);
  EXPECT_EQ(logged("[MirdCore] Set system route timed out: TimeoutException after 40000ms"), 1u);
  proxy->hangApply->complete();
  test::drainEvents();
}

// Past its limit the apply is told to write nothing more, and the restore queued behind it starts
// only once it has really ended.
TEST_F(MirdCoreCleanupTest, AnApplyPastItsLimitIsCancelledAndTheRestoreWaitsForItsEnd) {
  // No core is needed here, as the route change goes through the operation queue alone.
  MirdCore& mird = make("none");
  proxy->hangApply.emplace();
  auto enabling = mird.setSystemRoute(true);
  clock.advance(40000ms);
  EXPECT_THROW(test::waitFor(std::move(enabling)), TimeoutException);
  // The apply receives a cancellation object when it starts. At the limit it is marked cancelled,
  // which is how a still running apply learns that it may write nothing more.
  ASSERT_TRUE(proxy->applyCancellation);
  EXPECT_TRUE(proxy->applyCancellation->cancelled());

  auto disabling = mird.setSystemRoute(false);
  test::drainEvents();
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply"}));  // still inside the apply
  proxy->hangApply->complete();
  test::waitFor(std::move(disabling));
  // No owner record after the cancelled apply; then the restore.
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply", "recover", "release"}));
  EXPECT_EQ(mird.cleanup.operationQueue.pending(), 0u);
}

// The real desktop settings (gsettings on a keyfile in the test's folder) where every write takes
// 15 s on the fake clock: the apply overruns its 40 s limit in its third write, and the disconnect
// follows at once. The desktop ends as the user had it, never pointed at us after the restore.
TEST_F(MirdCoreCleanupTest, AnApplyPastItsLimitNeverPointsTheDesktopAtUsAfterTheRestore) {
  test::TempDir home;
  PreferencesStore prefs(home.file("shared_preferences.json"));
  prefs.load();
  // The keyfile backend stores the settings under the temporary folder, so neither this test nor
  // the commands it starts change the settings of the person running it.
  const ProcessEnvironment env{{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()}};
  // These helper calls use the system clock with a 20 s limit, because a real process does not
  // depend on fake time. Their exit code is checked too, so a machine where the setup fails does
  // not pass by accident.
  auto gsettings = [&env](std::vector<std::string> arguments) {
    ChildProcessOptions options;
    options.environment = env;
    const ChildProcessResult result =
        test::waitFor(runChildToCompletion("gsettings", std::move(arguments), 20s, Clock::system(), options));
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return result.standardOutput;
  };
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'user.proxy'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  // The full listing is the reference for the end of the test. It covers the settings not written
  // here as well, so a stray write to another proxy key shows up.
  const std::string before = gsettings({"list-recursively", "org.gnome.system.proxy"});

  std::vector<std::string> sets;  // as each reaches gsettings
  int running = 0;                // real commands not finished yet
  LinuxDesktopProxyConfig linux{
      LinuxProxyCommand(std::nullopt,
                        [real = desktopProxyProcessRunner(env), this, &sets, &running](ProxyCommand command) {
                          return slowlyWritten(real, clock, std::move(command), sets, running);
                        }),
      "", {}, &clock, {}, {}};
  DesktopProxyStateConfig state;
  state.preferences = &prefs;
  state.platform = std::make_shared<LinuxDesktopProxy>(std::move(linux));
  state.journal = [](const std::string&, const std::string&) {};
  state.clock = &clock;
  proxyOps = std::make_shared<DesktopSystemProxyOps>(std::make_shared<DesktopProxyState>(std::move(state)));
  MirdCore& mird = make("none");
  // Fake time moves only while nothing real runs, so each write waits its full 15 s.
  auto settle = [&](auto done) {
    return test::waitUntil(
        [&] {
          // Completion is checked before time moves, so the clock stops at the very second in
          // which the work ended. With steps of 1 s the 40 s limit falls exactly on a step, which
          // the equality check below depends on.
          if (done()) return true;
          // Without a pending timer an advance would wake nothing, and with a real command running
          // it would let fake time overtake that command.
          if (running == 0 && clock.pendingTimers() > 0) clock.advance(1s);
          return false;
        },
        60s);
  };

  const auto start = clock.monotonicNow();
  // The slot collects the outcome while the test keeps driving the clock itself. Simply waiting
  // for the task would hang, as nothing else advances the fake time its writes sleep on.
  auto enabling = std::make_shared<test::detail::WaitSlot<void>>();
  (void)test::detail::fillSlot(enabling, mird.setSystemRoute(true));
  ASSERT_TRUE(settle([&] { return enabling->done; }));
  // The writes sleep from 0 to 15, 15 to 30 and 30 to 45 s, so the limit strikes inside the third.
  // The caller is answered at 40 s and does not wait for that write to end.
  EXPECT_EQ(clock.monotonicNow() - start, 40s);  // the connect hears of it at the limit
  EXPECT_THROW(enabling->outcome.take(), TimeoutException);

  auto disabling = std::make_shared<test::detail::WaitSlot<void>>();
  (void)test::detail::fillSlot(disabling, mird.setSystemRoute(false));
  ASSERT_TRUE(settle([&] { return disabling->done; }));
  EXPECT_NO_THROW(disabling->outcome.take());
  // Whatever might still come of the apply: more time changes nothing.
  for (int i = 0; i < 150; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return running == 0; }));
  }

  // The restore ran after the cancelled apply had ended, so the listing matches the one taken at
  // the start, and the saved state is gone from the preferences because nothing is left to undo.
  EXPECT_EQ(gsettings({"list-recursively", "org.gnome.system.proxy"}), before);
  EXPECT_FALSE(prefs.contains(DesktopProxyState::kStateKey));
  // The mode is what turns the desktop towards our proxy. The cancelled apply must not have sent
  // it to gsettings even once, not merely have had it undone.
  EXPECT_EQ(std::count(sets.begin(), sets.end(), "org.gnome.system.proxy mode 'manual'"), 0);
  EXPECT_EQ(logged("[MirdCore] Set system route timed out: TimeoutException after 40000ms"), 1u);
}

// Here the route change stays within its limit, so it is not cancelled. The cleanup queues behind
// it, and neither the restore nor the native stop begins while the apply is open.
TEST_F(MirdCoreCleanupTest, TheTeardownWaitsForAQueuedSystemRouteChangeBeforeItStops) {
  MirdCore& mird = make();
  mird.session.activeMode = TunnelMode::systemProxy;
  proxy->hangApply.emplace();
  auto enabling = mird.setSystemRoute(true);
  EXPECT_EQ(mird.cleanup.operationQueue.pending(), 1u);
  auto cleanup = mird.runFailClosedCleanup();
  test::drainEvents();
  EXPECT_EQ(endCalls(), 0);
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply"}));
  proxy->hangApply->complete();
  test::waitFor(std::move(enabling));
  EXPECT_EQ(test::waitFor(std::move(cleanup)), (CoreTeardownResult{true, true, 0}));
  // The finished apply still records its owner, and the restore follows. In the opposite order the
  // apply would set the proxy again after the cleanup had removed it.
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"clear", "capture", "apply", "owner", "recover", "release"}));
  EXPECT_EQ(endCalls(), 1);
  EXPECT_EQ(mird.cleanup.operationQueue.pending(), 0u);
}

// A failed restore at start-up is thrown to the caller and also leaves the core in the pending
// state with a retry armed, so a connect does not build on settings that are still wrong.
TEST_F(MirdCoreCleanupTest, StartUpSweepFailureLeavesCleanupPendingWithTheMessage) {
  proxy->failRestore = true;
  MirdCore& mird = make();
  script<void (*)(int)>("fake_script_orphan_count")(2);
  EXPECT_THROW(test::waitFor(mird.recoverDesktopNetworkState()), SystemProxyException);
  EXPECT_EQ(logged("[MirdCore] Recovered 2 stale native-TUN route(s) from a previous unclean exit"), 1u);
  EXPECT_EQ(mird.session.lastErrorMessage,
            "Previous Linux proxy settings could not be restored. Retry cleanup before connecting.");
  EXPECT_TRUE(mird.cleanup.cleanupPending);
  EXPECT_TRUE(mird.cleanup.cleanupRetryTimer.active());
  ASSERT_TRUE(mird.cleanup.lastNativeStepFailure);
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->step, "startup_proxy_recovery");
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->code, "KQ-C106");  // the message's class
  EXPECT_EQ(mird.cleanup.lastNativeStepFailure->error, "SystemProxyException: restore failed");

  proxy->failRestore = false;
  mird.setCleanupPending(false);
  // The pending state was cleared by hand first. A sweep that succeeds removes the old error
  // message, so a stale warning does not outlive its cause.
  test::waitFor(mird.recoverDesktopNetworkState());
  EXPECT_FALSE(mird.session.lastErrorMessage);
}

// --- the real engine ---

std::set<int> childPids() {
  // Lists the direct children of this process by reading the parent from each stat entry under
  // /proc. Grandchildren are not included.
  std::set<int> out;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are read after the last one: "12 (a) b) S 7" leaves "S 7", state S and parent 7. A
    // process that vanished in the meantime gives an empty text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    // A zombie has already ended and only waits to be reaped, so it does not count as a child left
    // running.
    if (std::to_string(parent) == self && state != "Z") out.insert(std::stoi(name));
  }
  return out;
}

// Tries to take the port on loopback and gives it back at once. No address reuse is asked for, so
// a listener on the port makes the bind fail; a socket that could not be created also gives false.
bool bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST(MirdCoreWithStandInCore, CleanupStopsTheEngineAndFreesTheListeners) {
  ZuvavOrozSetup coreSetup;
  coreSetup.executableDir = KQ_BUILD_BIN_DIR;
  coreSetup.log = [](std::string_view) {};
  ZuvavOroz core(coreSetup);
  ASSERT_TRUE(test::waitFor(core.initialize()));
  std::vector<std::string> lines;
  MirdCoreSetup setup;
  setup.init.core = &core;
  setup.init.log = [&](std::string_view line) { lines.emplace_back(line); };
  setup.systemProxyOps = std::make_shared<test::RecordingProxyOps>();
  setup.registerSessionSummary = false;
  MirdCore mird(setup);
  // The test starts the engine directly on the core and not through a connect, so this flag and
  // the session fields further down are set by hand to what a running session would hold.
  mird.session.isInitialized = true;

  // Taken before the engine starts, so children that existed already are not blamed on the
  // cleanup.
  const std::set<int> before = childPids();
  const int socksPort = zuv::testing::freeLoopbackPort();
  const int httpPort = zuv::testing::freeLoopbackPort();
  const json config = test::directListenersConfig(socksPort, httpPort);
  ASSERT_EQ(test::waitFor(core.start(config.dump())), 0) << core.lastError().value_or("");
  ASSERT_TRUE(core.isNativeRunning());
  // Confirms that the engine really holds the port; otherwise the final check for free ports would
  // prove nothing.
  EXPECT_FALSE(bindable(socksPort));
  mird.session.isRunning = true;
  mird.session.activeMode = TunnelMode::systemProxy;
  mird.session.socksPort = socksPort;
  mird.session.httpPort = httpPort;
  mird.runningNotifier.set(true);

  const CoreTeardownResult result = test::waitFor(mird.runFailClosedCleanup());
  EXPECT_EQ(result, (CoreTeardownResult{true, true, 0}));
  EXPECT_FALSE(mird.runningNotifier.value());
  EXPECT_FALSE(mird.cleanup.cleanupPending);
  EXPECT_EQ(mird.coreLifecycleState(), 0);
  EXPECT_FALSE(core.isNativeRunning());
  std::set<int> left;
  EXPECT_TRUE(test::waitUntil([&] {
    left = childPids();
    // The children left must be a subset of the earlier ones. An earlier child may have ended
    // meanwhile, so equality would be too strict. Both sets are sorted, as std::includes requires.
    return std::includes(before.begin(), before.end(), left.begin(), left.end());
  })) << "children left: " << left.size();
  // The ports are polled and not checked once, because the system may release them slightly after
  // the cleanup has returned.
  EXPECT_TRUE(test::waitUntil([&] { return bindable(socksPort) && bindable(httpPort); }));
}

// Gives the sweep, which has no result of its own, a value to assert on: true is reached only if
// it ran to its end without throwing.
QCoro::Task<bool> sweepAtStartUp(MirdCore& mird) {
  co_await mird.recoverDesktopNetworkState();
  co_return true;
}

// The start-up sweep before the core was ever loaded: an engine of this installation that a killed
// host left holding the SOCKS port is ended; another program on the HTTP port stays.
TEST(MirdCoreWithStandInCore, StartUpSweepEndsAnEngineLeftByAKilledHost) {
  test::FakeClock clock;
  test::CoreVariant variant("");
  const std::optional<std::filesystem::path> library = variant.core().locateLibrary();
  ASSERT_TRUE(library);
  // Two neighbouring ports are asked for because the HTTP port is derived as the SOCKS port plus
  // one, and both must be free before the holders start.
  const int socks = test::freePortRun(2, 22611);
  const int http = socks + 1;
  auto foreign = test::PortHoldingProcess::python(http);
  // The engine is started from the folder of the located core library, so it belongs to this
  // installation, while the Python process on the other port does not.
  auto engine = test::PortHoldingProcess::engine((library->parent_path() / "xray").string(), {socks});
  ASSERT_TRUE(foreign && engine);

  std::vector<std::string> lines;
  auto proxy = std::make_shared<test::RecordingProxyOps>();
  MirdCoreSetup setup;
  setup.init.core = &variant.core();
  setup.init.clock = &clock;
  setup.init.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  setup.systemProxyOps = proxy;
  setup.registerSessionSummary = false;
  setup.portEnvironment.clock = &clock;
  // Sends the real termination and then blocks until the engine has gone. The sweep waits on fake
  // time, which could otherwise run through its attempts before the real process had released the
  // port.
  setup.portEnvironment.terminate = [&engine](int pid) {
    terminateProcess(pid);
    if (engine->pid() == pid) {
      ASSERT_TRUE(engine->waitForExit());  // the real end, before fake time moves on
    }
  };
  setup.hooks.connectStages = std::make_shared<ConnectStageParts>();
  // The sweep learns the local ports from this settings snapshot, as no session has run yet that
  // could supply them.
  setup.hooks.connectStages->settings = [socks, http] {
    ConnectSettingsSnapshot settings;
    settings.socksPort = socks;
    settings.httpPort = http;
    return settings;
  };
  MirdCore mird(std::move(setup));
  const int enginePid = engine->pid();

  ASSERT_TRUE(test::driveWithFakeClock(clock, sweepAtStartUp(mird)));
  EXPECT_TRUE(engine->waitForExit());
  EXPECT_TRUE(probeLocalPort(socks, false, true).isFree());
  EXPECT_FALSE(probeLocalPort(http, false, false).isFree()) << "another program's port is the connect's to judge";
  // Signal 0 sends nothing and only asks whether the process exists, so 0 means that the foreign
  // program was left alive.
  EXPECT_EQ(::kill(foreign->pid(), 0), 0);
  const auto swept = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    // Searching backwards from position 0 makes this a prefix test, so whatever follows the
    // closing parenthesis may differ between runs. The 1000 ms in the text are fake time spent
    // between the two attempts.
    return line.rfind("[MirdCore] Start-up sweep: an engine left by an earlier run held the local proxy ports "
                      "(action=killed_stale_self attempts=2 waited_ms=1000 errno=null bind=null owner=self_stale)",
                      0) == 0;
  });
  EXPECT_EQ(swept, 1) << "pid " << enginePid;
  // The start-up sweep only recovers the proxy settings; the release belongs to ending a session
  // and must not appear here.
  EXPECT_EQ(proxy->calls, std::vector<std::string>{"recover"});
  EXPECT_FALSE(mird.cleanup.cleanupPending);
}

}  // namespace
}  // namespace kq
