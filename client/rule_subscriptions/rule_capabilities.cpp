/*
 * Answers four permission questions through one helper, each passing its own flag and a default
 * derived from the record's source.
 */
#include "client/rule_subscriptions/rule_capabilities.h"

namespace kq {
namespace {

bool allows(const RuleSubscription& record, const std::optional<bool>& flag, bool otherwise) {
  // Tested before the flag, so even a flag of true opens nothing here; otherwise counts only when
  // the flag is empty.
  if (record.source == RuleSubscriptionSource::unknown) return false;
  return flag.value_or(otherwise);
}

}  // namespace

bool isRuleSubscriptionEditable(const RuleSubscription& record) {
  return allows(record, record.editable, record.source == RuleSubscriptionSource::userManaged);
}

bool isRuleSubscriptionCopyable(const RuleSubscription& record) {
  return allows(record, record.copyable, record.source != RuleSubscriptionSource::userManaged);
}

bool isRuleSubscriptionDeletable(const RuleSubscription& record) {
  return allows(record, record.deletable, record.source != RuleSubscriptionSource::airportDefault);
}

bool isRuleSubscriptionToggleable(const RuleSubscription& record) { return allows(record, record.toggleable, true); }

}  // namespace kq
