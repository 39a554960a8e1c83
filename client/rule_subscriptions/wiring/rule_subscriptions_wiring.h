#pragma once
// The process's rule store and what the connection takes from it: the metadata gate every connect
// waits at, the airport default groups the user switched off, and the enabled subscriptions' rules
// for the connect, the hot reload and the in-place switch.
#include <exception>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/routing/routing_inputs.h"
#include "client/telemetry/event_report_service.h"

namespace kq {

class MirdCore;
class RuleSubscriptions;
class Tunnel;
struct MirdCoreHooks;

// The operational error a refused rule metadata refresh (a connect going ahead degraded) reports.
OperationalErrorReport ruleMetadataDegradedReport(const std::exception_ptr& error);

// Made at first use and never destroyed, as the other process-wide services.
RuleSubscriptions& productionRuleSubscriptions();

// The core's view of the store's enabled subscriptions; fails as the store's snapshot fails (a
// blocking subscription without usable rules refuses the connect).
QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> ruleSubscriptionSnapshot(RuleSubscriptions& store);

// A change of the user's rule subscriptions, into the running session of `core` by a routing hot
// reload (joining one in progress); true when the rebuilt routing is live, false when it waits for
// the next connect.
QCoro::Task<bool> requestRuleSubscriptionsReload(MirdCore& core);

// Every connect of `tunnel` waits at the store's metadata gate; the connect, the hot reload and the
// in-place switch of the core with `hooks` take their rule steps from the store.
void wireRuleSubscriptions(RuleSubscriptions& store, Tunnel& tunnel, MirdCoreHooks& hooks);
// Over the process-wide store, tunnel and core.
void wireRuleSubscriptions();

}  // namespace kq
