/*
 * Judges whether a lanes plan received during a session would change what a new connect builds.
 * The check first refuses on the plan and session state it can read directly, then on the cached
 * capability document, and only then runs the split decision. That decision is a function of its
 * own, so a connect can be planned by the same rules as the check.
 */
#include "client/lanes/wiring/late_lane_plan_check.h"

#include "client/connection/lane_signal_step.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_core_support.h"
#include "client/routing/routing_inputs.h"

namespace kq {

using Json = nlohmann::ordered_json;

// Collects what the core offers, asks the pool how ready this node is, and leaves the verdict to
// laneSplitPlan.
LaneSplitDecision decideLaneSplit(EntryPool& pool, ZuvavOroz& core, EntryLanes& lanes, const ServerNode& node,
                                  const Json& capabilities, std::function<bool(const ServerNode&)> tunBypassCheck,
                                  bool chainHostOwned) {
  LaneSplitInputs inputs;
  inputs.tunBypassCheck = std::move(tunBypassCheck);
  inputs.chainActive = chainHostOwned;
  inputs.capability = laneSplitCapability(capabilities);
  inputs.laneSwapBound = core.hasSlot("dravi_swap_outbounds");
  // The contains test must come first, since a const JSON object may not be indexed by an absent
  // key. A document without routing yields null, which skips the block below and leaves regex
  // support at its default.
  const Json& routing = capabilities.is_object() && capabilities.contains("routing") ? capabilities["routing"] : Json();
  if (routing.is_object() && routing.value("schema_version", 0) == 1)
    inputs.routingRegexSupported = parseRoutingCapability(capabilities).regexSupported;
  const auto readiness = laneSplitReadiness(pool, node, lanes);
  return laneSplitPlan(inputs, node, readiness, lanes);
}

bool lateLanePlanCheck(const LateLanePlanContext& context, const EntryLanesPlan& plan) {
  MirdCore& mird = context.mird;
  // The node of the last user connect, else the session's.
  const auto& node = mird.session.requestedNode ? mird.session.requestedNode : mird.session.activeNode;
  if (!plan.ruleSet || !node || !hasEntryLanesCapability()) return false;
  if (mird.lanes.laneRuleSet || mird.session.chainExitActive || mird.lanes.laneSwapStateUnknown) return false;
  if (context.policyBundleActive) return false;
  const auto& last = mird.session.lastConnectOutcome;
  // Only an outcome that carries a switchOutcome can refuse here; other failed connects pass this
  // line.
  if (last && last->switchOutcome && (last->failed || last->superseded)) return false;
  // The capabilities as the connect read them: a check does not ask the core again.
  const Json capabilities = mird.capabilities().cached().value_or(Json::object());
  const auto declared = laneRuleSetCapability(capabilities);
  // With engine version 1, a rule set whose engineMin is 1 passes and one needing 2 is refused.
  if (!declared || !LaneRuleSetCalls::of(mird.core()).bound() || declared->engineVersion < plan.ruleSet->engineMin)
    return false;
  // Stays empty outside tun mode, so no bypass check is handed on.
  std::function<bool(const ServerNode&)> hostCheck;
  if (mird.session.activeMode == TunnelMode::tun) hostCheck = laneEntryBypassable;
  // The chain argument can be false because a session with a chain exit was already refused above.
  return decideLaneSplit(context.pool, mird.core(), context.lanes, *node, capabilities, std::move(hostCheck), false)
      .dedicatedNode.has_value();
}

}  // namespace kq
