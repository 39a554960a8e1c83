#include "client/rule_subscriptions/rule_entry.h"

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

RuleEntryAction parseRuleEntryAction(const nlohmann::ordered_json& value) {
  const std::optional<std::string> text = toStringOrNull(value);
  const std::string word = toLowerAscii(trimmed(text.value_or("")));
  if (word == "reject") return RuleEntryAction::block;
  if (text) {
    if (const auto action = enumFromWire<RuleEntryAction>(word)) return *action;
  }
  throw FormatException("Unknown rule entry action: " + text.value_or("null"));
}

RuleEntry::RuleEntry(std::string host, RuleEntryAction action, bool deliverable)
    : host_(std::move(host)), action_(action), deliverable_(deliverable), key_(toLowerAscii(host_)) {}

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

}  // namespace kq
