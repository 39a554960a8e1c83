#pragma once
// What a rule subscription allows: a flag the record carries decides, except for a source this
// client does not know, which allows nothing.
#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {

bool isRuleSubscriptionEditable(const RuleSubscription& record);
bool isRuleSubscriptionCopyable(const RuleSubscription& record);
bool isRuleSubscriptionDeletable(const RuleSubscription& record);
// The switch: off for an unknown source and where the record says it cannot be toggled.
bool isRuleSubscriptionToggleable(const RuleSubscription& record);

}  // namespace kq
