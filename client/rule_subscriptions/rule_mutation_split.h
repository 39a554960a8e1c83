#pragma once
// An entry change as the operations that carry it to the panel, each within the route's body budget.
#include <cstdint>
#include <vector>

#include "client/rule_subscriptions/rule_pending_ops.h"

namespace kq {

// `op` itself when it fits `budget`. Over it the panel would refuse the change for ever: the same
// change in order (removals, updates, additions, as the panel applies them), packed into batches
// that each fit (an item larger than the budget goes alone). The first batch keeps `op`'s id, the
// later ones are named by a digest of it and their place. A pure function: a large change is split
// on a worker.
std::vector<RuleSubscriptionMutationOp> splitRuleMutationOp(RuleSubscriptionMutationOp op, std::int64_t budget);

}  // namespace kq
