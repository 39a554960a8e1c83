/*
 * Moves the two lanes of a running lane split session between pool members while the session stays
 * up. One path goes from tick, which turns traffic samples into lane signals, through decideAll to
 * decideLaneSignal, which leaves a failing member. The other goes from failbackAfterLiveness,
 * which probes for members to return to, to applyLaneFailbacks, which swaps onto them. Both swap
 * under the lifecycle lock and write the resulting node pair into the core's laneState, which
 * laneNode reads back as the truth. Every await can let the session change, so generation, session
 * and pool are compared again afterwards. The core's hooks lead here only once install has run.
 */
#include "client/lanes/wiring/lane_health_monitor.h"

#include <exception>
#include <utility>

#include "client/connection/lane_swap.h"
#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/wiring/lane_pin.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

bool isDedicated(EntryLaneKind lane) { return lane == EntryLaneKind::dedicated; }

}  // namespace

LaneHealthMonitor::LaneHealthMonitor(MirdCore& mird, EntryPool& pool, EntryLanes& lanes)
    : mird_(mird), pool_(pool), lanes_(lanes) {}

// The hooks capture this monitor by pointer, and the monitor itself holds only references, so it
// has to outlive any call through them, and the core, pool and lanes have to outlive it.
void LaneHealthMonitor::install() {
  MirdCoreHooks& hooks = mird_.hooks();
  hooks.laneHealthTick = [this](std::int64_t generation) { return tick(generation); };
  hooks.durablyPinnedPools = [this] { return pool_.laneSplitPools(); };
  // The node is taken by value and moved on, so the coroutine owns its copy across every
  // suspension.
  hooks.laneFailbackAfterLiveness = [this](ServerNode node) { return failbackAfterLiveness(std::move(node)); };
  // The pin at connect and at a node switch; the connect names no pool, so the node's own is taken.
  hooks.selectLanePoolEntry = [this](LaneState& state, const ServerNode& entryNode, const ServerNode& requestedNode,
                                     const std::optional<std::string>& poolKey, bool laneSplit, const LaneSplitPlan& plan) {
    bindLaneConnect(state, pool_, entryNode, requestedNode, poolKey ? poolKey : pool_.endpointFor(requestedNode),
                    laneSplit, plan);
  };
  // One session pins one pool at a time.
  hooks.releaseLanePin = [this] { pool_.withdrawAllPoolKeys(); };
}

void LaneHealthMonitor::clearPendingLaneEntry(const ServerNode& node, EntryLaneKind lane,
                                              const std::optional<EntryAddress>& entry) {
  // An empty entry is what a failed lookup in the pool yields, so callers can pass the result of
  // failLaneEntry straight in.
  if (!entry || !pendingFailback_) return;
  const auto pending = pendingFailback_->lanes.find(lane);
  // Members are compared by entry key. A pending member other than the failed one is left alone,
  // since its failback may still succeed.
  if (pending == pendingFailback_->lanes.end() || pending->second.entryKey() != entry->entryKey()) return;
  // The pool is pinned back before the pending member is erased; otherwise the pool's choice for
  // the lane could stay on an entry that no failback will move to any more.
  keepLaneOnCurrentMember(node, lane);
  pendingFailback_->lanes.erase(pending);
  swapRejections_.erase(lane);
  if (pendingFailback_->lanes.empty()) pendingFailback_.reset();
}

// --- state ---

bool LaneHealthMonitor::splitActive() const {
  // This is the precondition for laneNode, targetOf and laneOutbound, which dereference the plan
  // without checking it. Call it again after an await before using them.
  const LaneState& state = mird_.lanes.laneState;
  return state.plan && state.pinned && state.poolKey && pool_.isLaneSplitPool(*state.poolKey);
}

std::optional<ServerNode> LaneHealthMonitor::sessionNode() const {
  // The requested node stands in until a node is active; the result is empty when there is
  // neither.
  return mird_.session.activeNode ? mird_.session.activeNode : mird_.session.requestedNode;
}

ServerNode LaneHealthMonitor::laneNode(const ServerNode& node, EntryLaneKind lane) const {
  const LaneState& state = mird_.lanes.laneState;
  // The dedicated lane has its own optional node and falls back to the given one while none is
  // set. The public lane's node lives inside the plan, so a plan must exist.
  return isDedicated(lane) ? state.dedicatedNode.value_or(node) : state.plan->node;
}

std::optional<EntryAddress> LaneHealthMonitor::laneMember(const ServerNode& node, EntryLaneKind lane) const {
  // Readiness is computed afresh on each call, so asking again after failLaneEntry gives the
  // member chosen after that failure, not the one before it.
  const LaneSplitReadiness readiness = laneSplitReadiness(pool_, node, lanes_);
  return isDedicated(lane) ? readiness.dedicated : readiness.public_;
}

// Builds the pair that tick checks against the lane's latched mark: the endpoint the lane would
// dial, and the member behind it. With a member both are the same key; without one the second
// stays empty, which tells a collapse from a move to a member that has the same endpoint.
LaneMark LaneHealthMonitor::targetOf(const ServerNode& node, EntryLaneKind lane) const {
  const auto member = laneMember(node, lane);
  if (member) {
    const ServerNode target = ServerNode::withEntryEndpoint(node, *member);
    return {nodeEndpointKey(target), nodeEndpointKey(target)};
  }
  // Without a member the lane would collapse onto the other lane's node.
  const LaneState& state = mird_.lanes.laneState;
  return {nodeEndpointKey(isDedicated(lane) ? state.plan->node : state.dedicatedNode.value_or(node)), std::nullopt};
}

// Builds the outbounds for the given node pair and picks out the one of this lane, without
// changing any state. Callers run it once for the wanted pair and once for the pair in force and
// compare the two. The result is empty when no builder is hooked in, when it returns no array, or
// when no element belongs to the lane.
std::optional<Json> LaneHealthMonitor::laneOutbound(EntryLaneKind lane, const ServerNode& dedicated,
                                                    const ServerNode& publicNode) const {
  const LaneOutboundsBuilder& build = mird_.hooks().buildLaneOutbounds;
  if (!build) return std::nullopt;
  const Json outbounds = build(dedicated, LaneSplitPlan::withNode(*mird_.lanes.laneState.plan, publicNode));
  if (!outbounds.is_array()) return std::nullopt;
  for (const Json& outbound : outbounds)
    if (isLaneOutbound(lane, outbound)) return outbound;
  return std::nullopt;
}

// Snapshot to take before an await; contextValid compares it with the live state afterwards. A
// missing session node gives an empty key, and contextValid refuses a session without a node.
LaneHealthMonitor::LaneContext LaneHealthMonitor::captureContext() const {
  const auto node = sessionNode();
  return {mird_.lanes.laneHealthGeneration, node ? nodeEndpointKey(*node) : std::string(), mird_.session.connectionSessionId};
}

// Beyond the snapshot, the session must still run with its split active and the monitor not
// disabled. A restart of the monitor alone changes the generation and so invalidates work begun
// before it.
bool LaneHealthMonitor::contextValid(const LaneContext& context) const {
  const auto node = sessionNode();
  return node && context.generation == mird_.lanes.laneHealthGeneration && context.nodeKey == nodeEndpointKey(*node) &&
         context.sessionId == mird_.session.connectionSessionId && mird_.session.isRunning &&
         !mird_.lanes.laneMonitorUnavailable && splitActive();
}

void LaneHealthMonitor::keepLaneOnCurrentMember(const ServerNode& node, EntryLaneKind lane) {
  if (mird_.lanes.laneState.plan) pool_.pinLaneEntryOfNode(node, laneNode(node, lane), lane);
}

void LaneHealthMonitor::record(const std::string& code, const Json& extras) const {
  if (mird_.hooks().recordLaneDiagnostic) mird_.hooks().recordLaneDiagnostic(code, extras);
}

void LaneHealthMonitor::stopMonitor() { mird_.stopLaneHealthTick(); }

// The failure count lives in the core and is updated by the helper, which also decides whether
// this gap is worth a record and whether the monitor should stop. A valid evaluation in tick sets
// the count back to zero, so only gaps in a row add up.
void LaneHealthMonitor::telemetryGap(const std::string& reason) {
  const LaneTelemetryGap gap = noteLaneTelemetryGap(mird_.lanes.laneTelemetryFailures, reason);
  if (gap.record) record(gap.record->code, gap.record->extras);
  if (gap.stopMonitor) stopMonitor();
}

// --- the tick ---

QCoro::Task<void> LaneHealthMonitor::tick(std::int64_t generation) {
  MirdCore::Lanes& lanes = mird_.lanes;
  if (lanes.laneMonitorUnavailable || lanes.laneSwapStateUnknown || generation != lanes.laneHealthGeneration) co_return;
  if (!mird_.session.isRunning || !mird_.ffiLoaded() || !splitActive() || mird_.recovery.crashRecoveryActive) co_return;
  // A connect, switch or other lifecycle operation may be changing the lanes, so this tick is
  // given up rather than queued behind it.
  if (mird_.lifecycleLockHeld()) {
    record("lane_swap_deferred_busy");
    co_return;
  }
  // Taken before anything suspends, so that a reconnect scheduled much later can tell whether the
  // user has disconnected since this tick.
  const std::int64_t session = mird_.recovery.userDisconnectGeneration;
  std::exception_ptr error;
  try {
    const auto flows = mird_.pendingFlows(kFlowLimit);
    const auto dedicated = mird_.queryEgressTraffic("proxy");
    const auto publicStatus = mird_.queryEgressTraffic("p2");
    // All three readings are needed for one evaluation. When one is missing the earlier samples
    // are dropped too, so the next tick starts afresh instead of measuring across the gap.
    if (!flows || !dedicated || !publicStatus) {
      mird_.laneStatus.resetSamples();
      telemetryGap("telemetry_unavailable");
      co_return;
    }
    const auto result = mird_.laneStatus.evaluate(dedicated->dump(), mird_.clock().now(), publicStatus->dump(), *flows);
    if (!result) {
      telemetryGap("telemetry_invalid");
      co_return;
    }
    lanes.laneTelemetryFailures = 0;
    const auto node = sessionNode();
    if (!node) co_return;
    if (result->publicProgressed()) pool_.notePublicLaneEngaged(*node, lanes.laneState.plan->node);
    std::vector<LaneSignal> signals;
    // A lane whose swap was refused keeps its mark. Its signals are dropped while it would still
    // go to the same target, which avoids sending the same refused swap on every tick.
    for (const LaneSignal& signal : result->laneSignals())
      if (!signalAlreadyMarked(marks_[enumPosition(signal.lane)], targetOf(*node, signal.lane))) signals.push_back(signal);
    if (signals.empty()) co_return;
    co_await decideAll(generation, *node, std::move(signals), session);
  } catch (...) {
    // An exception from sampling or from any decision ends up here. It is logged and stops the
    // monitor instead of escaping into the caller of the hook.
    error = std::current_exception();
  }
  if (!error) co_return;
  appLog("[MirdCore] lane health tick unavailable: " + errorTypeName(error) + "\n" + errorText(error));
  record("lane_monitor_unavailable");
  stopMonitor();
}

QCoro::Task<void> LaneHealthMonitor::decideAll(std::int64_t generation, ServerNode node, std::vector<LaneSignal> signals,
                                               std::int64_t session) {
  // Waiting for the lock can suspend for long, which is why the loop checks the generation, the
  // session and the split again before each signal, including the first.
  co_await mird_.acquireLifecycleLock();
  std::exception_ptr error;
  try {
    for (const LaneSignal& signal : signals) {
      if (generation != mird_.lanes.laneHealthGeneration || !mird_.session.isRunning || !splitActive()) break;
      const LaneDecisionOutcome outcome = co_await decideLaneSignal(node, signal, session);
      // A scheduled reconnect replaces the session's lanes, so deciding the remaining signals
      // against the present pair would be pointless.
      if (outcome == LaneDecisionOutcome::reconnectScheduled) break;
    }
  } catch (...) {
    // Kept until after the handler so that success and failure share one lock release, and tick
    // gets the exception only once the lock is free.
    error = std::current_exception();
  }
  mird_.releaseLifecycleLock();
  if (error) std::rethrow_exception(error);
}

// --- one signal ---

QCoro::Task<LaneDecisionOutcome> LaneHealthMonitor::decideLaneSignal(ServerNode node, LaneSignal signal,
                                                                     std::int64_t session) {
  if (!splitActive() || mird_.lanes.laneMonitorUnavailable) co_return LaneDecisionOutcome::noop;
  const EntryLaneKind lane = signal.lane;
  LaneStatusRegistry& registry = mird_.laneStatus;
  const auto now = mird_.clock().now();
  if (registry.isSuppressed(lane)) {
    record("lane_monitor_suppressed");
    co_return LaneDecisionOutcome::noop;
  }
  const ServerNode dedicated = laneNode(node, EntryLaneKind::dedicated);
  const ServerNode publicNode = laneNode(node, EntryLaneKind::public_);
  const ServerNode& current = isDedicated(lane) ? dedicated : publicNode;
  // At most one swap per lane in the swap interval, unless the lane has nothing left to move to.
  const bool exhausted = pool_.laneMembersExhausted(node, current, lane);
  const bool allowed = registry.swapAllowed(lane, now);
  if (!exhausted && !allowed) co_return LaneDecisionOutcome::noop;
  // The current member must be failed before laneMember is asked, or the pool could offer the same
  // failing member again.
  pool_.failLaneEntry(node, current, lane);
  record(signal.code);

  const auto member = laneMember(node, lane);
  // With no member left the lane collapses. If the dedicated lane dials A and the public lane B, a
  // failing dedicated lane gets B as its new node, and both lanes then dial B.
  const ServerNode newNode =
      member ? ServerNode::withEntryEndpoint(node, *member) : (isDedicated(lane) ? publicNode : dedicated);
  const ServerNode& newDedicated = isDedicated(lane) ? newNode : dedicated;
  const ServerNode& newPublic = isDedicated(lane) ? publicNode : newNode;
  const bool tun = mird_.session.activeMode == TunnelMode::tun;
  // In TUN mode the tunnel's own connection to the entry has to bypass the tunnel, so an entry
  // that cannot be bypassed is failed before any swap. Only a real member is remembered as
  // unsupported; a collapse target belongs to the other lane.
  if (tun && !laneEntryBypassable(newNode)) {
    if (member) unsupportedMembers_.insert(nodeEndpointKey(newNode));
    clearPendingLaneEntry(node, lane, pool_.failLaneEntry(node, newNode, lane));
    mird_.bypass.markLaneSwapBypassPending(newNode, "unsupported_literal");
    co_return LaneDecisionOutcome::noop;
  }
  const auto candidate = laneOutbound(lane, newDedicated, newPublic);
  const auto inForce = laneOutbound(lane, dedicated, publicNode);
  // The exception travels through decideAll, which releases the lock, to tick, which stops the
  // monitor.
  if (!candidate) throw StateError("no lane outbound for the lane's new node");
  // Different nodes can yield the same outbound, and swapping it for itself would gain nothing.
  // When the outbound in force cannot be built there is nothing to compare, and the swap goes
  // ahead.
  if (inForce && sameOutbounds(*candidate, *inForce)) {
    record("lane_swap_noop_skipped");
    co_return LaneDecisionOutcome::noop;
  }
  if (tun) {
    // The bypass has to stand before the core dials the new entry. If it cannot be prepared, no
    // request is sent and the lane stays where it is.
    const bool bypassed = co_await mird_.prepareLaneSwapBypass(newNode);
    if (!bypassed) {
      mird_.bypass.markLaneSwapBypassPending(newNode, "prepare_failed");
      co_return LaneDecisionOutcome::noop;
    }
  }
  std::string request = buildLaneSwapRequest({*candidate}, true);
  const LaneSwapResult result = co_await mird_.swapLaneOutbounds(std::move(request));

  // Filled in after the swap returns, so that the follow-up sees a session that ended or a crash
  // recovery that began while the request was under way.
  LaneSwapContext context;
  context.lane = lane;
  context.code = signal.code;
  context.collapse = !member;
  context.intervalExempt = exhausted && !allowed;
  context.recoveryRunning = mird_.recovery.crashRecoveryActive;
  context.sessionRunning = mird_.session.isRunning;
  context.hasSessionNode = sessionNode().has_value();
  const LaneSwapFollowUp next = followLaneSwap(context, result);
  if (next.clearMarks) marks_ = {};
  if (next.bookSwap) {
    // The swap is booked before suppression is read again, because this very swap may be the one
    // that suppresses the lane.
    registry.recordSwap(lane, now, exhausted, LaneSwapKind::disruptive);
    if (registry.isSuppressed(lane)) record("lane_monitor_suppressed");
  }
  // The lane state changes only here, after the core's answer. Both nodes are written, though one
  // of them is unchanged, so that laneNode and the next comparison see the pair now in force.
  if (next.commitPair) {
    registry.noteSwapped(lane, now);
    LaneState& state = mird_.lanes.laneState;
    state.dedicatedNode = newDedicated;
    state.plan = LaneSplitPlan::withNode(*state.plan, newPublic);
    mird_.resetProbeState();
    mird_.bypass.laneEntryBypass().erase(trimmed(newNode.server()));
  }
  if (next.disableMonitor) mird_.lanes.laneMonitorUnavailable = true;
  if (next.swapStateUnknown) mird_.lanes.laneSwapStateUnknown = true;
  for (const LaneDiagnosticRecord& item : next.records) record(item.code, item.extras);
  if (next.stopMonitor) stopMonitor();
  // The caller still holds the lifecycle lock and the reconnect waits for it, so awaiting the
  // reconnect here would never finish. It runs detached and proceeds after decideAll lets go.
  if (next.reconnect) spawnDetached(reconnectAfterUnknownSwap(*sessionNode(), session), "lane swap reconnect");
  if (next.failNewEntry) {
    const auto entry = pool_.failLaneEntry(node, newNode, lane);
    clearPendingLaneEntry(node, lane, entry);
    std::optional<LaneMark> latched;
    // The pool found no entry to fail, as can happen when the refused node was a collapse target,
    // so the refusal is latched instead. With the dedicated lane refused on B and no member left
    // the mark is B and empty, the pair targetOf gives while the public lane stays on B.
    if (!entry) {
      const auto left = laneMember(node, lane);
      latched = LaneMark{nodeEndpointKey(newNode),
                         left ? std::optional(nodeEndpointKey(ServerNode::withEntryEndpoint(node, *left))) : std::nullopt};
    }
    std::optional<LaneMark>& mark = marks_[enumPosition(lane)];
    // Compared before the mark is overwritten; afterwards the two would always be equal and a
    // repeated refusal could not be told from a new one.
    const bool unchanged = latched && mark == latched;
    if (latched) mark = latched;
    if (const auto rejection = laneRejectionRecord(lane, result.reason, entry.has_value(), unchanged))
      record(rejection->code, rejection->extras);
  }
  co_return next.outcome;
}

// --- failback ---

QCoro::Task<void> LaneHealthMonitor::failbackAfterLiveness(ServerNode node) {
  const LaneState& state = mird_.lanes.laneState;
  // Pending members mean nothing outside the pool they were chosen in. Each affected lane is
  // pinned back first, and the rejection counts go with them.
  if (pendingFailback_ && (!state.pinned || state.poolKey != pendingFailback_->poolId)) {
    for (const auto& entry : pendingFailback_->lanes) keepLaneOnCurrentMember(node, entry.first);
    pendingFailback_.reset();
    swapRejections_.clear();
  }
  // A copy, while state is a live reference: after the probe the two are compared to see whether
  // the pool changed during the wait.
  const std::optional<std::string> poolId = state.poolKey;
  const LaneContext context = captureContext();
  std::set<EntryLaneKind> pending;
  if (pendingFailback_)
    for (const auto& entry : pendingFailback_->lanes) pending.insert(entry.first);
  std::optional<LaneFailbackResult> found;
  try {
    auto probe = pool_.probeLaneFailback(node, unsupportedMembers_, std::move(pending));
    found = co_await std::move(probe);
  } catch (const std::exception& e) {
    // A failed probe only means nothing new was found; members already pending are still tried
    // below.
    appLog("[MirdCore] entry pool probe failed: " + errorTypeName(e));
  }
  if (found) {
    if (state.pinned && poolId && state.poolKey == poolId) {
      if (!pendingFailback_) {
        pendingFailback_ = PendingLaneFailback{*poolId, {}};
        ++pendingSerial_;
      }
      // A member already pending wins over a newly found one, so with X pending and Y found for
      // the same lane, X stays and its count of refusals remains meaningful.
      for (const auto& entry : found->lanes) pendingFailback_->lanes.try_emplace(entry.first, entry.second);
    } else {
      // The session left the pool during the probe, so the members just found are not used and the
      // lanes stay on what they dial.
      for (const auto& entry : found->lanes) keepLaneOnCurrentMember(node, entry.first);
    }
  }
  if (!pendingFailback_ || !contextValid(context)) co_return;
  // While the swaps run, the pending failback may be dropped and a new one begun. If 3 was noted
  // here and the serial is 4 afterwards, the settled lanes belong to the old one and must not
  // erase the new one's members.
  const std::uint64_t serial = pendingSerial_;
  auto apply = applyLaneFailbacks(node, pendingFailback_->lanes, context);
  const std::set<EntryLaneKind> settled = co_await std::move(apply);
  if (!pendingFailback_ || serial != pendingSerial_) co_return;
  for (const EntryLaneKind lane : settled) {
    pendingFailback_->lanes.erase(lane);
    swapRejections_.erase(lane);
  }
  if (pendingFailback_->lanes.empty()) pendingFailback_.reset();
}

// Works in two passes: the first sorts the lanes without the lock, and the second swaps the
// selected ones under it. A lane missing from the returned set is tried again after a later
// liveness probe.
QCoro::Task<std::set<EntryLaneKind>> LaneHealthMonitor::applyLaneFailbacks(ServerNode node,
                                                                            std::map<EntryLaneKind, EntryAddress> members,
                                                                            LaneContext context) {
  std::set<EntryLaneKind> settled;
  MirdCore::Lanes& lanes = mird_.lanes;
  if (lanes.laneSwapStateUnknown || !contextValid(context)) {
    record("lane_swap_deferred_busy");
    co_return settled;
  }
  LaneStatusRegistry& registry = mird_.laneStatus;
  std::set<EntryLaneKind> selected;
  for (const auto& [lane, member] : members) {
    const ServerNode target = ServerNode::withEntryEndpoint(node, member);
    const ServerNode dedicated = laneNode(node, EntryLaneKind::dedicated);
    const ServerNode publicNode = laneNode(node, EntryLaneKind::public_);
    const auto wanted = laneOutbound(lane, isDedicated(lane) ? target : dedicated, isDedicated(lane) ? publicNode : target);
    const auto inForce = laneOutbound(lane, dedicated, publicNode);
    // While a health tick runs, the pair may be about to change, so a match seen without the lock
    // is not taken as settled.
    if (!lanes.laneHealthTickRunning && wanted && inForce && sameOutbounds(*wanted, *inForce)) {
      settled.insert(lane);  // already on that member
    } else if (registry.isSuppressed(lane)) {
      settled.insert(lane);
      keepLaneOnCurrentMember(node, lane);
      record("lane_monitor_suppressed");
    } else if (registry.swapAllowed(lane, mird_.clock().now())) {
      selected.insert(lane);
    }
  }
  if (selected.empty()) co_return settled;
  if (mird_.lifecycleLockHeld() || mird_.recovery.crashRecoveryActive) {
    record("lane_swap_deferred_busy");
    co_return settled;
  }
  const std::int64_t session = mird_.recovery.userDisconnectGeneration;
  // The check above avoids queueing behind a running operation, but the acquire may still suspend,
  // so the context is compared again before any swap.
  co_await mird_.acquireLifecycleLock();
  if (!contextValid(context)) {
    record("lane_swap_deferred_busy");
    mird_.releaseLifecycleLock();
    co_return settled;
  }
  try {
    for (const EntryLaneKind lane : {EntryLaneKind::dedicated, EntryLaneKind::public_}) {
      if (!selected.contains(lane) || !lanes.laneState.plan || !mird_.session.isRunning) continue;
      const ServerNode target = ServerNode::withEntryEndpoint(node, members.at(lane));
      // The pair is read afresh for each lane. When the dedicated lane has just been swapped, the
      // public lane's request is then built on the new dedicated node and cannot undo it.
      const ServerNode dedicated = laneNode(node, EntryLaneKind::dedicated);
      const ServerNode publicNode = laneNode(node, EntryLaneKind::public_);
      const ServerNode newDedicated = isDedicated(lane) ? target : dedicated;
      const ServerNode newPublic = isDedicated(lane) ? publicNode : target;
      const auto wanted = laneOutbound(lane, newDedicated, newPublic);
      const auto inForce = laneOutbound(lane, dedicated, publicNode);
      if (!wanted) throw StateError("no lane outbound for the lane's failback member");
      if (inForce && sameOutbounds(*wanted, *inForce)) {
        settled.insert(lane);
        continue;
      }
      if (mird_.session.activeMode == TunnelMode::tun) {
        const bool bypassable = laneEntryBypassable(target);
        bool prepared = false;
        if (bypassable) prepared = co_await mird_.prepareLaneSwapBypass(target);
        // Both failures settle the lane and so drop its pending member. Only an entry that can
        // never be bypassed is also failed in the pool and remembered as unsupported, while a
        // failed preparation leaves the member open to a later probe.
        if (!prepared) {
          if (!bypassable) {
            unsupportedMembers_.insert(nodeEndpointKey(target));
            pool_.failLaneEntry(node, target, lane);
          }
          mird_.bypass.markLaneSwapBypassPending(target, bypassable ? "prepare_failed" : "unsupported_literal");
          keepLaneOnCurrentMember(node, lane);
          settled.insert(lane);
          continue;
        }
      }
      // Unlike a failure swap this one passes false, matching terminate_displaced in the records
      // below: the lane still works, so its open flows need not be cut. The request also carries
      // the session id.
      std::string request = buildLaneSwapRequest({*wanted}, false, mird_.session.connectionSessionId);
      const LaneSwapResult result = co_await mird_.swapLaneOutbounds(std::move(request));
      const auto now = mird_.clock().now();
      const std::string tag = laneDiagnosticTag(lane);
      if (result.kind == LaneSwapResult::Kind::swapped) {
        registry.recordSwap(lane, now, true, LaneSwapKind::failback);
        registry.noteSwapped(lane, now);
        settled.insert(lane);
        lanes.laneState.dedicatedNode = newDedicated;
        lanes.laneState.plan = LaneSplitPlan::withNode(*lanes.laneState.plan, newPublic);
        if (isDedicated(lane)) mird_.resetProbeState();
        record("lane_failback", Json{{"tags", tag}, {"rc", result.terminated}, {"terminated", result.terminated},
                                     {"terminate_displaced", false}});
      } else if (result.kind == LaneSwapResult::Kind::stateUnknown) {
        registry.recordSwap(lane, now, true, LaneSwapKind::disruptive);
        lanes.laneSwapStateUnknown = true;
        record("lane_swap_state_unknown",
               Json{{"tags", tag}, {"rc", result.rc}, {"terminated", 0}, {"terminate_displaced", false}});
        stopMonitor();
        if (mird_.session.isRunning && sessionNode())
          spawnDetached(reconnectAfterUnknownSwap(*sessionNode(), session), "lane failback reconnect");
        break;
      } else if (result.kind == LaneSwapResult::Kind::rejected) {
        record("lane_swap_rejected", Json{{"tags", tag}, {"rc", -1}, {"terminated", 0}, {"terminate_displaced", false},
                                          {"core_code", result.reason}});
        // A busy core says nothing about the member, so the lane stays pending and its refusal
        // count is untouched.
        if (result.reason == "busy" || result.reason == "host_busy") {
          record("lane_swap_deferred_busy");
          continue;
        }
        // A member the core refused twice in a row is given up for this lane.
        auto& rejections = swapRejections_[lane];
        const std::string key = nodeEndpointKey(target);
        // The count belongs to one member. Member K refused twice goes from K with 1 to K with 2
        // and is given up; if M is refused after K, the count starts again at 1.
        rejections = {key, rejections.first == key ? rejections.second + 1 : 1};
        if (rejections.second >= 2) {
          settled.insert(lane);
          pool_.failLaneEntry(node, target, lane);
          keepLaneOnCurrentMember(node, lane);
        }
      } else {
        lanes.laneMonitorUnavailable = true;
        record("lane_monitor_unavailable");
        stopMonitor();
        break;
      }
    }
  } catch (const std::exception& e) {
    // Lanes settled before the exception are still returned, so a swap that already succeeded is
    // not attempted again as pending.
    appLog("[MirdCore] lane failback preparation failed: " + errorTypeName(e) + "\n" + errorText(e));
  }
  mird_.releaseLifecycleLock();
  co_return settled;
}

QCoro::Task<void> LaneHealthMonitor::reconnectAfterUnknownSwap(ServerNode node, std::int64_t session) {
  // The lock is taken only to wait for its holder and released at once. The loop checks again
  // because another waiter may have taken it in between, and after each wait a changed disconnect
  // generation ends the reconnect.
  while (mird_.lifecycleLockHeld()) {
    co_await mird_.acquireLifecycleLock();
    mird_.releaseLifecycleLock();
    if (mird_.recovery.userDisconnectGeneration != session) {
      record("lane_swap_deferred_busy");
      co_return;
    }
  }
  // The unknown state may have been cleared during the wait, or recovery may already be rebuilding
  // the session; in both cases a reconnect would only disturb it.
  if (!mird_.lanes.laneSwapStateUnknown || mird_.recovery.crashRecoveryActive || !mird_.session.isRunning) co_return;
  // The node the user asked for comes first, then the active one, and the node passed in serves
  // only when the session names neither.
  const ServerNode target = mird_.session.requestedNode.value_or(sessionNode().value_or(node));
  (void)co_await mird_.switchNodeAsync(target, mird_.session.routeMode, std::nullopt);
}

}  // namespace kq
