/*
 * Turns the panel's JSON, and the store's own saved copy of it, into subscription and preview
 * records, and writes subscriptions back as JSON. Small readers at the top do the field work: the
 * strict ones throw FormatException on a wrong type, while the lenient ones fall back to a default
 * or to none. The merge then combines a stored record with a fresh one, relying on how those
 * readers represent absence: an empty text, a zero or an unset optional. A queued create is turned
 * into a provisional record of the same type, so lists can show it beside records the panel sent.
 */
#include "client/rule_subscriptions/rule_subscription.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/rule_pending_ops.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void wrongType(std::string_view key, std::string_view want) {
  throw FormatException("rule subscription: \"" + std::string(key) + "\" is not " + std::string(want));
}

// A JSON null yields nullptr, so callers give an explicit null the same default as an absent key.
// The pointer refers to what valueAt returned and must not outlive the map.
const Json* present(const Json& map, std::string_view key) {
  const Json& value = valueAt(map, key);
  return value.is_null() ? nullptr : &value;
}

std::string trimmedField(const Json& map, std::string_view key) {
  const Json* value = present(map, key);
  if (!value) return {};
  if (!value->is_string()) wrongType(key, "a text");
  return trimmed(value->get_ref<const std::string&>());
}

// None means absent, which lets each caller choose between a default of 0 and keeping the field
// unset. A fraction is cut toward zero: 12.9 gives 12 and -12.9 gives -12.
std::optional<std::int64_t> truncatedNumber(const Json& map, std::string_view key) {
  const Json* value = present(map, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(
      value->get<std::uint64_t>(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (!value->is_number_float()) wrongType(key, "a number");
  const double d = value->get<double>();
  // The cast below is undefined for a double outside the 64-bit range, which ends near 9.223e18.
  // The bound sits just under that, and NaN and infinity are turned away with it.
  if (!std::isfinite(d) || std::abs(d) >= 9.2e18) wrongType(key, "a finite number");
  return static_cast<std::int64_t>(d);
}

// Strict, unlike readFlexibleBool: the text "true" throws here.
bool flag(const Json& map, std::string_view key, bool fallback) {
  const Json* value = present(map, key);
  if (!value) return fallback;
  if (!value->is_boolean()) wrongType(key, "a bool");
  return value->get<bool>();
}

// Any present value as text, trimmed; empty gives none.
std::optional<std::string> trimmedTextOrNull(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = trimmed(toStringOrNull(value).value_or(""));
  if (text.empty()) return std::nullopt;
  return text;
}

// The first key of the pair holding a bool, or a text "true"/"false".
std::optional<bool> readFlexibleBool(const Json& map, std::string_view first, std::string_view second) {
  // An unusable value under the first key does not end the search: "maybe" under the first and "
  // TRUE " under the second give true. Other types are passed over without an exception, so a bad
  // permission flag reads as unset and does not cost the whole record.
  for (std::string_view key : {first, second}) {
    const Json& value = valueAt(map, key);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
      const std::string word = toLowerAscii(trimmed(value.get_ref<const std::string&>()));
      if (word == "true") return true;
      if (word == "false") return false;
    }
  }
  return std::nullopt;
}

// Lenient where truncatedNumber throws: a text, a NaN or 1e19 counts as 0, and 2.7 counts as 2.
// One bad count therefore leaves the other three usable.
std::int64_t breakdownCount(const Json& map, std::string_view key) {
  const Json& value = valueAt(map, key);
  if (!value.is_number()) return 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && std::abs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return value.get<std::int64_t>();
}

// Presence decides, not the value: an incoming false or 0 still beats a stored true or 5. The
// stored value is used only when the incoming one is unset.
template <typename T>
std::optional<T> either(const std::optional<T>& incoming, const std::optional<T>& stored) {
  return incoming ? incoming : stored;
}

}  // namespace

RuleSubscriptionPreview RuleSubscriptionPreview::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatException("rule subscription preview is not a map");
  RuleSubscriptionPreview p;
  p.previewId = trimmedField(map, "preview_id");
  p.format = parseRuleSubscriptionFormat(firstNonNull(map, {"format", "source_format"}));
  p.totalEntries = truncatedNumber(map, "total_entries").value_or(0);
  const Json* breakdown = present(map, "action_breakdown");
  // A breakdown of the wrong type is refused here, whereas RuleSubscription::fromJson does not
  // check its type. An absent one leaves the four counts at zero.
  if (breakdown && !breakdown->is_object()) wrongType("action_breakdown", "a map");
  if (breakdown) {
    p.actionBreakdown = {breakdownCount(*breakdown, "direct"), breakdownCount(*breakdown, "proxy"),
                         breakdownCount(*breakdown, "block"), breakdownCount(*breakdown, "unspecified")};
  }
  p.sizeBytes = truncatedNumber(map, "size_bytes").value_or(0);
  p.truncated = flag(map, "truncated", false);
  // Blank or absent leaves the recommendation unset. Without this test the parser would answer
  // direct, and a missing recommendation would look like a real one. A value that is not a text
  // throws in trimmedField.
  if (!trimmedField(map, "recommended_default_action").empty()) {
    p.recommendedDefaultAction = parseRuleSubscriptionAction(valueAt(map, "recommended_default_action"));
  }
  return p;
}

RuleSubscriptionAction parseRuleSubscriptionAction(const Json& value) {
  if (!value.is_string()) return RuleSubscriptionAction::direct;
  const std::string word = toUpperAscii(trimmed(value.get_ref<const std::string&>()));
  // The alias is tested after trimming and upper-casing, so " block " also gives reject.
  if (word == "BLOCK") return RuleSubscriptionAction::reject;
  return enumFromWire<RuleSubscriptionAction>(word).value_or(RuleSubscriptionAction::direct);
}

RuleSubscriptionFormat parseRuleSubscriptionFormat(const Json& value) {
  if (!value.is_string()) return RuleSubscriptionFormat::unknown;
  return enumFromWire<RuleSubscriptionFormat>(toLowerAscii(trimmed(value.get_ref<const std::string&>())))
      .value_or(RuleSubscriptionFormat::unknown);
}

RuleSubscriptionSource parseRuleSubscriptionSource(const Json& value) {
  const std::string word = toLowerAscii(trimmed(toStringOrNull(value).value_or("")));
  // Blank and unrecognised must stay apart: blank gives upstream, while a word matching no alias
  // or wire name ends as unknown.
  if (word.empty() || word == "upstream") return RuleSubscriptionSource::upstream;
  if (word == "user_managed" || word == "user-managed") return RuleSubscriptionSource::userManaged;
  if (word == "airport_default" || word == "airport-default" || word == "default_group" || word == "default-group" ||
      word == "default")
    return RuleSubscriptionSource::airportDefault;
  return enumFromWire<RuleSubscriptionSource>(word).value_or(RuleSubscriptionSource::unknown);
}

std::optional<std::string> parseRuleSubscriptionLastError(const Json& value) {
  if (value.is_string()) {
    std::string text = trimmed(value.get_ref<const std::string&>());
    if (!text.empty()) return text;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const Json& message = valueAt(value, "message");
  if (message.is_string()) {
    std::string text = trimmed(message.get_ref<const std::string&>());
    // A blank message falls through to the code, so a map with message "  " and code 502 is
    // reported by its code.
    if (!text.empty()) return text;
  }
  const Json& code = valueAt(value, "code");
  if (!code.is_null()) return "error " + toStringOrNull(code).value_or("");
  return std::nullopt;
}

// An empty id is accepted here; the store drops such rows after decoding. A throw is not confined
// to its row when decodeList is the caller: the whole stored list fails to decode, and
// readFamilies discards that key.
RuleSubscription RuleSubscription::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatException("rule subscription is not a map");
  RuleSubscription r;
  r.id = trimmedField(map, "id");
  r.url = trimmedField(map, "url");
  r.name = trimmedField(map, "name");
  r.defaultAction = parseRuleSubscriptionAction(valueAt(map, "default_action"));
  r.enabled = flag(map, "enabled", true);
  r.entryCount = truncatedNumber(map, "entry_count").value_or(0);
  r.undeliverableEntries = truncatedNumber(map, "undeliverable_entries").value_or(0);
  r.sizeBytes = truncatedNumber(map, "size_bytes").value_or(0);
  // Lower-casing lets mergeServerCopy compare hashes as plain text, whatever case the sender used.
  r.sha256 = toLowerAscii(trimmedField(map, "sha256"));
  r.blobUrl = trimmedField(map, "rlrb_url");
  r.updatedAt = truncatedNumber(map, "updated_at").value_or(0);
  r.lastError = parseRuleSubscriptionLastError(valueAt(map, "last_error"));
  // Kept optional, unlike updatedAt, so an absent time stays distinct from 0 and the merge can
  // fall back to the stored one.
  r.nextRefreshAt = truncatedNumber(map, "next_refresh_at");
  r.truncated = flag(map, "truncated", false);
  r.priority = truncatedNumber(map, "priority").value_or(0);
  r.format = parseRuleSubscriptionFormat(firstNonNull(map, {"format", "source_format"}));
  const Json& breakdown = valueAt(map, "action_breakdown");
  r.actionBreakdown = {breakdownCount(breakdown, "direct"), breakdownCount(breakdown, "proxy"),
                       breakdownCount(breakdown, "block"), breakdownCount(breakdown, "unspecified")};
  r.source = parseRuleSubscriptionSource(valueAt(map, "source"));
  r.forkedAt = truncatedNumber(map, "forked_at");
  const Json& forkedFrom = valueAt(map, "forked_from_sha");
  // Another type is ignored here, whereas the sha256 field above would throw for it.
  if (forkedFrom.is_string()) {
    std::string sha = toLowerAscii(trimmed(forkedFrom.get_ref<const std::string&>()));
    if (!sha.empty()) r.forkedFromSha = std::move(sha);
  }
  r.defaultGroupId = trimmedTextOrNull(firstNonNull(map, {"default_group_id", "group_id"}));
  if (auto category = trimmedTextOrNull(valueAt(map, "category"))) r.category = toLowerAscii(*category);
  r.description = trimmedTextOrNull(valueAt(map, "description"));
  r.editable = readFlexibleBool(map, "editable", "can_edit");
  r.deletable = readFlexibleBool(map, "deletable", "can_delete");
  r.copyable = readFlexibleBool(map, "copyable", "can_copy");
  r.toggleable = readFlexibleBool(map, "toggleable", "can_toggle");
  r.quotaExempt = readFlexibleBool(map, "quota_exempt", "quotaExempt");
  return r;
}

// The local-only fields (blobFailureText, localEntryCount, localSizeBytes) are left out, so they
// do not survive a save and reload; readFamilies rebuilds the two local counts from the queued
// create. Keys keep their insertion order, and the store skips a write when the dumped text equals
// the stored text, so reordering these lines makes unchanged records be written again.
Json RuleSubscription::toJson() const {
  Json j;
  j["id"] = id;
  j["url"] = url;
  j["name"] = name;
  j["default_action"] = std::string(enumWire(defaultAction));
  j["enabled"] = enabled;
  j["entry_count"] = entryCount;
  j["undeliverable_entries"] = undeliverableEntries;
  j["size_bytes"] = sizeBytes;
  j["sha256"] = sha256;
  j["rlrb_url"] = blobUrl;
  j["updated_at"] = updatedAt;
  if (lastError) j["last_error"] = *lastError;
  if (nextRefreshAt) j["next_refresh_at"] = *nextRefreshAt;
  // Written only when true, since fromJson reads an absent key as false.
  if (truncated) j["truncated"] = true;
  j["priority"] = priority;
  j["format"] = std::string(enumWire(format));
  j["action_breakdown"] = Json{{"direct", actionBreakdown.direct},
                               {"proxy", actionBreakdown.proxy},
                               {"block", actionBreakdown.block},
                               {"unspecified", actionBreakdown.unspecified}};
  j["source"] = std::string(enumWire(source));
  if (forkedAt) j["forked_at"] = *forkedAt;
  if (forkedFromSha) j["forked_from_sha"] = *forkedFromSha;
  if (defaultGroupId) j["default_group_id"] = *defaultGroupId;
  if (category) j["category"] = *category;
  if (description) j["description"] = *description;
  if (editable) j["editable"] = *editable;
  if (deletable) j["deletable"] = *deletable;
  if (copyable) j["copyable"] = *copyable;
  if (toggleable) j["toggleable"] = *toggleable;
  if (quotaExempt) j["quota_exempt"] = *quotaExempt;
  return j;
}

// An unset optional means "leave as it is", so a change can set editable to false but cannot
// return it to unset. Only blobFailureText can be cleared, through its own flag. The original
// record is untouched.
RuleSubscription RuleSubscription::copyWith(Changes changes) const {
  RuleSubscription next = *this;
  if (changes.id) next.id = std::move(*changes.id);
  if (changes.enabled) next.enabled = *changes.enabled;
  if (changes.clearBlobFailureText) {
    next.blobFailureText.reset();
  } else if (changes.blobFailureText) {
    next.blobFailureText = std::move(changes.blobFailureText);
  }
  if (changes.priority) next.priority = *changes.priority;
  if (changes.source) next.source = *changes.source;
  if (changes.editable) next.editable = changes.editable;
  if (changes.deletable) next.deletable = changes.deletable;
  if (changes.localEntryCount) next.localEntryCount = changes.localEntryCount;
  if (changes.localSizeBytes) next.localSizeBytes = changes.localSizeBytes;
  return next;
}

RuleSubscription RuleSubscription::mergeServerCopy(const RuleSubscription& stored, const RuleSubscription& incoming,
                                                   Overrides overrides, RuleSubscriptionSource source,
                                                   const std::string& id) {
  const bool carriesBlob = !incoming.sha256.empty() || !incoming.blobUrl.empty();
  // A partial answer, say one with only an id and a name, parses to zero counts that mean "not
  // sent". With 120 entries stored and no hash, blob address or positive count incoming, 120 is
  // kept. With a hash present, an incoming 0 is taken as a truly empty list.
  const bool carriesCounts =
      carriesBlob || incoming.entryCount > 0 || incoming.sizeBytes > 0 || incoming.actionBreakdown.total() > 0;
  // Entry count, size, truncation and breakdown come from one copy together, so they are not mixed
  // from two versions of the list.
  const RuleSubscription& counts = carriesCounts ? incoming : stored;

  RuleSubscription m;
  m.id = !incoming.id.empty() ? incoming.id : !id.empty() ? id : stored.id;
  m.url = !incoming.url.empty() ? incoming.url : stored.url;
  m.name = !incoming.name.empty() ? incoming.name : stored.name;
  // Without an override the incoming value wins, even if the panel left the key out and fromJson
  // filled in direct, true or 0. The stored value is not consulted, so a caller wanting to keep it
  // must pass it as an override.
  m.defaultAction = overrides.defaultAction.value_or(incoming.defaultAction);
  m.enabled = overrides.enabled.value_or(incoming.enabled);
  m.priority = overrides.priority.value_or(incoming.priority);
  // The caller's source is final; the one in either copy is ignored.
  m.source = source;
  m.entryCount = counts.entryCount;
  m.sizeBytes = counts.sizeBytes;
  m.truncated = counts.truncated;
  m.actionBreakdown = counts.actionBreakdown;
  m.undeliverableEntries = 0;
  m.sha256 = incoming.sha256.empty() ? stored.sha256 : incoming.sha256;
  m.blobUrl = !incoming.blobUrl.empty() ? incoming.blobUrl : stored.blobUrl;
  // Zero stands for "not sent", so it must not replace a stored time.
  m.updatedAt = incoming.updatedAt >= 1 ? incoming.updatedAt : stored.updatedAt;
  // A failure text belongs to one blob. It is carried over while the hash is unchanged or not
  // sent, and dropped once a different hash arrives.
  if (incoming.sha256.empty() || incoming.sha256 == stored.sha256) m.blobFailureText = stored.blobFailureText;
  m.format = incoming.format == RuleSubscriptionFormat::unknown ? stored.format : incoming.format;
  // From here an unset incoming field cannot clear a stored one, lastError included.
  m.lastError = either(incoming.lastError, stored.lastError);
  m.nextRefreshAt = either(incoming.nextRefreshAt, stored.nextRefreshAt);
  m.forkedAt = either(incoming.forkedAt, stored.forkedAt);
  m.forkedFromSha = either(incoming.forkedFromSha, stored.forkedFromSha);
  m.defaultGroupId = either(incoming.defaultGroupId, stored.defaultGroupId);
  m.category = either(incoming.category, stored.category);
  m.description = either(incoming.description, stored.description);
  m.editable = either(incoming.editable, stored.editable);
  m.deletable = either(incoming.deletable, stored.deletable);
  m.copyable = either(incoming.copyable, stored.copyable);
  m.toggleable = either(incoming.toggleable, stored.toggleable);
  m.quotaExempt = either(incoming.quotaExempt, stored.quotaExempt);
  // These counts are not part of the JSON, so a copy read from the panel cannot supply them.
  m.localEntryCount = stored.localEntryCount;
  m.localSizeBytes = stored.localSizeBytes;
  return m;
}

// Both entry lists are serialised in full, so the cost grows with the import; the restore does
// this on a worker when creates are queued.
RuleSubscription RuleSubscription::fromCreateOp(const RuleSubscriptionCreateOp& op) {
  const std::string uploaded = ruleEntriesJson(op.entries).dump();
  const std::string local = ruleEntriesJson(op.localEntries).dump();
  RuleSubscription r;
  // The local id ties this draft to its queued operation: findPendingCreate and the restore both
  // match on it.
  r.id = op.localId;
  r.name = op.name;
  r.defaultAction = op.defaultAction;
  r.enabled = true;
  r.entryCount = static_cast<std::int64_t>(op.entries.size());
  r.sizeBytes = static_cast<std::int64_t>(uploaded.size());
  // Size and hash are taken from the same serialised text, so they describe the same bytes.
  r.sha256 = sha256Hex(uploaded);
  // createdAt counts in units a thousand times finer than updatedAt: 5999 becomes 5.
  r.updatedAt = op.createdAt / 1000;
  r.format = RuleSubscriptionFormat::domainList;
  for (const RuleEntry& entry : op.entries) {
    // The unspecified count stays 0, because each of the three actions handled here has its own
    // counter.
    switch (entry.action()) {
      case RuleEntryAction::direct: ++r.actionBreakdown.direct; break;
      case RuleEntryAction::proxy: ++r.actionBreakdown.proxy; break;
      case RuleEntryAction::block: ++r.actionBreakdown.block; break;
    }
  }
  r.source = RuleSubscriptionSource::userManaged;
  // The draft can be deleted but not edited, copied or toggled.
  r.editable = false;
  r.deletable = true;
  r.copyable = false;
  r.toggleable = false;
  // Counted from localEntries, not from the uploaded entries, so these can differ from entryCount
  // and sizeBytes above.
  r.localEntryCount = static_cast<std::int64_t>(op.localEntries.size());
  r.localSizeBytes = static_cast<std::int64_t>(local.size());
  return r;
}

}  // namespace kq
