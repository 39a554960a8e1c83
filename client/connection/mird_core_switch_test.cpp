// The switch and probe parts of the connection service over the scripted core on a fake clock:
// probe fences, the offline note, outbounds for a node, the lane health tick's start rules, the
// batch swap's answers, and what committing a node switch leaves behind.
#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/proxy_config.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Makes vless nodes that differ by server and port, and uses them to check probe fencing, the lane
// health tick, the batch swap and the node switch. The fixture builds a service over the scripted
// core and writes the session fields directly, so a session counts as running without a connect.
// Tests shape the service through moreHooks, which has to be filled before running is called, and
// move time with the fake clock. The switch tests then read what commitNodeSwitch left in the
// session, the lanes and the pending swap.
ServerNode switchTestNode(const std::string& server, int port = 443) {
  return ServerNode(server, server, port, "vless", json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                    std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
}

// Adds a ready session to the common fixture. The set of durable pools lives in the fixture, and
// the hook reads it when called, so a change to the set takes effect without a new service.
class MirdCoreSwitchTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override { wireRouting(); }

  // A running session on `active`; `durable` are the entry pool's durably pinned pools.
  MirdCore& running(const ServerNode& active, std::set<std::string> durablePools = {}) {
    durable = std::move(durablePools);
    // The old moreHooks is copied into the closure before the new one replaces it, so the test's
    // own hooks still run, after the pool hook, and could override it.
    moreHooks = [this, more = moreHooks](MirdCoreHooks& hooks) {
      hooks.durablyPinnedPools = [this] { return durable; };
      if (more) more(hooks);
    };
    MirdCore& mird = make();
    // The active and the effective node start out equal, as in a session whose entry is the chosen
    // node itself.
    mird.session.isRunning = true;
    mird.session.activeNode = active;
    mird.session.effectiveNode = active;
    mird.session.connectionSessionId = "s1";
    return mird;
  }

  std::set<std::string> durable;
};

// A snapshot is taken as a probe would take it, then one condition at a time is changed and
// undone. Each change alone has to fence the result.
TEST_F(MirdCoreSwitchTest, ProbeResultsAreDroppedOnceTheSessionMovedOn) {
  const ServerNode a = switchTestNode("198.51.100.7");
  const ServerNode b = switchTestNode("198.51.100.8");
  MirdCore& mird = running(a);
  // These three values are what the probe carries along; the later calls pass them again while the
  // service's own state changes.
  const std::uint64_t epoch = mird.fences().connectEpoch;
  const std::int64_t serial = mird.recovery.userDisconnectGeneration;
  const std::int64_t generation = mird.liveness.livenessGeneration;
  EXPECT_FALSE(mird.isProbeFenced(epoch, a, serial, generation, a));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"active node", [&] { mird.session.activeNode = b; }, [&] { mird.session.activeNode = a; }},
      {"entry node", [&] { mird.session.effectiveNode = b; }, [&] { mird.session.effectiveNode = a; }},
      {"teardown", [&] { ++mird.fences().boundedTeardownsInFlight; }, [&] { --mird.fences().boundedTeardownsInFlight; }},
      {"connect epoch", [&] { ++mird.fences().connectEpoch; }, [&] { --mird.fences().connectEpoch; }},
      {"connect serial", [&] { ++mird.recovery.userDisconnectGeneration; }, [&] { --mird.recovery.userDisconnectGeneration; }},
      {"not connected", [&] { mird.session.isRunning = false; }, [&] { mird.session.isRunning = true; }},
      {"recovery running", [&] { mird.recovery.crashRecoveryActive = true; }, [&] { mird.recovery.crashRecoveryActive = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(mird.isProbeFenced(epoch, a, serial, generation, a));
    c.undo();
  }
  // Shows that the undo steps restored everything, so the fence that follows the reset comes from
  // the new generation alone.
  EXPECT_FALSE(mird.isProbeFenced(epoch, a, serial, generation, a));
  mird.resetProbeState();
  EXPECT_TRUE(mird.isProbeFenced(epoch, a, serial, generation, a)) << "a probe of the old probe generation";

  // The lifecycle lock held by a connect fences too.
  test::waitFor(mird.acquireLifecycleLock());
  // Uses the current probe generation, because the old one would already fence and hide what the
  // lock does.
  EXPECT_TRUE(mird.isProbeFenced(epoch, a, serial, mird.liveness.livenessGeneration, a));
  mird.releaseLifecycleLock();
  EXPECT_FALSE(mird.isProbeFenced(epoch, a, serial, mird.liveness.livenessGeneration, a));
}

// The streak is at 2 of 3, one short of the threshold, and must read 0 afterwards. The log line
// still has to show the 2.
TEST_F(MirdCoreSwitchTest, AnOfflineProbeStartsTheStreakOverAndSaysSo) {
  MirdCore& mird = running(switchTestNode("198.51.100.7"));
  mird.liveness.counters.failures = 2;
  mird.noteOfflineLivenessProbe("failed");
  EXPECT_EQ(mird.liveness.counters.failures, 0);
  EXPECT_EQ(logged("[MirdCore] Liveness probe failed while the device has no network \xE2\x80\x94 NOT counting toward "
                   "reconnect (reset from 2/3)"),
            1u);
}

// The ipv6 setting of the node ends up as UseIPv6 in the outbound. A protocol with no outbound
// raises a state error instead of giving an empty document.
TEST_F(MirdCoreSwitchTest, AnOutboundForANodeCarriesItsIpStrategyAndAnUnsupportedNodeHasNone) {
  ServerNode v6("2001:db8::7", "v6", 443, "vless",
                json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}, {"ip-version", "ipv6"}},
                std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
  const json outbound = ProxyConfig::outboundForNode(v6);
  ASSERT_TRUE(outbound.contains("s"));
  EXPECT_EQ(outbound["s"].value("ds", ""), "UseIPv6");

  const ServerNode unknown("198.51.100.9", "odd", 443, "carrier-pigeon", json::object());
  // The exception is caught by hand because its text is checked too, and the failure line covers
  // the case that nothing is thrown.
  try {
    (void)ProxyConfig::outboundForNode(unknown);
    ADD_FAILURE() << "expected a state error";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("proxy node has no supported outbound configuration"), std::string::npos);
  }
}

// Goes through the start conditions in order on a single service: no plan, a pin to the wrong
// pool, a durable pin, a slow tick and finally an unknown swap state. Later steps build on the
// state left by the earlier ones.
TEST_F(MirdCoreSwitchTest, TheLaneHealthTickRunsOnlyForADurablyPinnedPlanAndDropsStaleTicks) {
  const ServerNode a = switchTestNode("198.51.100.7");
  int ticks = 0;
  std::optional<Completer<void>> hold;
  moreHooks = [&](MirdCoreHooks& hooks) {
    hooks.laneHealthTick = [&](std::int64_t) -> QCoro::Task<void> {
      ++ticks;
      // While a completer is set, the tick counts itself and then stays suspended, which plays a
      // check slower than the interval.
      if (hold) {
        auto wait = hold->future();
        co_await wait;
      }
    };
  };
  MirdCore& mird = running(a, {"pool-1"});

  // No plan: nothing runs.
  mird.startLaneHealthTick();
  // Ticks come every 5 seconds further down, so 20 seconds would show several if the timer had
  // started.
  clock.advance(20s);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(mird.lanes.laneHealthTimer.active());

  // A plan pinned to a pool that is not durable: still nothing.
  mird.lanes.laneState.plan = LaneSplitPlan(a, {}, false);
  mird.lanes.laneState.pinned = true;
  // The service was made with pool-1 as its durable pool, so this pin exists but does not qualify.
  mird.lanes.laneState.poolKey = "pool-2";
  mird.startLaneHealthTick();
  EXPECT_FALSE(mird.lanes.laneHealthTimer.active());

  mird.lanes.laneState.poolKey = "pool-1";
  // A count and a swap target are planted to show what the new baseline clears and what it moves
  // into the history.
  mird.laneStatus.currentCounts()["lane_swap"] = 4;
  mird.lanes.laneSwapTargets.insert("203.0.113.1|443");
  mird.startLaneHealthTick();
  EXPECT_TRUE(mird.laneStatus.currentCounts().empty()) << "a new baseline";
  EXPECT_EQ(mird.laneStatus.retainedHistory().at("lane_swap"), 4) << "history is kept";
  EXPECT_TRUE(mird.lanes.laneSwapTargets.empty());
  clock.advance(5s);
  EXPECT_EQ(ticks, 1);

  // A tick still running makes the next ones skip.
  hold.emplace();
  clock.advance(5s);
  EXPECT_EQ(ticks, 2);
  // Two more ticks fall due while the second is suspended, and both skip, so the counter stays at
  // 2.
  clock.advance(10s);
  EXPECT_EQ(ticks, 2);
  // Completing comes before the reset, as the waiting tick needs its completer to resume. Once it
  // is gone, the next tick runs straight through.
  hold->complete();
  hold.reset();
  clock.advance(5s);
  EXPECT_EQ(ticks, 3);

  // An unknown swap state keeps the running tick and starts nothing new.
  mird.lanes.laneSwapStateUnknown = true;
  // An unchanged generation proves that the call returned before touching anything.
  const auto generation = mird.lanes.laneHealthGeneration;
  mird.startLaneHealthTick();
  EXPECT_EQ(mird.lanes.laneHealthGeneration, generation);
  // Stopping still works in the unknown state: 20 seconds later the counter has not moved.
  mird.stopLaneHealthTick();
  clock.advance(20s);
  EXPECT_EQ(ticks, 3);
}

// The four requests give an applied count of 3, a reason cut at the space, an empty reason that
// becomes unknown, and an unreadable request that comes back as an unknown state with code -5.
TEST_F(MirdCoreSwitchTest, TheBatchSwapAnswersAreClassified) {
  MirdCore& mird = running(switchTestNode("198.51.100.7"));
  struct Case {
    const char* request;
    LaneSwapResult expected;
  };
  // The scripted core answers by the request text: "count:N" applies N, "reject:R" rejects.
  const Case cases[] = {
      {"count:3", LaneSwapResult::swapped(3)},
      {"reject:host_busy now", LaneSwapResult::rejected("host_busy")},
      {"reject:", LaneSwapResult::rejected("unknown")},
      {"garbage", LaneSwapResult::stateUnknown(-5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(test::waitFor(mird.swapLaneOutbounds(c.request)), c.expected);
  }
}

TEST_F(MirdCoreSwitchTest, WithoutACoreNoSwapIsTried) {
  MirdCore& mird = make("none");
  // The request would succeed on the scripted core. Here the call ends at the loaded check before
  // any core sees it.
  EXPECT_EQ(test::waitFor(mird.swapLaneOutbounds("count:1")), LaneSwapResult::unavailable());
}

// The same call without a bypass hook answers true outside TUN mode and false inside it, so the
// mode is tested before the hook.
TEST_F(MirdCoreSwitchTest, ALaneSwapBypassIsOnlyNeededInsideATunSession) {
  MirdCore& mird = running(switchTestNode("198.51.100.7"));
  EXPECT_TRUE(test::waitFor(mird.prepareLaneSwapBypass(switchTestNode("203.0.113.5"))));
  mird.session.activeMode = TunnelMode::tun;
  EXPECT_FALSE(test::waitFor(mird.prepareLaneSwapBypass(switchTestNode("203.0.113.5"))))
      << "no bypass body in this build: the host cannot be confirmed";
}

// Plants leftovers in the lanes, the probe counters and the bypass list, then commits without a
// plan. Both modes must clear them alike; the active node is the one field expected to differ.
TEST_F(MirdCoreSwitchTest, CommittingASwitchWithoutAPlanMovesTheSessionAndClearsWhatBelongedToTheOldNode) {
  const ServerNode a = switchTestNode("198.51.100.7");
  const ServerNode entry = switchTestNode("203.0.113.20", 8443);
  const ServerNode b = switchTestNode("198.51.100.8");
  for (const TunnelMode mode : {TunnelMode::systemProxy, TunnelMode::tun}) {
    SCOPED_TRACE(enumName(mode));
    int pinReleases = 0;
    // Set anew in each round, because running wraps whatever moreHooks holds and would otherwise
    // nest the hooks of the first round.
    moreHooks = [&](MirdCoreHooks& hooks) { hooks.releaseLanePin = [&] { ++pinReleases; }; };
    MirdCore& mird = running(a);
    mird.session.activeMode = mode;
    mird.session.routeMode = RouteMode::global;
    mird.session.activeOutbound = "p2";
    mird.session.lastErrorMessage = "old failure";
    mird.lanes.laneState.plan = LaneSplitPlan(a, {}, false);
    mird.lanes.laneState.pinned = true;
    mird.lanes.laneState.poolKey = "pool-1";
    mird.liveness.counters.failures = 2;
    mird.bypass.pendingBypassAdditions().insert("203.0.113.20");
    // One lane is pending with two failures noted, so confirming it raises the swap count from 0
    // to 1.
    mird.lanes.pendingLaneSwap = PendingLaneSwap{"pool-1", {{EntryLaneKind::dedicated, {"203.0.113.21", 443}}}};
    mird.lanes.laneSwapFailures[EntryLaneKind::dedicated] = 2;
    const auto generation = mird.liveness.livenessGeneration;

    mird.commitNodeSwitch(std::string("s2"), entry, b, std::nullopt, false, false, std::nullopt);

    EXPECT_EQ(mird.session.activeNode->server(), mode == TunnelMode::tun ? "203.0.113.20" : "198.51.100.8");
    EXPECT_EQ(mird.session.effectiveNode->server(), "203.0.113.20");
    EXPECT_EQ(mird.session.connectionSessionId, "s2");
    EXPECT_EQ(mird.session.activeOutbound, "p0");
    EXPECT_EQ(mird.session.appliedRouteMode, RouteMode::global);
    EXPECT_FALSE(mird.lanes.laneState.plan);
    // A commit without a plan gives the old pin back exactly once.
    EXPECT_EQ(pinReleases, 1);
    EXPECT_GT(mird.liveness.livenessGeneration, generation);
    EXPECT_EQ(mird.liveness.counters.failures, 0);
    EXPECT_TRUE(mird.bypass.pendingBypassAdditions().empty());
    EXPECT_FALSE(mird.session.lastErrorMessage);
    // Not a lane split switch: every pending rebind is confirmed.
    EXPECT_FALSE(mird.lanes.pendingLaneSwap);
    EXPECT_TRUE(mird.lanes.laneSwapFailures.empty());
    EXPECT_EQ(mird.lanes.laneSwapCount, 1);
  }
}

// With node and session both unchanged, the rebind step returns early: the pending lane stays and
// no swap is counted.
TEST_F(MirdCoreSwitchTest, TheSameNodeAndSessionIsNoChangeAndLeavesPendingRebindsAlone) {
  const ServerNode a = switchTestNode("198.51.100.7");
  MirdCore& mird = running(a);
  mird.lanes.pendingLaneSwap = PendingLaneSwap{"pool-1", {{EntryLaneKind::public_, {"203.0.113.21", 443}}}};
  mird.commitNodeSwitch(std::nullopt, a, a, std::nullopt, false, false, std::nullopt);
  EXPECT_EQ(mird.session.connectionSessionId, "s1") << "kept when none is given";
  ASSERT_TRUE(mird.lanes.pendingLaneSwap);
  EXPECT_EQ(mird.lanes.laneSwapCount, 0);
}

// The commit names the pending pool, is a lane split switch and has a durable pin, so the lanes
// are compared one by one. The public lane is confirmed and leaves the list; the dedicated lane
// waits on with its failure count.
TEST_F(MirdCoreSwitchTest, ALaneSplitSwitchConfirmsOnlyTheLanesWhoseOutboundStayedTheSame) {
  const ServerNode a = switchTestNode("198.51.100.7");
  const ServerNode b = switchTestNode("198.51.100.8");
  std::vector<EntryLaneKind> confirmed;
  moreHooks = [&](MirdCoreHooks& hooks) {
  hooks.confirmLanePoolBinding = [&](const ServerNode&, EntryLaneKind lane) { confirmed.push_back(lane); };
  // Plays the entry pool: it stores the plan and pins it to the given key. That key is in the
  // durable set, without which the commit would confirm both lanes.
  hooks.selectLanePoolEntry = [](LaneState& state, const ServerNode& entry, const ServerNode&,
                                 const std::optional<std::string>& poolKey, bool, const LaneSplitPlan& plan) {
    state.plan = plan;
    state.pinned = true;
    state.poolKey = poolKey;
    state.entryNode = entry;
  };
  // Only the public lane's outbound is the same before and after.
  hooks.buildLaneOutbounds = [](const ServerNode& node, const LaneSplitPlan& plan) {
    // The p0 entry follows the server and so changes with the member, while p2 depends on the name
    // of the plan's node.
    return json::array({json{{"t", "p0"}, {"a", node.server()}}, json{{"t", "p2"}, {"a", "lane"}, {"n", plan.node.name()}}});
  };
  };
  MirdCore& mird = running(a, {"pool-1"});
  const LaneSplitPlan plan(b, {}, false);
  mird.lanes.pendingLaneSwap = PendingLaneSwap{
      "pool-1", {{EntryLaneKind::dedicated, {"203.0.113.21", 443}}, {EntryLaneKind::public_, {"203.0.113.22", 443}}}};
  // Both lanes start with one failure, so it shows that confirming a lane forgets its own count
  // and not the other's.
  mird.lanes.laneSwapFailures = {{EntryLaneKind::dedicated, 1}, {EntryLaneKind::public_, 1}};

  // The public lane's node is the plan's node moved to the member: named as the requested node.
  mird.commitNodeSwitch(std::string("s2"), b, b, std::string("pool-1"), true, true, plan);

  EXPECT_EQ(confirmed, (std::vector<EntryLaneKind>{EntryLaneKind::public_}));
  ASSERT_TRUE(mird.lanes.pendingLaneSwap);
  EXPECT_EQ(mird.lanes.pendingLaneSwap->members.size(), 1u);
  EXPECT_TRUE(mird.lanes.pendingLaneSwap->members.contains(EntryLaneKind::dedicated));
  EXPECT_EQ(mird.lanes.laneSwapFailures, (std::map<EntryLaneKind, int>{{EntryLaneKind::dedicated, 1}}));
  EXPECT_TRUE(mird.lanes.laneHealthTimer.active()) << "a swap restarts the tick on a durable pin";
}

}  // namespace
}  // namespace kq
