/*
 * Turns the JSON of airport default rule groups into RuleSubscription records, and empties the
 * routing lists of groups that are switched off. DefaultRuleGroup::fromJson tells a lean map from
 * a full one: a lean map is converted field by field here, while a full one has its gaps filled
 * and goes on to RuleSubscription::fromJson. Later, disabledDefaultGroupIds collects the ids of
 * disabled groups, and applyDefaultGroupToggles takes that set to decide which lists to clear.
 */
#include "client/rule_subscriptions/default_rule_group.h"

#include <nlohmann/json.hpp>

#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultPrefix = "default:";
constexpr const char* kNoDigest = "0000000000000000";

// Null and values that toStringOrNull cannot convert both give an empty text, so callers only need
// to test for empty.
std::string trimmedTextOf(const Json& value) {
  if (value.is_null()) return {};
  return trimmed(toStringOrNull(value).value_or(""));
}

// Only JSON numbers count: an entry_count sent as the text "12" gives 0.
std::int64_t truncatedOr0(const Json& value) {
  if (!value.is_number()) return 0;
  return toIntOrNull(value).value_or(0);
}

Json breakdownJson(const RuleActionBreakdown& b) {
  return Json{{"direct", b.direct}, {"proxy", b.proxy}, {"block", b.block}, {"unspecified", b.unspecified}};
}

RuleSubscription fromLean(const Json& map) {
  std::string groupId = trimmedTextOf(firstNonNull(map, {"group_id", "default_group_id"}));
  if (groupId.empty()) groupId = trimmedTextOf(valueAt(map, "id"));
  std::string category = toLowerAscii(trimmedTextOf(valueAt(map, "category")));
  if (category.empty()) category = "unknown";

  RuleSubscription r;
  // "airport_direct" becomes "default:airport_direct"; an id that already has the prefix does not
  // get it twice.
  r.id = groupId.starts_with(kDefaultPrefix) ? groupId : std::string(kDefaultPrefix) + groupId;
  r.name = trimmedTextOf(valueAt(map, "name"));
  r.entryCount = truncatedOr0(valueAt(map, "entry_count"));
  r.sizeBytes = truncatedOr0(valueAt(map, "size_bytes"));
  const Json& enabled = valueAt(map, "enabled");
  // A group counts as enabled unless the map holds the boolean false; a missing value or one of
  // another kind leaves it on.
  r.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
  std::string description = trimmedTextOf(valueAt(map, "description"));
  if (!description.empty()) r.description = std::move(description);
  r.category = category;
  r.defaultAction = defaultGroupActionForCategory(category);
  // The lean form has no breakdown, so all entries go to the one action: category "proxy" with 120
  // entries gives proxy 120 and 0 for the rest.
  r.actionBreakdown = ruleActionBreakdownForSingleAction(r.defaultAction, r.entryCount);
  r.sha256 = kNoDigest;
  r.format = RuleSubscriptionFormat::unknown;
  r.source = RuleSubscriptionSource::airportDefault;
  r.defaultGroupId = groupId;
  // These five flags are fixed for a lean group; values for them in the map are not read.
  r.editable = false;
  r.deletable = false;
  r.copyable = true;
  r.toggleable = true;
  r.quotaExempt = true;
  return r;
}

}  // namespace

RuleSubscriptionAction defaultGroupActionForCategory(const std::string& category) {
  const std::string word = toLowerAscii(trimmed(category));
  if (word == "proxy") return RuleSubscriptionAction::proxy;
  if (word == "block" || word == "reject") return RuleSubscriptionAction::reject;
  // An unrecognised category, including the "unknown" set by fromLean, means direct.
  return RuleSubscriptionAction::direct;
}

RuleActionBreakdown ruleActionBreakdownForSingleAction(RuleSubscriptionAction action, std::int64_t n) {
  switch (action) {
    case RuleSubscriptionAction::direct: return {n, 0, 0, 0};
    case RuleSubscriptionAction::proxy: return {0, n, 0, 0};
    // Reject leaves the switch and is counted in the third field, block, by the return below.
    case RuleSubscriptionAction::reject: break;
  }
  return {0, 0, n, 0};
}

RuleSubscription DefaultRuleGroup::fromJson(const Json& map) {
  const std::string groupId = trimmedTextOf(firstNonNull(map, {"default_group_id", "group_id", "id"}));
  bool full = false;
  // Presence alone decides, so one of these keys holding null still selects the full form. A map
  // that is not an object never counts as full, which lets the code below use it as an object.
  for (const char* key : {"source", "rlrb_url", "sha256", "default_action", "format", "action_breakdown"})
    full = full || (map.is_object() && map.contains(key));
  if (!full) return fromLean(map);

  Json copy = map;
  const auto fill = [&](const char* key, Json value) {
    // Null is treated like a missing key, and other values already sent are kept.
    if (!copy.contains(key) || copy[key].is_null()) copy[key] = std::move(value);
  };
  fill("source", "airport_default");
  // Without a group id the id stays empty rather than being a bare prefix. An id the map already
  // has is kept without adding the prefix.
  fill("id", groupId.empty() ? std::string() : std::string(kDefaultPrefix) + groupId);
  fill("default_group_id", groupId);
  fill("url", "");
  fill("name", groupId);
  fill("sha256", kNoDigest);
  fill("rlrb_url", "");
  fill("enabled", true);
  fill("deletable", false);
  fill("editable", false);
  fill("copyable", true);
  fill("toggleable", true);
  fill("quota_exempt", true);
  const std::string category = toLowerAscii(trimmedTextOf(valueAt(copy, "category")));
  if (!category.empty()) {
    // Unlike in fill, an explicit null counts as present here and is passed on.
    if (!map.contains("default_action"))
      copy["default_action"] = std::string(enumWire(defaultGroupActionForCategory(category)));
    // Must follow the default_action step, because it reads the action from `copy`: an action that
    // was sent decides the breakdown, and the category does so only when none was.
    if (!map.contains("action_breakdown")) {
      copy["action_breakdown"] = breakdownJson(ruleActionBreakdownForSingleAction(
          parseRuleSubscriptionAction(valueAt(copy, "default_action")), truncatedOr0(valueAt(copy, "entry_count"))));
    }
  }
  return RuleSubscription::fromJson(copy);
}

std::string defaultGroupIdOf(const RuleSubscription& record) {
  if (record.defaultGroupId) {
    std::string id = trimmed(*record.defaultGroupId);
    if (!id.empty()) return id;
  }
  // Used when defaultGroupId is absent or blank: "default:airport_block" gives "airport_block",
  // and an id without the prefix is returned whole.
  return record.id.starts_with(kDefaultPrefix) ? record.id.substr(kDefaultPrefix.size()) : record.id;
}

std::set<std::string> disabledDefaultGroupIds(const std::vector<RuleSubscription>& groups) {
  std::set<std::string> ids;
  for (const RuleSubscription& group : groups) {
    // There is no fallback to the record id as in defaultGroupIdOf, so a disabled subscription
    // without a defaultGroupId adds nothing to the set.
    if (group.enabled || !group.defaultGroupId) continue;
    std::string id = trimmed(*group.defaultGroupId);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

std::optional<RoutingRuleLists> applyDefaultGroupToggles(const std::optional<RoutingRuleLists>& lists,
                                                         const std::set<std::string>& disabled) {
  if (!lists || disabled.empty()) return lists;
  const bool directOff = disabled.contains("airport_direct");
  const bool blockOff = disabled.contains("airport_block");
  const bool proxyOff = disabled.contains("airport_proxy");
  // Ids other than these three have no list of their own here, so switching them off changes
  // nothing.
  if (!directOff && !blockOff && !proxyOff) return lists;
  RoutingRuleLists::Changes changes;
  // Domains and IPs of a group are cleared together. Lists not set in `changes` keep their content
  // in the copy, and the input is not modified.
  if (directOff) changes.directDomains = changes.directIps = RuleTextList();
  if (blockOff) changes.blockDomains = changes.blockIps = RuleTextList();
  if (proxyOff) changes.proxyDomains = changes.proxyIps = RuleTextList();
  return lists->copyWith(std::move(changes));
}

}  // namespace kq
