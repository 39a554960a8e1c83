#pragma once
// What the rule subscriptions list shows of the store: the quota card, the lines of a row, the
// delete question and the order a dropped row leaves.
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscriptions.h"

namespace kq {

struct RuleQuotaView {
  double ratio = 0;  // enabled entries of the quota, 0..1; 0 without a quota
  bool warning = false;
  std::string line;
  std::optional<std::string> disabledLine;  // entries switched off, which the quota does not count
};
RuleQuotaView ruleQuotaView(const RuleSubscriptionQuotaSummary& summary);

// The name, or "(未命名)".
std::string ruleSubscriptionTitle(const RuleSubscription& record);
// The line under the title; `syncState` is the store's state of a local rule group.
std::string ruleRowSubtitle(const RuleSubscription& record, LocalRuleDraftSyncState syncState, bool chinese);
// "<count> 条[(云端 <count> 条)] · <size>[ · 机场默认]".
std::string ruleRowStats(const RuleSubscription& record);
// The last error, else the blob failure; none when neither is set.
std::optional<std::string> ruleRowError(const RuleSubscription& record);
std::string deleteSubscriptionQuestion(const RuleSubscription& record);
// The ids after the row at `oldIndex` was dropped before the row at `newIndex`.
std::vector<std::string> reorderedIds(std::vector<std::string> ids, std::size_t oldIndex, std::size_t newIndex);

}  // namespace kq
