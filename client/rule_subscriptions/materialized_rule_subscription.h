#pragma once
// One enabled subscription made ready for the core configuration, and who makes it: its rule blob
// (cache or download, verified and decoded) with the local edits the panel has not confirmed.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/routing/routing_inputs.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscription_scope.h"

namespace kq {

struct MaterializedRuleSubscription {
  RuleSubscription subscription;
  RoutingRuleLists rules;
  std::set<std::string> appliedOperationIds;
};

class RuleSubscriptionMaterializer {
 public:
  virtual ~RuleSubscriptionMaterializer() = default;
  // None when the subscription yields nothing; throws for a blocking one without usable rules.
  virtual QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope scope,
                                                                                  RuleSubscription subscription) = 0;
  // The records a run's lanes take next, in their order, `lanes` at once. A materializer may start
  // on their blobs ahead of the lanes; what it keeps for them lasts as long as the handle.
  virtual std::shared_ptr<void> readAhead(const RuleSubscriptionScope& /*scope*/,
                                          const std::vector<RuleSubscription>& /*records*/, std::size_t /*lanes*/) {
    return nullptr;
  }
  // The verified, decoded blob of the record, without the connect's time limit.
  virtual QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope scope, RuleSubscription record) = 0;
};

}  // namespace kq
