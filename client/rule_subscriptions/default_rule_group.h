#pragma once
// The airport's default rule groups: how the panel's full and lean forms read, and how switched-off
// built-in groups empty the airport's own lists for the core configuration.
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "client/routing/routing_inputs.h"
#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {

namespace DefaultRuleGroup {
// The full form when the map carries any blob or action key, else the lean form.
RuleSubscription fromJson(const nlohmann::ordered_json& map);
}  // namespace DefaultRuleGroup

// "proxy" → proxy; "block" or "reject" → reject; anything else direct.
RuleSubscriptionAction defaultGroupActionForCategory(const std::string& category);
RuleActionBreakdown ruleActionBreakdownForSingleAction(RuleSubscriptionAction action, std::int64_t n);
// The trimmed default_group_id, else the id without its "default:" prefix.
std::string defaultGroupIdOf(const RuleSubscription& record);
// The trimmed default_group_id of every switched-off group.
std::set<std::string> disabledDefaultGroupIds(const std::vector<RuleSubscription>& groups);
// "airport_direct", "airport_block" and "airport_proxy" off empty both lists of their action.
std::optional<RoutingRuleLists> applyDefaultGroupToggles(const std::optional<RoutingRuleLists>& lists,
                                                         const std::set<std::string>& disabled);

}  // namespace kq
