// What a running session changes without a restart: probe fences and outbounds for the liveness
// probe, the lane health tick, the core's batch outbound swap and the commit of a node switch.
#include <utility>

#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

// Nodes that cannot be identified are not the same node: a probe of one is dropped.
bool sameNode(const std::optional<ServerNode>& a, const std::optional<ServerNode>& b) {
  // Two missing nodes count as the same, while a missing node and a present one differ.
  if (!a || !b) return !a && !b;
  try {
    return *a == *b;
  } catch (...) {
    return false;
  }
}

}  // namespace

// --- probes ---

std::optional<json> MirdCore::queryEgressTraffic(const std::string& outboundTag) {
  // No core and a failing query give the same empty answer, so a caller sees no exception from
  // this call.
  if (!core_->loaded()) return std::nullopt;
  try {
    return core_->queryEgressTraffic(json{{"outbound_tag", outboundTag}}.dump());
  } catch (...) {
    return std::nullopt;
  }
}

// Compares what a probe noted when it started with the state now, and returns true when its result
// must be dropped. The nodes, the connect epoch, the disconnect generation and the probe
// generation come from the probe; the teardown count, the run flag, the lock and the recovery flag
// are read as they stand.
bool MirdCore::isProbeFenced(std::uint64_t connectionEpoch, const std::optional<ServerNode>& entryNode,
                             std::int64_t connectGeneration, std::int64_t probeGeneration,
                             const std::optional<ServerNode>& activeNode) const {
  // resetProbeState moves this generation on, so a probe begun before a node switch is fenced even
  // if both nodes look unchanged.
  if (probeGeneration != liveness.livenessGeneration) return true;
  if (!sameNode(activeNode, session.activeNode)) return true;
  // The entry node is the effective node when there is one, otherwise the active node. It can
  // differ from the active node after a switch outside TUN mode.
  const std::optional<ServerNode>& managerEntry = session.effectiveNode ? session.effectiveNode : session.activeNode;
  const bool sessionUnchanged = sameNode(entryNode, managerEntry) && fences_->boundedTeardownsInFlight == 0 &&
                                fences_->connectEpoch == connectionEpoch &&
                                recovery.userDisconnectGeneration == connectGeneration && session.isRunning &&
                                !lifecycleLockHeld();
  if (!sessionUnchanged) return true;
  return recovery.crashRecoveryActive;
}

void MirdCore::noteOfflineLivenessProbe(const std::string& label) {
  // Logged before the reset, since the text reports the streak being dropped: with two failures
  // and a threshold of three it reads 2/3.
  log("[MirdCore] Liveness probe " + label + " while the device has no network \xE2\x80\x94 NOT counting toward reconnect (reset from " +
      std::to_string(liveness.counters.failures) + "/" + std::to_string(kLivenessFailureThreshold) + ")");
  liveness.counters.failures = 0;
}

// --- lanes ---

bool MirdCore::laneStateDurablyPinned() const {
  // An unset hook means an empty set of pools, not an error.
  const std::set<std::string> pools = hooks_.durablyPinnedPools ? hooks_.durablyPinnedPools() : std::set<std::string>{};
  return isDurablyPinnedEntryMember(lanes.laneState, pools);
}

// Restarts the periodic lane check, or leaves it stopped when the session, the core, the plan or a
// durable pin is missing. With resetBaseline the lane counters and the swap targets start over as
// well.
void MirdCore::startLaneHealthTick(bool resetBaseline) {
  // Has to come before the generation moves: with the swap state unknown, a tick already running
  // goes on untouched.
  if (lanes.laneSwapStateUnknown) return;
  // Makes callbacks and ticks of the earlier run stale even when the conditions below refuse a new
  // start.
  ++lanes.laneHealthGeneration;
  lanes.laneHealthTimer.cancel();
  lanes.laneHealthTickRunning = false;
  lanes.laneTelemetryFailures = 0;
  if (!session.isRunning || !ffiLoaded() || !lanes.laneState.plan || !laneStateDurablyPinned()) return;
  if (resetBaseline) {
    laneStatus.reset(clock_->now(), true);
    lanes.laneSwapTargets.clear();
  }
  laneStatus.setRuleSetMatchesNode(LaneSplitPlan::laneIpSetAllowsUdp(*lanes.laneState.plan));
  const std::int64_t generation = ++lanes.laneHealthGeneration;
  lanes.laneHealthTimer = clock_->periodic(kLaneHealthInterval, [this, generation] {
    // A tick slower than the interval makes the following ones skip instead of piling up.
    if (generation != lanes.laneHealthGeneration || lanes.laneHealthTickRunning || !hooks_.laneHealthTick) return;
    lanes.laneHealthTickRunning = true;
    spawnDetached(runLaneHealthTick(generation), "lane health tick");
  });
}

QCoro::Task<void> MirdCore::runLaneHealthTick(std::int64_t generation) {
  try {
    auto body = hooks_.laneHealthTick(generation);
    co_await std::move(body);
  } catch (...) {
    // The generation is checked because a late failure of an old tick must not stop the timer that
    // replaced it.
    if (generation == lanes.laneHealthGeneration) stopLaneHealthTick();  // a failed tick stops the tick
    co_return;
  }
  // An outdated tick leaves the flag alone, as it now belongs to the newer run.
  if (generation == lanes.laneHealthGeneration) lanes.laneHealthTickRunning = false;
}

QCoro::Task<LaneSwapResult> MirdCore::swapLaneOutbounds(std::string request) {
  if (!core_->loaded() || !core_->libraryPath()) co_return LaneSwapResult::unavailable();
  const SwapOutboundsResult result = co_await core_->swapOutbounds(std::move(request));
  switch (result.kind) {
    case SwapOutboundsResult::Kind::applied: co_return LaneSwapResult::swapped(result.count);
    // The binding has already cut the "swap_outbounds:" prefix; the reason pattern still applies.
    case SwapOutboundsResult::Kind::rejected:
      // The prefix is put back so the pattern can match. The reason "host_busy now" becomes
      // host_busy, and an empty reason becomes unknown.
      co_return LaneSwapResult::rejected(laneSwapRejectReason("swap_outbounds:" + result.reason));
    case SwapOutboundsResult::Kind::failed: co_return LaneSwapResult::stateUnknown(result.code);
    case SwapOutboundsResult::Kind::unsupported: break;
  }
  // Reached for a core without batch swap support, which gets the same answer as a core that is
  // not loaded.
  co_return LaneSwapResult::unavailable();
}

QCoro::Task<bool> MirdCore::prepareLaneSwapBypass(ServerNode node) {
  // Outside TUN mode there is no bypass to prepare, so the swap may go ahead at once.
  if (session.activeMode != TunnelMode::tun) co_return true;
  if (!hooks_.laneSwapBypass) co_return false;  // without the bypass body no host can be confirmed
  std::vector<ServerNode> nodes{std::move(node)};
  auto prepared = hooks_.laneSwapBypass(std::move(nodes));
  co_return co_await std::move(prepared);
}

void MirdCore::confirmLanePoolBinding(const ServerNode& requestedNode, EntryLaneKind lane) {
  if (hooks_.confirmLanePoolBinding) hooks_.confirmLanePoolBinding(requestedNode, lane);
  // Counted even when no hook is set.
  ++lanes.laneSwapCount;
}

// --- node switch commit ---

void MirdCore::commitNodeSwitch(const std::optional<std::string>& sessionId, const ServerNode& entryNode,
                                const ServerNode& requestedNode, const std::optional<std::string>& poolKey,
                                bool swapped, bool laneSplit, const std::optional<LaneSplitPlan>& plan) {
  // Both comparisons need the old session and must run before the assignments below. A missing id
  // counts as the same session.
  const bool sameSession = !sessionId || sessionId == session.connectionSessionId;
  const bool changed = !(sameNode(session.activeNode, requestedNode) && sameSession);
  const bool tunMode = session.activeMode == TunnelMode::tun;

  session.activeNode = tunMode ? entryNode : requestedNode;
  session.effectiveNode = entryNode;
  if (sessionId) session.connectionSessionId = *sessionId;
  session.activeOutbound = "p0";
  session.appliedRouteMode = session.routeMode;

  if (!plan) {
    resetLaneState();
    stopLaneHealthTick();
  } else {
    if (hooks_.selectLanePoolEntry) {
      // The hook fills in the pin, so it has to run before the durable pin is tested below.
      hooks_.selectLanePoolEntry(lanes.laneState, entryNode, requestedNode, poolKey, laneSplit, *plan);
    } else {
      lanes.laneState.plan = *plan;  // no entry pool: the plan without a pin
    }
    // Without a durable pin the tick stops. A swap restarts it with a new baseline; otherwise a
    // running timer is left alone and a missing one is started with its counters kept.
    if (!laneStateDurablyPinned()) {
      stopLaneHealthTick();
    } else if (swapped) {
      startLaneHealthTick(true);
    } else if (!lanes.laneHealthTimer.active()) {
      startLaneHealthTick(false);
    }
  }

  // Runs after the lane state is set, because it tests the new pin, and works with the change
  // found before the session was overwritten.
  rebindLanePools(changed, laneSplit, plan, poolKey, entryNode, requestedNode);

  hook(hooks_.restartLaneRulesScheduler);
  if (lanes.laneRuleSet) hook(hooks_.reapplyLaneRuleSet);
  if (lanes.laneIpSet) hook(hooks_.reapplyLaneIpSet);

  // Drops probes still under way for the old node and clears the failure streak, so the new node
  // does not inherit it.
  resetProbeState();
  if (tunMode && hooks_.startTunMemoryWatchdog) hooks_.startTunMemoryWatchdog(entryNode);
  bypass.pendingBypassAdditions().clear();
  bypass.laneSwapBypassPending().clear();
  session.lastErrorMessage.reset();
}

// Settles the pending lane swap after a switch. A lane split switch on the same durable pool
// confirms the unchanged lanes one by one; any other real change confirms the whole list and
// clears the failures.
void MirdCore::rebindLanePools(bool changed, bool laneSplit, const std::optional<LaneSplitPlan>& plan,
                               const std::optional<std::string>& poolKey, const ServerNode& entryNode,
                               const ServerNode& requestedNode) {
  if (!changed || !lanes.pendingLaneSwap) return;
  PendingLaneSwap& pending = *lanes.pendingLaneSwap;
  if (laneSplit && plan && poolKey == pending.key && laneStateDurablyPinned()) {
    // Only lanes the switch left on the same outbound keep their new member; the rest wait on.
    for (auto it = pending.members.begin(); it != pending.members.end();) {
      bool unchanged = false;
      try {
        // Without a builder, or when the comparison throws, the lane counts as changed and stays
        // pending.
        unchanged = hooks_.buildLaneOutbounds &&
                    laneOutboundsUnchanged(entryNode, it->first, requestedNode, *plan, it->second, hooks_.buildLaneOutbounds);
      } catch (const std::exception& e) {
        log(std::string("[MirdCore] lane outbound comparison failed: ") + e.what());
      }
      if (!unchanged) {
        ++it;
        continue;
      }
      // Confirmed before the erase, as the lane is read from the entry. The erase returns the next
      // entry, so the loop does not step on again.
      confirmLanePoolBinding(requestedNode, it->first);
      lanes.laneSwapFailures.erase(it->first);
      it = pending.members.erase(it);
    }
    if (pending.members.empty()) lanes.pendingLaneSwap.reset();
    return;
  }
  for (const auto& entry : pending.members) confirmLanePoolBinding(requestedNode, entry.first);
  lanes.pendingLaneSwap.reset();
  lanes.laneSwapFailures.clear();
}

}  // namespace kq
