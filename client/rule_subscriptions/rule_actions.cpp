/*
 * Turns calls on the panel's rule actions into JSON parameter maps and the answers back into
 * records. Each RuleActions method fills a map, sends it through ruleAction under a fixed action
 * name, and then reads the answer as a subscription, reads it as a whole metadata response, drops
 * it, or hands the raw map to its caller. Optional arguments that are not given are left out of
 * the map, not sent as null. The methods share only the stored query, so nothing here depends on
 * the order of calls.
 */
#include "client/rule_subscriptions/rule_actions.h"

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/panel_error_code.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The rule blob format versions this client decodes.
Json acceptedBlobVersions() { return Json::array({1, 2}); }

// Only a JSON number counts: a missing key, a null or a text such as "12" gives the fallback, as
// does a number that toIntOrNull refuses.
std::int64_t numberOr(const Json& value, std::int64_t fallback) {
  if (!value.is_number()) return fallback;
  return toIntOrNull(value).value_or(fallback);
}

// Keeps "not told" apart from zero, which numberOr with a fallback of 0 cannot do.
std::optional<std::int64_t> numberOrNone(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return toIntOrNull(value);
}

// The record under "subscription" when that is a map, else the whole answer.
RuleSubscription subscriptionOf(const Json& data) {
  const Json& inner = valueAt(data, "subscription");
  return RuleSubscription::fromJson(inner.is_object() ? inner : data);
}

}  // namespace

// A list that is missing or no array reads as empty, but one row that throws fails the whole
// answer, so a caller never gets part of a list.
RuleMetadataResponse RuleMetadataResponse::fromJson(const Json& data) {
  RuleMetadataResponse r;
  const Json& subs = valueAt(data, "subscriptions");
  if (subs.is_array()) {
    for (const Json& item : subs) {
      r.subscriptions.push_back(RuleSubscription::fromJson(item));
      // The id is read from the raw row and trimmed. A blank id gets no flag, so a lookup must
      // allow for a missing key; when an id repeats, both records stay and the last flag wins.
      const std::string id = trimmed(toStringOrNull(valueAt(item, "id")).value_or(""));
      if (!id.empty()) r.wasUpdated[id] = isFlagSet(item, "was_updated");
    }
  }
  const Json& groups = valueAt(data, "default_groups");
  if (groups.is_array()) {
    for (const Json& item : groups) r.defaultGroups.push_back(DefaultRuleGroup::fromJson(item));
  }
  // The fallbacks equal the struct's own initial values, so an empty answer gives the same totals
  // and quotas as a default-made response.
  r.totalEntryCount = numberOr(valueAt(data, "total_entry_count"), 0);
  r.entryQuota = numberOr(valueAt(data, "quota_entry_count"), 500000);
  r.subscriptionQuota = numberOr(valueAt(data, "quota_subscriptions"), 5);
  r.enabledEntryCount = numberOrNone(valueAt(data, "enabled_entry_count"));
  r.enabledSubscriptions = numberOrNone(valueAt(data, "enabled_subscriptions"));
  return r;
}

namespace AuthApi {

// The action and parameters are taken by value and live in the coroutine's frame, but the query is
// only referenced, so its owner must outlive the call. The await stays inside the try because a
// failed query throws there; returning the task unawaited would let the failure pass the handler.
QCoro::Task<Json> ruleAction(const RuleQuery& query, std::string action, Json params) {
  std::optional<RuleSubscriptionException> refused;
  try {
    co_return co_await query(std::move(action), std::move(params));
  } catch (const std::exception& e) {
    const std::optional<int> code = panelErrorCode(e);
    // Both ends belong to the range: 4201 and 4299 are converted, while 4200, 4300 or a failure
    // without a code is rethrown with its own type.
    if (!code || *code < 4201 || *code > 4299) throw;
    std::optional<std::string> details;
    // Only a panel exception carries a reason. A code found in the text, such as "(4205)", still
    // converts, with no details.
    if (const auto* panel = dynamic_cast<const EncryptedHttpException*>(&e)) details = panel->reason();
    refused.emplace(*code, e.what(), std::move(details));
  }
  // Reached only with a refusal stored: a success has already returned and other failures were
  // rethrown above.
  throw *refused;
}

QCoro::Task<RuleMetadataResponse> RuleActions::listRuleSubscriptions() {
  Json params{{"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return RuleMetadataResponse::fromJson(co_await ruleAction(query_, "user.list_rule_subscriptions", std::move(params)));
}

// An absent argument leaves its key out, so a change of priority alone does not mention the
// switch. Tests are on presence, not on value: false and 0 are sent.
QCoro::Task<RuleSubscription> RuleActions::updateRuleSubscription(std::string id, std::optional<bool> enabled,
                                                                  std::optional<std::int64_t> priority) {
  Json params{{"id", std::move(id)}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  if (enabled) params["enabled"] = *enabled;
  if (priority) params["priority"] = *priority;
  co_return RuleSubscription::fromJson(co_await ruleAction(query_, "user.update_rule_subscription", std::move(params)));
}

// The answer is dropped but still awaited, so that a refusal reaches the caller as an exception.
QCoro::Task<void> RuleActions::setDefaultRuleGroupEnabled(bool enabled, std::string groupId) {
  Json params{{"group_id", std::move(groupId)}, {"enabled", enabled}};
  co_await ruleAction(query_, "user.set_default_rule_group_enabled", std::move(params));
}

QCoro::Task<Json> RuleActions::previewRuleSubscription(std::string url) {
  Json params{{"url", std::move(url)}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return co_await ruleAction(query_, "user.preview_rule_subscription", std::move(params));
}

// An empty previewId means no preview and its key is left out.
QCoro::Task<RuleSubscription> RuleActions::addRuleSubscription(RuleSubscriptionAction defaultAction, std::string name,
                                                               std::string previewId, std::string url) {
  Json params{{"url", std::move(url)},
              {"default_action", std::string(enumWire(defaultAction))},
              {"name", std::move(name)},
              {"accept_rlrb_versions", acceptedBlobVersions()}};
  if (!previewId.empty()) params["preview_id"] = std::move(previewId);
  co_return RuleSubscription::fromJson(co_await ruleAction(query_, "user.add_rule_subscription", std::move(params)));
}

QCoro::Task<void> RuleActions::removeRuleSubscription(std::string id) {
  Json params{{"id", std::move(id)}};
  co_await ruleAction(query_, "user.remove_rule_subscription", std::move(params));
}

// An empty list is still sent, as an empty array under "ids".
QCoro::Task<RuleMetadataResponse> RuleActions::refreshRuleSubscriptions(std::vector<std::string> ids) {
  Json params{{"ids", Json(std::move(ids))}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return RuleMetadataResponse::fromJson(co_await ruleAction(query_, "user.refresh_rule_subscriptions", std::move(params)));
}

QCoro::Task<RuleSubscription> RuleActions::forkRuleSubscription(std::string id) {
  Json params{{"id", std::move(id)}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return RuleSubscription::fromJson(co_await ruleAction(query_, "user.fork_rule_subscription", std::move(params)));
}

QCoro::Task<RuleSubscription> RuleActions::forkDefaultRuleGroup(std::string groupId) {
  Json params{{"group_id", std::move(groupId)}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return RuleSubscription::fromJson(co_await ruleAction(query_, "user.fork_default_rule_group", std::move(params)));
}

// The operation id goes out exactly as given, unlike in updateRuleEntries, which trims it. The
// answer may hold the record under "subscription" or be the record itself.
QCoro::Task<RuleSubscription> RuleActions::createRuleSubscriptionFromEntries(std::string operationId, std::string name,
                                                                             RuleSubscriptionAction defaultAction,
                                                                             std::vector<RuleEntry> entries) {
  Json params{{"operation_id", std::move(operationId)},
              {"name", std::move(name)},
              {"default_action", std::string(enumWire(defaultAction))},
              {"entries", ruleEntriesJson(entries)},
              {"accept_rlrb_versions", acceptedBlobVersions()}};
  co_return subscriptionOf(co_await ruleAction(query_, "user.create_rule_subscription_from_entries", std::move(params)));
}

QCoro::Task<RuleSubscription> RuleActions::updateRuleEntries(std::string id, std::string operationId,
                                                             std::vector<RuleEntry> add, std::vector<std::string> remove,
                                                             std::vector<RuleEntry> update) {
  Json params{{"id", std::move(id)}, {"accept_rlrb_versions", acceptedBlobVersions()}};
  // An id of spaces only counts as none, and its key is left out.
  const std::string op = trimmed(operationId);
  if (!op.empty()) params["operation_id"] = op;
  // Each empty list is left out, so a call with all three empty sends just the id, the accepted
  // versions and any operation id.
  if (!add.empty()) params["add"] = ruleEntriesJson(add);
  if (!remove.empty()) params["remove"] = Json(std::move(remove));
  if (!update.empty()) params["update"] = ruleEntriesJson(update);
  co_return subscriptionOf(co_await ruleAction(query_, "user.update_rule_entries", std::move(params)));
}

Json RuleActions::previewRuleEntriesParams(const std::vector<std::string>& hosts) {
  // Starting from an explicit object keeps the shape fixed: no hosts gives an "entries" key with
  // an empty array.
  Json params = Json::object();
  params["entries"] = Json(hosts);
  return params;
}

QCoro::Task<Json> RuleActions::previewRuleEntries(Json params) {
  co_return co_await ruleAction(query_, "user.preview_rule_entries", std::move(params));
}

QCoro::Task<Json> RuleActions::listRuleEntries(std::string id, std::optional<std::string> cursor,
                                               std::optional<int> limit, std::optional<RuleEntryAction> action) {
  Json params{{"id", std::move(id)}};
  // An empty cursor counts as no cursor, so it asks for the same page as none at all. The limit is
  // passed on unchecked.
  if (cursor && !cursor->empty()) params["cursor"] = *cursor;
  if (limit) params["limit"] = *limit;
  if (action) params["action"] = std::string(enumWire(*action));
  co_return co_await ruleAction(query_, "user.list_rule_entries", std::move(params));
}

}  // namespace AuthApi
}  // namespace kq
