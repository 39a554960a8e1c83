// The session monitors over the scripted core on a fake clock: the poll's probe cadence, the
// immediate check (coalesced, deferred while the lifecycle lock is held), the engine health
// verdicts, the kelvora loop's arming, the connect's lifecycle guard and port pre-check, and the
// small helpers beside them.
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/testing/port_holders.h"
#include "client/connection/testing/scripted_connectivity.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Sets the running flag by hand instead of connecting. The monitors are not started here, so a
// test decides when the poll begins.
class MirdCoreMonitorsTest : public test::MirdCoreFixture {
 protected:
  // A running session over the scripted core whose engine runs.
  MirdCore& running(const std::string& variant = "scripted") {
    MirdCore& mird = make(variant);
    engine(1);
    mird.session.isRunning = true;
    return mird;
  }
};

// Fourteen healthy ticks show the cadence, then a wake and a second start show the two ways it is
// disturbed.
TEST_F(MirdCoreMonitorsTest, HealthyPollProbesOnTicksOneTwoThenEveryFourthAndAfterAWake) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  clock.advance(0ms);  // the immediate first check
  // The immediate check looks at the engine but is not a poll tick, so it neither probes nor
  // counts.
  EXPECT_EQ(livenessProbes, 0);
  EXPECT_EQ(notifierSpawns, 1);

  std::vector<int> probedOn;
  for (int tick = 1; tick <= 14; ++tick) {
    // Comparing the total before and after the step ties a probe to the tick that caused it.
    const int before = livenessProbes;
    clock.advance(30s);
    if (livenessProbes > before) probedOn.push_back(tick);
  }
  EXPECT_EQ(probedOn, (std::vector<int>{1, 2, 6, 10, 14}));
  EXPECT_EQ(mird.tun.healthyTicks, 14);

  // Just after a probe, a wake makes the next tick probe anyway.
  mird.expediteLivenessOnWake();
  EXPECT_EQ(logged("[MirdCore] expedited liveness probe requested (system-wake)"), 1u);
  EXPECT_EQ(mird.liveness.livenessExpediteReason, "system-wake");
  clock.advance(30s);
  // Five probes came from the loop and this is the sixth. Tick 14 had just zeroed the count, so
  // without the wake tick 15 would have stayed silent.
  EXPECT_EQ(livenessProbes, 6);

  // A second session's monitors reuse the notifier and start the cadence over.
  mird.startSessionMonitors();
  EXPECT_EQ(notifierSpawns, 1);
  EXPECT_EQ(mird.tun.healthyTicks, 0);
  EXPECT_FALSE(mird.liveness.livenessExpediteReason);
  clock.advance(30s);
  // The restart put healthyTicks back to 0, so this tick is again number one and probes under the
  // early rule.
  EXPECT_EQ(livenessProbes, 7);
  EXPECT_TRUE(unexpectedStops.empty());
}

// The session flag is set but no poll runs, which is enough to make the check, the wake and the
// notifier event do nothing.
TEST_F(MirdCoreMonitorsTest, NoPollNoCheckAndAWakeWithoutAPollDoesNothing) {
  MirdCore& mird = running();
  // With the engine down, a check that ran by mistake would show up as an unexpected stop.
  engine(0);
  mird.scheduleStatusCheck();
  mird.expediteLivenessOnWake();
  clock.advance(60s);
  // False here means that the check did not apply, as the empty stop list on the next line proves.
  EXPECT_FALSE(mird.checkEngineHealth());
  EXPECT_TRUE(unexpectedStops.empty());
  EXPECT_EQ(logged("expedited liveness probe"), 0u);

  // Once the monitors have stopped, a notifier event schedules nothing either.
  mird.startSessionMonitors();
  clock.advance(0ms);
  // This stop comes from the immediate check. It is the baseline for the last expectation, where
  // the count must still be 1.
  ASSERT_EQ(unexpectedStops.size(), 1u);
  mird.resetStatusMonitors();
  // Hands the notifier a message directly, so no real TUN event is needed.
  mird.tun.tunNotifier->handleMessage(std::string("fault"));
  clock.advance(60s);
  EXPECT_EQ(unexpectedStops.size(), 1u);
}

TEST_F(MirdCoreMonitorsTest, EngineStopFoundByThePollStartsTheDetectionOnce) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  clock.advance(0ms);
  // Stopped after the immediate check has passed, which leaves the 30 s tick to find it.
  engine(0);
  clock.advance(30s);
  ASSERT_EQ(unexpectedStops.size(), 1u);
  EXPECT_EQ(unexpectedStops[0].trigger, "dravi_state_stopped");
  EXPECT_EQ(logged("[MirdCore] Core engine stopped unexpectedly"), 1u);
  EXPECT_EQ(livenessProbes, 0);  // an unhealthy tick probes nothing
}

TEST_F(MirdCoreMonitorsTest, NotifierEventsAreCoalescedIntoOneCheck) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  clock.advance(0ms);
  ASSERT_TRUE(mird.tun.tunNotifier);
  // The engine goes down after the first check and the clock then moves by 0 ms, so the poll
  // cannot be the one that finds it.
  engine(0);
  mird.tun.tunNotifier->handleMessage(std::string("fault"));
  mird.tun.tunNotifier->handleMessage(std::string("fault"));
  clock.advance(0ms);
  // Two events, one stop: the second event found a check already waiting.
  EXPECT_EQ(unexpectedStops.size(), 1u);

  // A list that starts with "error" takes the notifier's other callback, which logs the text and
  // leaves the poll running.
  mird.tun.tunNotifier->handleMessage(std::vector<std::string>{"error", "cannot bind the wait"});
  EXPECT_EQ(logged("[MirdCore] TUN notifications unavailable; polling retained: cannot bind the wait"), 1u);
}

TEST_F(MirdCoreMonitorsTest, ACheckRequestedUnderTheLifecycleLockRunsAtTheNextStepAfterRelease) {
  MirdCore& mird = running();
  // The lock is taken before the monitors start, so even their first check has to wait.
  test::waitFor(mird.acquireLifecycleLock());
  engine(0);
  mird.startSessionMonitors();  // its immediate check finds the lock held
  // The deferred check runs at 0, 250, 500, 750 and 1000 ms, finds the lock held every time and is
  // next due at 1250 ms. Release comes at 1100 ms, so 149 ms more is still one too early.
  clock.advance(1100ms);
  EXPECT_TRUE(unexpectedStops.empty());
  mird.releaseLifecycleLock();
  clock.advance(149ms);
  EXPECT_TRUE(unexpectedStops.empty());
  clock.advance(1ms);  // 1250 ms: the next 250 ms step
  ASSERT_EQ(unexpectedStops.size(), 1u);
  EXPECT_EQ(unexpectedStops[0].trigger, "dravi_state_stopped");

  // A running recovery defers the same way.
  unexpectedStops.clear();
  mird.recovery.crashRecoveryActive = true;
  mird.scheduleStatusCheck();
  // The retries up to and including the one at 1000 ms see the flag; clearing it lets the one at
  // 1250 ms run the check.
  clock.advance(1000ms);
  EXPECT_TRUE(unexpectedStops.empty());
  mird.recovery.crashRecoveryActive = false;
  clock.advance(250ms);
  EXPECT_EQ(unexpectedStops.size(), 1u);
}

// Rows cover the failure texts, the documents that give no verdict, and a bad state that is
// ignored because native TUN is off.
TEST_F(MirdCoreMonitorsTest, DataPlaneVerdictCountsOnlyAtSchemaVersionTwoInNativeTun) {
  struct Case {
    const char* status;
    bool nativeTun;
    // Empty means that the session must be judged healthy.
    std::optional<std::string> problem;
  };
  // The failed rows show the error text trimmed of its blanks and a default text where none is
  // given. Version 1 and the string "2" both give no verdict: the version must be the number 2.
  const Case cases[] = {
      {R"({"tun_data_plane":{"schema_version":2,"state":"inactive"}})", true, "Core has no active TUN data plane"},
      {R"({"tun_data_plane":{"schema_version":2,"state":"failed","error":" tun0 vanished "}})", true, "tun0 vanished"},
      {R"({"tun_data_plane":{"schema_version":2,"state":"failed"}})", true, "Core TUN data-plane task exited unexpectedly"},
      {R"({"tun_data_plane":{"schema_version":2,"state":"running"}})", true, std::nullopt},
      {R"({"tun_data_plane":{"schema_version":1,"state":"failed","error":"old"}})", true, std::nullopt},
      {R"({"tun_data_plane":{"schema_version":"2","state":"inactive"}})", true, std::nullopt},
      {R"({"state":"running"})", true, std::nullopt},
      {nullptr, true, std::nullopt},  // no document: no verdict
      {R"({"tun_data_plane":{"schema_version":2,"state":"inactive"}})", false, std::nullopt},
  };
  MirdCore& mird = running();
  mird.session.activeMode = TunnelMode::tun;
  mird.startSessionMonitors();
  // Uses up the queued check. The clock stands still after this, so a stop recorded in the loop
  // comes from the direct call there.
  clock.advance(0ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "null");
    // The expectations count exactly one stop and one log line, so leftovers from the previous row
    // would break them.
    unexpectedStops.clear();
    lines.clear();
    mird.session.nativeTunActive = c.nativeTun;
    runtimeStatus(c.status);
    EXPECT_EQ(mird.checkEngineHealth(), !c.problem);
    if (c.problem) {
      ASSERT_EQ(unexpectedStops.size(), 1u);
      EXPECT_EQ(unexpectedStops[0].trigger, "tun_data_plane_failed");
      EXPECT_EQ(unexpectedStops[0].error, c.problem);
      EXPECT_EQ(logged("[MirdCore] TUN data plane failed: " + *c.problem), 1u);
    } else {
      EXPECT_TRUE(unexpectedStops.empty());
    }
  }
}

TEST_F(MirdCoreMonitorsTest, KelvoraLoopArmsOnlyForACoreWithTheKelvoraEntryPoints) {
  // The second variant lacks the entry points, and the same calls must then leave the loop
  // unarmed.
  for (const char* variant : {"scripted", "none"}) {
    SCOPED_TRACE(variant);
    const bool binds = std::string(variant) == "scripted";
    MirdCore& mird = make(variant);
    const int generation = mird.kelvoraReport.relayProbeGeneration();
    EXPECT_EQ(mird.coreBindsKelvora(), binds);
    mird.startKelvoraQualityReport();
    EXPECT_EQ(mird.kelvoraReport.relayProbeArmed(), binds);
    EXPECT_EQ(mird.kelvoraReport.relayProbeTimerActive(), binds);
    // The generation moves even when nothing is armed, because start() runs for both variants.
    EXPECT_GT(mird.kelvoraReport.relayProbeGeneration(), generation);
    if (binds) {
      // A status without arms has nothing to report: the pass counts as done.
      clock.advance(60s);
      // Zero attempts after a pass means it was not counted as failed, and the active timer shows
      // that the next pass is already waiting.
      EXPECT_EQ(mird.kelvoraReport.relayProbeAttempts(), 0);
      EXPECT_TRUE(mird.kelvoraReport.relayProbeTimerActive());
    }
    const int armedGeneration = mird.kelvoraReport.relayProbeGeneration();
    // Must disarm the loop and move the generation once more, also where the loop was never armed.
    mird.resetRelayProbe();
    EXPECT_GT(mird.kelvoraReport.relayProbeGeneration(), armedGeneration);
    EXPECT_FALSE(mird.kelvoraReport.relayProbeArmed());
    EXPECT_FALSE(mird.kelvoraReport.relayProbeTimerActive());
  }
}

// The report pass over the scripted core's kelvora status, and a panel that refuses the report
// (as this build's transport does): each failed pass lengthens the wait, a good one restores it.
TEST_F(MirdCoreMonitorsTest, KelvoraPassFoldsTheArmsPerRelayAndARefusedReportBacksOff) {
  std::vector<json> sent;
  bool refuse = false;
  std::optional<std::chrono::milliseconds> sendTakes;
  // Assigned before running() builds the core. The hook refers to the locals above, so changing
  // refuse or sendTakes later alters the next send.
  moreHooks = [&](MirdCoreHooks& hooks) {
    hooks.sendKelvoraEntryReport = [&](json params) -> QCoro::Task<json> {
      // Recorded before the wait and the refusal, so the counts below include refused and
      // unfinished sends.
      sent.push_back(params);
      if (sendTakes) co_await clock.sleep(*sendTakes);
      if (refuse) throw std::runtime_error("action kelvora.entry_probe_report is not carried");
      co_return json::object();
    };
  };
  MirdCore& mird = running();
  const auto status = script<void (*)(const char*)>("fake_script_kelvora_status");
  status(R"({"runtime": {"arms": [
      {"relay_id": " r1 ", "successes": 3, "failures": 1, "avg_latency_ms": 100, "selected": true},
      {"relay_id": "r1", "successes": 1, "failures": 0, "avg_latency_ms": 40},
      {"relay_id": "  ", "successes": 5},
      {"relay_id": "r2", "successes": 0, "failures": 0, "avg_latency_ms": 10},
      {"relay_id": "r3", "successes": "7", "failures": 2.9}, "not a map"]}})");
  ASSERT_TRUE(test::waitFor(mird.reportKelvoraEntryQuality()));
  ASSERT_EQ(sent.size(), 1u);
  // Both r1 arms fold into one: 4 successes and 1 failure give 1/5, or 200000 ppm, and the latency
  // is weighted by attempts, (4 * 100 + 1 * 40) / 5 = 88. For r3, "7" reads as 7 and 2.9 as 2, so
  // the loss is 2/9, or 222222 ppm, with no latency to report. The blank id, the arm without
  // attempts and the entry that is no map drop out.
  EXPECT_EQ(sent[0], json::parse(R"({"samples": [
      {"relay_id": "r1", "success": true, "rtt_ms": 88, "loss_ppm": 200000, "selected": true},
      {"relay_id": "r3", "success": true, "loss_ppm": 222222, "selected": false}]})"));

  // Nothing to send: a null status, one that is no map, a session that is not running.
  for (const char* text : {static_cast<const char*>(nullptr), "[1]", "{\"arms\": []}"}) {
    status(text);
    EXPECT_TRUE(test::waitFor(mird.reportKelvoraEntryQuality()));
  }
  EXPECT_EQ(sent.size(), 1u);
  // This status does have something to report, so the stopped session alone explains why nothing
  // is sent.
  status(R"({"arms": [{"relay_id": "r1", "successes": 1}]})");
  mird.session.isRunning = false;
  EXPECT_TRUE(test::waitFor(mird.reportKelvoraEntryQuality()));
  EXPECT_EQ(sent.size(), 1u);
  mird.session.isRunning = true;

  // One pass at a time: a second one while the first waits for the panel does nothing.
  sendTakes = 5s;
  // Runs up to the panel's 5 s sleep and stays suspended there with the running flag set.
  auto first = mird.reportKelvoraEntryQuality();
  EXPECT_TRUE(test::waitFor(mird.reportKelvoraEntryQuality()));
  // The first pass made this second send; the overlapping call returned true without sending.
  EXPECT_EQ(sent.size(), 2u);
  clock.advance(5s);
  EXPECT_TRUE(test::waitFor(std::move(first)));
  sendTakes.reset();

  // Refused: 60 s to the first pass (the jitter at its longest), then 120, 240, 600 and 600 s.
  refuse = true;
  mird.startKelvoraQualityReport();
  std::vector<std::size_t> sendsAt;
  for (const auto wait : {60s, 120s, 240s, 600s, 600s}) {
    const std::size_t before = sent.size();
    // Stopping one second short pins the wait from both sides: no send before it ends, one send
    // when it does.
    clock.advance(wait - 1s);
    EXPECT_EQ(sent.size(), before) << wait.count();
    clock.advance(1s);
    EXPECT_EQ(sent.size(), before + 1) << wait.count();
  }
  // Five passes were refused but the count stays at 3, the step with the 600 s wait, which is why
  // that wait repeats.
  EXPECT_EQ(mird.kelvoraReport.relayProbeAttempts(), 3);
  EXPECT_EQ(logged("[MirdCore] Kelvora entry quality report failed: action kelvora.entry_probe_report is not carried"), 5u);
  // Accepted again: the count resets and the next pass follows after 60 s.
  refuse = false;
  // The wait armed by the last refusal is still 600 s; acceptance shortens the one after it.
  clock.advance(600s);
  EXPECT_EQ(mird.kelvoraReport.relayProbeAttempts(), 0);
  const std::size_t accepted = sent.size();
  clock.advance(60s);
  EXPECT_EQ(sent.size(), accepted + 1);
  // Ends the loop before the locals used by the hook go out of scope.
  mird.resetRelayProbe();
}

// The registry is filled by hand with values that differ from the defaults, so a field the reset
// missed would show.
TEST_F(MirdCoreMonitorsTest, StatusMonitorsResetDropsTheLaneRegistryWithItsHistory) {
  MirdCore& mird = running();
  mird.startSessionMonitors();
  mird.laneStatus.setActive(true);
  mird.laneStatus.currentCounts()["stall"] = 3;
  mird.laneStatus.retainedHistory()["stall"] = 9;
  mird.laneStatus.lane(EntryLaneKind::dedicated).member = "a|443";
  mird.laneStatus.setCounter(4);

  // The clock has not moved since the start, so the immediate check is still queued here and the
  // reset must cancel it along with the poll.
  mird.resetStatusMonitors();

  EXPECT_FALSE(mird.laneStatus.active());
  EXPECT_TRUE(mird.laneStatus.currentCounts().empty());
  EXPECT_TRUE(mird.laneStatus.retainedHistory().empty());
  EXPECT_FALSE(mird.laneStatus.lane(EntryLaneKind::dedicated).member);
  EXPECT_EQ(mird.laneStatus.counter(), 0);
  EXPECT_FALSE(mird.laneStatus.resetAt());
  EXPECT_FALSE(mird.tun.tunStatusTimer.active());
  EXPECT_FALSE(mird.tun.tunStatusCheckTimer.active());
}

// Runs on the variant without a core: the reset touches state alone and needs no library.
TEST_F(MirdCoreMonitorsTest, ProbeStateResetClearsEveryProbeField) {
  MirdCore& mird = make("none");
  mird.liveness.livenessProbeRunning = true;
  mird.liveness.livenessTicksSinceProbe = 3;
  mird.tun.healthyTicks = 7;
  mird.liveness.counters.failures = 2;
  mird.liveness.counters.vetoes = 4;
  mird.liveness.counters.fences = 1;
  mird.liveness.counters.lastSnapshot = EgressScopeSnapshot{};
  mird.liveness.breakerAtFailure = EgressScopeSnapshot{};
  mird.liveness.lastLivenessResult = TunnelProbeOutcome{};
  mird.liveness.livenessExpediteReason = "system-wake";
  mird.liveness.pendingFailureDetail = json::object();
  // Noted beforehand because the generation is the one field that must advance instead of being
  // cleared.
  const auto generation = mird.liveness.livenessGeneration;

  mird.resetProbeState();

  EXPECT_EQ(mird.liveness.livenessGeneration, generation + 1);
  EXPECT_FALSE(mird.liveness.livenessProbeRunning);
  // None of these counts goes below zero, so a sum of 0 proves that every one of them was cleared.
  EXPECT_EQ(mird.liveness.livenessTicksSinceProbe + mird.tun.healthyTicks + mird.liveness.counters.failures +
                mird.liveness.counters.vetoes + mird.liveness.counters.fences,
            0);
  EXPECT_FALSE(mird.liveness.counters.lastSnapshot || mird.liveness.breakerAtFailure ||
               mird.liveness.lastLivenessResult || mird.liveness.livenessExpediteReason ||
               mird.liveness.pendingFailureDetail);
}

// --- the connect's local side ---

TEST_F(MirdCoreMonitorsTest, LifecycleGuardAnswersFromTheNativeState) {
  struct Case {
    int lifecycle;
    bool sessionRunning;
    bool allowed;
    const char* text;  // the failure text when refused
  };
  const Case cases[] = {
      {0, false, true, nullptr},
      {2, true, true, nullptr},
      {4, false, false, MirdCore::kInvalidLifecycleState},
      {-1, true, false, MirdCore::kInvalidLifecycleState},
      // The engine keeps reporting a live state, so the joined cleanup cannot settle it.
      {1, false, false, MirdCore::kPriorSessionShuttingDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifecycle);
    MirdCore& mird = make();
    // The engine's answer follows the session flag, so the lifecycle number is what decides a row.
    engine(c.sessionRunning ? 1 : 0);
    lifecycle(c.lifecycle);
    mird.session.isRunning = c.sessionRunning;
    // Driven with the fake clock, because the row with state 1 waits for the joined cleanup and
    // real time would not move that wait along.
    EXPECT_EQ(test::driveWithFakeClock(clock, mird.prepareConnect()), c.allowed);
    EXPECT_EQ(mird.session.lastErrorMessage, c.text ? std::optional<std::string>(c.text) : std::nullopt);
    if (c.lifecycle == 4) {
      EXPECT_EQ(logged("[MirdCore] connect(): invalid lifecycle=4; remaining fail-closed"), 1u);
    }
    if (c.lifecycle == 1) {
      // The two lines mark the stages of this refusal: first the join is announced, then the state
      // is read again and still found to be 1.
      EXPECT_EQ(logged("joining the retained operation before starting a new Core"), 1u);
      EXPECT_EQ(logged("[MirdCore] connect(): fail-closed while prior cleanup is pending (lifecycle=1)"), 1u);
    }
    settled();
    lines.clear();
  }
}

TEST_F(MirdCoreMonitorsTest, PortHeldByAnotherProgramRefusesTheConnect) {
  MirdCore& mird = make();
  engine(0);
  lifecycle(0);
  const int port = test::freePortRun(1, 22311);
  // The holder is a separate process, so the check meets a port that really belongs to another
  // program.
  auto holder = test::PortHoldingProcess::python(port);
  ASSERT_TRUE(holder);
  // Automatic ports are switched off, so a conflict has to end in a refusal and not in a
  // replacement port.
  const auto remap = test::driveWithFakeClock(clock, mird.preflightLocalPorts({port}, false, false, std::nullopt));
  // An empty optional is the refusal, which differs from a map without entries.
  EXPECT_FALSE(remap);
  ASSERT_TRUE(mird.session.lastErrorMessage);
  // rfind() with position 0 tests for a prefix, which leaves the rest of the message free to name
  // the holder.
  EXPECT_EQ(mird.session.lastErrorMessage->rfind("Local proxy port already in use: " + std::to_string(port), 0), 0u)
      << *mird.session.lastErrorMessage;
}

TEST_F(MirdCoreMonitorsTest, ListenerPortLists) {
  MirdCore& mird = make("none");
  mird.session.httpPort = 21081;
  mird.session.socksPort = 21080;
  EXPECT_EQ(mird.requiredListenerPorts(), (std::vector<int>{21081, 21080}));
  // Changed after the core was built and still effective, since the setting is read again on every
  // call.
  socksEnabled = false;
  EXPECT_EQ(mird.requiredListenerPorts(), (std::vector<int>{21081}));

  InboundListener a;
  a.port = 21081;
  InboundListener b;
  b.port = 7890;
  mird.session.activeListeners = {a, b, b};
  // Listeners come first in their own order: 21081, then 7890 with its repeat dropped. The SOCKS
  // port 21080 is new and is added; the HTTP port 21081 is already in the list.
  EXPECT_EQ(mird.candidateListenerPorts(), (std::vector<int>{21081, 7890, 21080}));

  // The starting port is itself excluded, so the search has to move on from it.
  const auto free = mird.findFreePort(21080, {21080, 21081});
  ASSERT_TRUE(free);
  EXPECT_NE(*free, 21080);
  EXPECT_NE(*free, 21081);
}

// --- flows, connectivity ---

TEST_F(MirdCoreMonitorsTest, FlowAcknowledgementNeedsTheCoreAndWellFormedItems) {
  MirdCore& mird = make();
  const std::string id(32, 'a');
  // The number after the colon may run from 1 to 4294967295, the largest unsigned 32-bit value;
  // the next line shows that 0 is refused.
  EXPECT_TRUE(mird.acknowledgeFlows({id + ":1", id + ":4294967295"}));
  // The first item is well formed, yet the bad second one refuses both.
  EXPECT_FALSE(mird.acknowledgeFlows({id + ":1", id + ":0"}));
  EXPECT_FALSE(mird.acknowledgeFlows({"nope"}));
  EXPECT_EQ(mird.pendingFlows(5000), std::optional<std::string>(R"({"flows":[]})"));
  // Reads back what the core was really asked for: 5000 was cut to 200, and below 0 is raised to
  // 1.
  EXPECT_EQ(script<std::uint32_t (*)()>("fake_last_flow_limit")(), 200u);
  mird.pendingFlows(0);
  EXPECT_EQ(script<std::uint32_t (*)()>("fake_last_flow_limit")(), 1u);

  MirdCore& none = make("none");
  EXPECT_FALSE(none.acknowledgeFlows({id + ":1"}));
  EXPECT_FALSE(none.pendingFlows());
}

// The core's recent flows: the newest `limit` (1..200) of what it answers, nothing that does not
// decode, nothing without a core.
TEST_F(MirdCoreMonitorsTest, RecentFlowsKeepTheNewestAskedForAndNothingThatDoesNotDecode) {
  MirdCore& mird = make();
  const auto answer = script<void (*)(const char*)>("fake_set_recent_flows");
  const auto asked = script<std::uint32_t (*)()>("fake_last_recent_flow_limit");
  json flows = json::array();
  // Numbered from oldest to newest, so the newest eight are f292 to f299.
  for (int i = 0; i < 300; ++i) flows.push_back({{"flow_id", "f" + std::to_string(i)}, {"close_unix_ms", i}});
  // The second key must survive the cut, which may touch nothing but the flow array.
  const std::string many = json{{"flows", flows}, {"dropped", 4}}.dump();
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::int64_t limit;
    std::uint32_t asked;
    std::optional<std::string> result;
  };
  // The fake answers 300 flows whatever the limit, so the rows using that answer prove that the
  // list is cut on this side too.
  const std::vector<Case> cases{
      {"the newest eight of 300", many, 8, 8,
       json{{"flows", json(flows.end() - 8, flows.end())}, {"dropped", 4}}.dump()},
      {"a limit below one asks for one", many, 0, 1, json{{"flows", json::array({flows.back()})}, {"dropped", 4}}.dump()},
      {"a limit above 200 asks for 200", R"({"flows":[]})", 5000, 200, R"({"flows":[]})"},
      {"fewer than asked stay as they are", R"({"flows":[{"flow_id":"a"}]})", 8, 8, R"({"flows":[{"flow_id":"a"}]})"},
      {"an answer that does not decode", "{not json", 8, 8, std::nullopt},
      {"no answer", std::nullopt, 8, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer ? c.answer->c_str() : nullptr);
    EXPECT_EQ(mird.recentFlowsJson(c.limit), c.result);
    EXPECT_EQ(asked(), c.asked);
  }
  // One row in the table fails to parse. The row without an answer gives the same empty result but
  // logs nothing.
  EXPECT_EQ(logged("[MirdCore] recentFlowsJson parse error: "), 1u);
  answer("{}");

  MirdCore& none = make("none");
  EXPECT_EQ(none.recentFlowsJson(8), std::nullopt);
}

TEST_F(MirdCoreMonitorsTest, OfflineOnlyWhenTheMachineReportsNoNetwork) {
  test::ScriptedConnectivity links;
  connectivity = &links;
  MirdCore& mird = make("none");
  struct Case {
    std::vector<ConnectivityResult> results;
    bool fail;
    bool offline;
  };
  // A second adapter reported beside none keeps the machine online. In the last row the read
  // fails, and that must count as online although the scripted result says none.
  const Case cases[] = {
      {{ConnectivityResult::none}, false, true},
      {{ConnectivityResult::wifi}, false, false},
      {{ConnectivityResult::vpn, ConnectivityResult::none}, false, false},
      {{ConnectivityResult::none}, true, false},
  };
  for (const Case& c : cases) {
    links.results = c.results;
    links.fail = c.fail;
    EXPECT_EQ(test::waitFor(mird.isNetworkOffline()), c.offline);
  }
}

}  // namespace
}  // namespace kq
