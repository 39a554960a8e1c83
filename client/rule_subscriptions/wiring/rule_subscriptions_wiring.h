#pragma once
// The process's rule store and what the connection takes from it: the metadata gate every connect
// waits at, the airport default groups the user switched off, and the enabled subscriptions' rules
// for the connect, the hot reload and the in-place switch.
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/routing/routing_inputs.h"

namespace kq {

class RuleSubscriptions;

// Made at first use and never destroyed, as the other process-wide services.
RuleSubscriptions& productionRuleSubscriptions();

// The core's view of the store's enabled subscriptions; fails as the store's snapshot fails (a
// blocking subscription without usable rules refuses the connect).
QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> ruleSubscriptionSnapshot(RuleSubscriptions& store);

void wireRuleSubscriptions();

}  // namespace kq
