/*
 * Links a LateLanePool to the connection service and the entry pool. Published plans and two
 * service hooks lead into it; the callbacks made by setupFor lead out, to judge a plan and to
 * start the reconnect. Those callbacks hold references, so the service, pool, lanes and rule set
 * must outlive the wiring.
 */
#include "client/lanes/wiring/late_lane_wiring.h"

#include <optional>
#include <string>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/wiring/late_lane_plan_check.h"

namespace kq {

namespace {

// Runs detached, so the node and context are taken by value to outlast the caller, and exceptions
// end here in a log line because no one awaits the result.
QCoro::Task<void> lateLaneSwitch(MirdCore& mird, ServerNode node, RouteMode routeMode,
                                 std::optional<std::string> context) {
  try {
    co_await mird.switchNodeAsync(std::move(node), routeMode, std::move(context));
  } catch (const std::exception& e) {
    appLog("[MirdCore] late entry pool reconnect failed: " + errorTypeName(e));
  }
}

// The node of the last user connect (else the session's) again, as an automatic reconnect; false
// without a node.
bool lateLaneReconnect(MirdCore& mird) {
  const auto& node = mird.session.requestedNode ? mird.session.requestedNode : mird.session.activeNode;
  if (!node) return false;
  // Returning true means that the switch was started, not that it succeeded.
  spawnDetached(lateLaneSwitch(mird, *node, mird.session.routeMode, mird.session.connectionSessionId),
                "late lane reconnect");
  return true;
}

LateLanePoolSetup setupFor(MirdCore& mird, EntryPool& pool, EntryLanes& lanes, LaneRuleSet& ruleSet,
                           std::function<bool()> policyBundleActive) {
  LateLanePoolSetup setup;
  setup.owner = "MirdCore";
  setup.clock = &mird.clock();
  setup.connectionState = [&mird] { return mird.lateLanePoolState(); };
  setup.scopeKey = [&pool] { return pool.currentDataScopeKey(); };
  setup.isDesired = [&ruleSet](LaneRuleSetDescriptor descriptor) { return ruleSet.isDesired(std::move(descriptor)); };
  setup.planCheck = [&mird, &pool, &lanes, policyBundleActive = std::move(policyBundleActive)](
                        EntryLanesPlan plan) -> QCoro::Task<bool> {
    // The bundle state is read when the check runs, not at wiring time; an empty function counts
    // as no active bundle.
    const LateLanePlanContext context{mird, pool, lanes, policyBundleActive && policyBundleActive()};
    co_return lateLanePlanCheck(context, plan);
  };
  setup.reconnect = [&mird] { return lateLaneReconnect(mird); };
  return setup;
}

}  // namespace

LateLanePoolWiring::LateLanePoolWiring(MirdCore& mird, EntryPool& pool, EntryLanes& lanes, LaneRuleSet& ruleSet,
                                       std::function<bool()> policyBundleActive)
    : latePool_(setupFor(mird, pool, lanes, ruleSet, std::move(policyBundleActive))) {
  MirdCoreHooks& hooks = mird.hooks();
  hooks.scheduleLateLanePoolCheck = [this] { latePool_.scheduleRecheck(); };
  hooks.dropLateLanePoolPending = [this] { latePool_.reset(); };
  // The subscription is kept in plans_, which is declared after latePool_ and therefore destroyed
  // before the object its callback uses.
  plans_ = pool.lanePlans().subscribe([this](const EntryLanesPlan& plan) {
    // Plans without a snapshot are dropped here and never reach the late pool.
    if (plan.carriesSnapshot && hasEntryLanesCapability()) latePool_.onLanesPlan(plan);
  });
}

}  // namespace kq
