/*
 * Builds rule entries from two JSON forms and writes them back. The panel form carries the action
 * as its wire word and drops deliverable; the worker form carries the action as its position in
 * the enum and keeps deliverable. Both readers throw FormatException on an action they cannot map.
 */
#include "client/rule_subscriptions/rule_entry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/routing_inputs.h"

namespace kq {

RuleEntryAction parseRuleEntryAction(const nlohmann::ordered_json& value) {
  const std::optional<std::string> text = toStringOrNull(value);
  const std::string word = toLowerAscii(trimmed(text.value_or("")));
  if (word == "reject") return RuleEntryAction::block;
  // An absent value was turned into an empty word above; this keeps it from being looked up, and
  // the message then says null.
  if (text) {
    if (const auto action = enumFromWire<RuleEntryAction>(word)) return *action;
  }
  throw FormatException("Unknown rule entry action: " + text.value_or("null"));
}

RuleEntry::RuleEntry(std::string host, RuleEntryAction action, bool deliverable)
    : host_(std::move(host)), action_(action), deliverable_(deliverable) {
  // "Example.COM" gets the key "example.com", while "example.com" leaves key_ empty and key()
  // returns the host. Only ASCII capitals count.
  if (std::any_of(host_.begin(), host_.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) key_ = toLowerAscii(host_);
}

RuleEntry RuleEntry::fromJson(const nlohmann::ordered_json& map) {
  const auto& host = valueAt(map, "host");
  std::string text = host.is_string() ? trimmed(host.get_ref<const std::string&>()) : toStringOrNull(host).value_or("");
  const auto& deliverable = valueAt(map, "deliverable");
  return RuleEntry(std::move(text), parseRuleEntryAction(valueAt(map, "action")),
                   deliverable.is_boolean() ? deliverable.get<bool>() : true);
}

nlohmann::ordered_json RuleEntry::toJson() const {
  return nlohmann::ordered_json{{"host", host_}, {"action", std::string(enumWire(action_))}};
}

nlohmann::ordered_json ruleEntriesJson(const std::vector<RuleEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RuleEntry& entry : entries) list.push_back(entry.toJson());
  return list;
}

nlohmann::ordered_json RuleEntry::toWorkerMap() const {
  // The position must mean the same to the reader, so both ends need the same enumerator order.
  return nlohmann::ordered_json{
      {"host", host_}, {"action", static_cast<int>(enumPosition(action_))}, {"deliverable", deliverable_}};
}

RuleEntry RuleEntry::fromWorkerMap(const nlohmann::ordered_json& value) {
  const auto& map = decodeWorkerMap(value);
  const auto& host = valueAt(map, "host");
  const auto& action = valueAt(map, "action");
  if (!host.is_string() || !action.is_number_integer()) throw FormatException("Invalid rule entry worker payload");
  const std::int64_t index = action.get<std::int64_t>();
  // Checked while still signed: -1 cast to size_t would become a huge index.
  if (index < 0 || index >= static_cast<std::int64_t>(enumCount<RuleEntryAction>()))
    throw FormatException("Unknown rule entry action");
  const auto& deliverable = valueAt(map, "deliverable");
  return RuleEntry(host.get<std::string>(), enumValues<RuleEntryAction>()[static_cast<std::size_t>(index)],
                   deliverable.is_boolean() && deliverable.get<bool>());
}

}  // namespace kq
