/*
 * Reads queued rule operations from JSON and writes them back. Both `fromJson` methods trim their
 * ids and throw FormatException for a text or time of the wrong type, but accept missing ones as
 * empty or zero. Whether a create has enough to be sent is a separate question, answered by
 * `isReplayable` after reading.
 */
#include "client/rule_subscriptions/rule_pending_ops.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Missing and null both read as empty text; a number is refused rather than converted.
std::string trimmedText(const Json& map, std::string_view key) {
  const Json& value = valueAt(map, key);
  if (value.is_null()) return {};
  if (!value.is_string()) throw FormatException("rule operation: \"" + std::string(key) + "\" is not a text");
  return trimmed(value.get_ref<const std::string&>());
}

std::int64_t readCreatedAt(const Json& map) {
  const Json& value = valueAt(map, "created_at");
  if (value.is_null()) return 0;
  if (!value.is_number()) throw FormatException("rule operation: \"created_at\" is not a number");
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the int64 range is undefined behaviour, so the bound sits just
    // under 2^63, about 9.223e18. NaN and infinities fail the first test. A fraction is cut toward
    // zero by the cast.
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) throw FormatException("rule operation: \"created_at\" is out of range");
    return static_cast<std::int64_t>(d);
  }
  return value.get<std::int64_t>();
}

// A value that is not a list, null included, gives no entries, while one item that is not a map
// fails the whole read.
std::vector<RuleEntry> readEntries(const Json& value) {
  std::vector<RuleEntry> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_object()) throw FormatException("rule operation: an entry is not a map");
    out.push_back(RuleEntry::fromJson(item));
  }
  return out;
}

}  // namespace

RuleSubscriptionCreateOp RuleSubscriptionCreateOp::fromJson(const Json& map) {
  RuleSubscriptionCreateOp op;
  op.operationId = trimmedText(map, "operation_id");
  op.localId = trimmedText(map, "local_id");
  op.name = trimmedText(map, "name");
  op.defaultAction = parseRuleSubscriptionAction(valueAt(map, "default_action"));
  op.entries = readEntries(valueAt(map, "entries"));
  op.localEntries = readEntries(valueAt(map, "local_entries"));
  // An absent or empty local list stands for the same entries as the upload, so after reading
  // `localEntries` is empty only when `entries` is too.
  if (op.localEntries.empty()) op.localEntries = op.entries;
  op.createdAt = readCreatedAt(map);
  // A blank id leaves the optional unset, so it cannot pass for a record the panel answered with.
  if (std::string uploaded = trimmedText(map, "uploaded_id"); !uploaded.empty()) op.uploadedId = std::move(uploaded);
  if (std::string listed = trimmedText(map, "listed_id"); !listed.empty()) op.listedId = std::move(listed);
  return op;
}

Json RuleSubscriptionCreateOp::toJson() const {
  Json out{{"operation_id", operationId},
           {"local_id", localId},
           {"name", name},
           {"default_action", std::string(enumWire(defaultAction))},
           {"entries", ruleEntriesJson(entries)},
           {"local_entries", ruleEntriesJson(localEntries)},
           {"created_at", createdAt}};
  // The two optional ids are written only when set, which lets an operation read back equal to the
  // one written.
  if (uploadedId) out["uploaded_id"] = *uploadedId;
  if (listedId) out["listed_id"] = *listedId;
  return out;
}

bool RuleSubscriptionCreateOp::isReplayable() const {
  // The prefix marks a draft of an imported file: "local-file-1" passes and "sub-1" does not.
  // `localEntries` plays no part.
  return !operationId.empty() && localId.starts_with("local-file-") && !name.empty() && !entries.empty();
}

// Stricter on `remove` than on `add` and `update`: a value there that is neither a list nor null
// throws, where the entry lists would read as empty.
RuleSubscriptionMutationOp RuleSubscriptionMutationOp::fromJson(const Json& map) {
  RuleSubscriptionMutationOp op;
  op.operationId = trimmedText(map, "operation_id");
  op.subscriptionId = trimmedText(map, "subscription_id");
  op.add = readEntries(valueAt(map, "add"));
  const Json& remove = valueAt(map, "remove");
  if (remove.is_array()) {
    std::vector<std::string> hosts;
    for (const Json& item : remove) {
      // Items are turned into text before trimming, so 5 is kept as "5", while null and blank
      // items are dropped.
      std::string text = trimmed(toStringOrNull(item).value_or(""));
      if (!text.empty()) hosts.push_back(std::move(text));
    }
    op.remove = std::move(hosts);
  } else if (!remove.is_null()) {
    throw FormatException("rule operation: \"remove\" is not a list");
  }
  op.update = readEntries(valueAt(map, "update"));
  op.createdAt = readCreatedAt(map);
  return op;
}

Json RuleSubscriptionMutationOp::toJson() const {
  return Json{{"operation_id", operationId}, {"subscription_id", subscriptionId}, {"add", ruleEntriesJson(add)},
              {"remove", remove.items()},           {"update", ruleEntriesJson(update)},      {"created_at", createdAt}};
}

}  // namespace kq
