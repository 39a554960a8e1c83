/*
 * Turns the text of pending closed flows into bounded upload batches, restores and checks stored
 * batches, and decides from the panel's reply whether a batch is settled. buildBatch takes flows
 * in document order, identifies each by flow id and revision, rebuilds it through
 * sanitizeCloseSummary and stops at the event or byte limit. FlowBatch::toJson gives the stored
 * form, which validateFlowBatch checks and fromJson reads back; uploadBody gives the narrower form
 * that is sent. fromJson indexes the stored fields without checking them, so the stored value
 * needs validateFlowBatch first. The functions share no mutable state.
 */
#include "client/telemetry/flow_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/json_document.h"
#include "client/foundation/values/value_readers.h"
#include "client/telemetry/pending_flows_document.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kTextCodePoints = 512;
constexpr std::size_t kTimelineCap = 32;
constexpr std::size_t kAttemptsCap = 16;

// The summary fields that survive sanitising; any other member is dropped. The order matters too:
// it is the member order of the rebuilt object, and fromJson compares serialised texts, so
// reordering this list makes stored batches count as changed and get new payload ids.
constexpr std::array<std::string_view, 25> kSummaryKeys{
    "flow_id", "record_revision", "trace_id", "connection_session_id", "peer_flow_correlation_id",
    "peer_flow_correlation_protocol", "peer_flow_correlation_attempts", "peer_flow_correlation_attempts_dropped",
    "transport_stream_id", "timeline", "timeline_events_dropped", "egress_generation_id",
    "ordered_endpoint_fingerprint", "switch_operation_id", "duration_ms", "connect_ms", "first_byte_down_ms",
    "bytes_up", "bytes_down", "close_unix_ms", "close_reason", "route_reason", "close_reason_raw", "outbound_tag",
    "user"};

bool isHex(char c, bool lowerOnly) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
}

// Flow ids must already be lower case, while correlation ids are accepted in either case because
// their caller lowers them afterwards.
bool isHex32(std::string_view s, bool lowerOnly) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [&](char c) { return isHex(c, lowerOnly); });
}

// Touches only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An integer, or a finite whole real, within [lo, hi].
std::optional<std::uint64_t> wholeIn(const json& v, std::uint64_t lo, std::uint64_t hi) {
  // The unsigned test has to come first: nlohmann's is_number_integer is true for unsigned values
  // as well, and reading one above INT64_MAX as signed would turn it negative.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n >= lo && n <= hi) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) >= lo && static_cast<std::uint64_t>(n) <= hi)
      return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  // A whole real counts as an integer, so 5.0 gives 5, while 5.5 gives nothing rather than being
  // rounded.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// A count read leniently: negative, non-finite or not a number gives 0; capped.
std::uint64_t lenientCount(const json& v) {
  if (v.is_number_unsigned()) return std::min(v.get<std::uint64_t>(), kFlowMaxSafeInteger);
  if (v.is_number_integer()) return static_cast<std::uint64_t>(std::clamp<std::int64_t>(v.get<std::int64_t>(), 0, kFlowMaxSafeInteger));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    // The cap is compared before the cast because converting a real that does not fit the integer
    // type is undefined. Unlike wholeIn, a fraction is cut off here: 2.9 counts as 2.
    return d >= static_cast<double>(kFlowMaxSafeInteger) ? kFlowMaxSafeInteger : static_cast<std::uint64_t>(d);
  }
  return 0;
}

// The members of `o` named in `keys` (null pointers for the absent ones), found in one pass over
// `o`: a summary's fields are read without looking each one up under a key text made anew.
template <std::size_t N>
std::array<const json*, N> fieldsOf(const json& o, const std::array<std::string_view, N>& keys) {
  // The pointers lead into `o`, so they hold only while it lives unchanged. A value that is not an
  // object gives all nulls, which callers handle like missing fields.
  std::array<const json*, N> found{};
  if (!o.is_object()) return found;
  for (const auto& [key, value] : o.get_ref<const json::object_t&>())
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) {
        found[i] = &value;
        break;
      }
  return found;
}

// A JSON null counts as an absent field, so an optional member set to null is left out instead of
// spoiling its entry.
bool present(const json* v) { return v && !v->is_null(); }

// Appends a member the map is known not to hold yet.
void put(json::object_t& o, std::string_view key, json value) { o.emplace_back(key, std::move(value)); }

// Matches without regard to ASCII case and returns the lower-case spelling, so "QUIC" is written
// as "quic"; a value outside the list gives nothing.
std::optional<std::string> lowerTextIn(const json& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return std::nullopt;
  auto s = asciiLower(v.get<std::string>());
  for (const char* a : allowed)
    if (s == a) return s;
  return std::nullopt;
}

// Rebuilds one timeline entry, or refuses it whole. A required field that is missing or out of
// range refuses it, and so does an optional field that is present but invalid. For example,
// sequence 3.0, elapsed_ms 12, kind "dns_started" and a null attempt become sequence 3, elapsed_ms
// 12 and the kind, with no attempt. The kind is matched case-sensitively.
std::optional<json> timelineEntry(const json& e) {
  static constexpr std::array<std::string_view, 20> kKinds{
      "started", "admission_accepted", "admission_rejected", "route_selected", "route_failed",
      "egress_generation_selected", "dialer_created", "dns_started", "dns_succeeded", "dns_failed",
      "transport_attempt_started", "transport_attempt_failed", "transport_opened", "stream_opened", "stream_closed",
      "retry_scheduled", "peer_correlated", "first_byte_down", "error_observed", "closed"};
  static constexpr std::array<std::string_view, 5> kFields{"sequence", "elapsed_ms", "kind", "attempt",
                                                           "transport_stream_id"};
  // The names bind by position, so their order must follow kFields.
  const auto [sequenceValue, elapsedValue, kind, attemptValue, streamValue] = fieldsOf(e, kFields);
  if (!present(sequenceValue) || !present(elapsedValue) || !present(kind)) return std::nullopt;
  auto sequence = wholeIn(*sequenceValue, 0, 65535);
  auto elapsed = wholeIn(*elapsedValue, 0, kFlowMaxSafeInteger);
  if (!sequence || !elapsed || !kind->is_string() ||
      std::find(kKinds.begin(), kKinds.end(), kind->get_ref<const std::string&>()) == kKinds.end())
    return std::nullopt;
  json out = json::object();
  // Writing to the underlying object skips the lookup of each key. Since put does not check for
  // duplicates, a key may be written once only.
  auto& o = out.get_ref<json::object_t&>();
  o.reserve(kFields.size());
  put(o, "sequence", *sequence);
  put(o, "elapsed_ms", *elapsed);
  put(o, "kind", *kind);
  if (present(attemptValue)) {
    auto attempt = wholeIn(*attemptValue, 0, 65535);
    if (!attempt) return std::nullopt;
    put(o, "attempt", *attempt);
  }
  if (present(streamValue)) {
    auto stream = wholeIn(*streamValue, 0, kFlowMaxSafeInteger);
    if (!stream) return std::nullopt;
    put(o, "transport_stream_id", *stream);
  }
  return out;
}

// Rebuilds one correlation attempt under the same all-or-nothing rule as timelineEntry. The
// sequence starts at 1 here, not 0, and id, protocol, transport kind and outcome are written in
// lower case.
std::optional<json> correlationAttempt(const json& a) {
  static constexpr std::array<std::string_view, 7> kFields{
      "sequence", "peer_flow_correlation_id", "protocol", "opened", "transport_stream_id", "transport_kind", "outcome"};
  const auto [sequenceValue, id, protocolValue, openedValue, streamValue, kindValue, outcomeValue] = fieldsOf(a, kFields);
  if (!present(sequenceValue) || !present(id) || !present(protocolValue) || !present(openedValue) ||
      !openedValue->is_boolean())
    return std::nullopt;
  auto sequence = wholeIn(*sequenceValue, 1, 65535);
  auto protocol = lowerTextIn(*protocolValue, {"brisel", "tovaque"});
  if (!sequence || !id->is_string() || !isHex32(id->get_ref<const std::string&>(), false) || !protocol)
    return std::nullopt;
  const bool opened = openedValue->get<bool>();
  json out = json::object();
  auto& o = out.get_ref<json::object_t&>();
  o.reserve(kFields.size());
  put(o, "sequence", *sequence);
  put(o, "peer_flow_correlation_id", asciiLower(id->get<std::string>()));
  put(o, "protocol", *protocol);
  if (present(streamValue)) {
    auto stream = wholeIn(*streamValue, 0, kFlowMaxSafeInteger);
    if (!stream) return std::nullopt;
    put(o, "transport_stream_id", *stream);
  }
  if (present(kindValue)) {
    auto kind = lowerTextIn(*kindValue, {"tcp", "quic"});
    if (!kind) return std::nullopt;
    put(o, "transport_kind", *kind);
  }
  if (present(outcomeValue)) {
    auto outcome = lowerTextIn(*outcomeValue, {"pending", "opened", "failed", "cancelled", "timed_out"});
    // The outcome must agree with the flag: opened true goes with "opened" alone, and opened false
    // with any of the other four. An attempt without an outcome is accepted with either flag.
    if (!outcome || opened != (*outcome == "opened")) return std::nullopt;
    put(o, "outcome", *outcome);
  }
  put(o, "opened", opened);
  return out;
}

// Rebuilds a bounded list; writes it and its dropped count (the core's own plus ours) when not empty.
template <typename Entry>
void rebuildList(const json* list, const json* ownDropped, json::object_t& out, std::string_view listKey,
                 std::string_view droppedKey, std::size_t cap, Entry entry) {
  // Entries past the cap and refused entries are both counted as dropped. With a cap of 32, a list
  // of 40 whose first 32 hold two invalid entries keeps 30 and drops 10; if the summary already
  // reported 5 dropped, 15 is written. Running it again over that result drops nothing more and
  // carries the 15 through, which lets fromJson sanitise a stored event without changing it.
  std::uint64_t dropped = 0;
  json kept = json::array();
  if (list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      // The cap applies to the position in the source list, not to the number kept, so a valid
      // entry past the cap does not fill the place of an invalid one before it.
      auto e = i < cap ? entry((*list)[i]) : std::nullopt;
      if (e) kept.push_back(std::move(*e));
      else ++dropped;
    }
  }
  // An unreadable or out-of-range count is taken as 0. A valid one is carried on even when the
  // list itself is missing.
  const auto own = ownDropped ? wholeIn(*ownDropped, 0, kFlowMaxRevision) : std::nullopt;
  const auto total = std::min<std::uint64_t>(own.value_or(0) + dropped, kFlowMaxRevision);
  if (!kept.empty()) put(out, listKey, std::move(kept));
  if (total > 0) put(out, droppedKey, total);
}

bool isVersionText(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

json deliveryHealth(std::uint64_t pendingTotal, std::uint64_t ringDropped, bool exactAck) {
  return {{"version", 1},
          {"source_kind", "plomtar"},
          {"flow_outbox_pending", pendingTotal},
          {"flow_ring_dropped_total", ringDropped},
          {"flow_outbox_healthy", exactAck}};
}

// Used both for the body that is sent and for the empty frame buildBatch measures, so a field
// added here enters the size calculation by itself.
json bodyOf(const std::string& payloadId, json events, const json& source, std::uint64_t pendingTotal,
            std::uint64_t ringDropped, bool exactAck) {
  return {{"payload_id", payloadId},
          {"events", std::move(events)},
          {"source", source},
          {"delivery_health", deliveryHealth(pendingTotal, ringDropped, exactAck)}};
}

[[noreturn]] void invalidField(const std::string& field) { throw ArgumentError(field + ": invalid"); }

// Reads an integer from a reply: 5 and 5.0 give 5, while 5.5, the text "5" or an absent key give
// nothing. An unsigned value above INT64_MAX is refused rather than wrapped.
std::optional<std::int64_t> integerOf(const json& data, const char* key) {
  if (!data.contains(key)) return std::nullopt;
  const auto& v = data[key];
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just below the int64 limit of about 9.22e18, which keeps the cast defined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A flag that is absent or not a boolean, such as 1 or "true", reads as false.
bool isTrue(const json& data, const char* key) { return data.contains(key) && data[key].is_boolean() && data[key].get<bool>(); }

}  // namespace

// Upper-case digits are refused, so the id has one spelling and keys can be compared as text.
// validateFlowBatch demands the same shape of the account scope.
bool isValidFlowId(std::string_view id) { return isHex32(id, true); }

// Accepts "<flow id>:<revision>", with the revision from 1 to kFlowMaxRevision; a revision of 0 or
// a bare id is refused.
bool isValidFlowRecordKey(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isValidFlowId(key.substr(0, colon))) return false;
  const auto rev = key.substr(colon + 1);
  // At most ten digits reach std::stoull, so it cannot overflow or throw; the range is checked on
  // the number afterwards.
  if (rev.empty() || rev.size() > 10 || !std::all_of(rev.begin(), rev.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto n = std::stoull(std::string(rev));
  return n >= 1 && n <= kFlowMaxRevision;
}

// The limit of 36 is exactly the length of an id from newFlowPayloadId: 32 hex digits and 4
// hyphens. The first character must be a letter or a digit.
bool isValidFlowPayloadId(std::string_view id) {
  if (id.empty() || id.size() > 36) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

// Makes a random version 4 UUID in lower case.
std::string newFlowPayloadId() {
  auto b = secureRandomBytes(16);
  // Puts the version, 4, in the high half of byte 6, so 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to the variant 10, so 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// Lowers the id before checking it, so an upper-case id from the flow text is accepted here,
// whereas a stored batch must already hold the lower-case form.
std::optional<std::string> normalisedFlowId(const json& summary) {
  if (!summary.is_object() || !summary.contains("flow_id")) return std::nullopt;
  auto text = nonEmptyTrimmedString(summary["flow_id"]);
  if (!text) return std::nullopt;
  auto id = asciiLower(*text);
  if (!isValidFlowId(id)) return std::nullopt;
  return id;
}

std::uint64_t flowRecordRevision(const json& summary) {
  if (!summary.is_object() || !summary.contains("record_revision")) return 1;
  const auto& v = summary["record_revision"];
  if (!v.is_number_integer()) return 1;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= 1 && n <= kFlowMaxRevision ? n : 1;
  }
  const auto n = v.get<std::int64_t>();
  return n >= 1 && n <= static_cast<std::int64_t>(kFlowMaxRevision) ? static_cast<std::uint64_t>(n) : 1;
}

std::string flowRecordKey(const std::string& flowId, std::uint64_t revision) {
  return flowId + ":" + std::to_string(revision);
}

// A bare flow id stands for revision 1, the same default flowRecordRevision uses, so "<id>"
// becomes "<id>:1".
std::string upgradeLegacyRecordKey(const std::string& key) {
  return key.find(':') == std::string::npos ? key + ":1" : key;
}

// Builds a new object from the listed fields instead of editing the summary. The id and revision
// come from the arguments, so they match the record key whatever the summary spells.
json sanitizeCloseSummary(const json& summary, const std::string& flowId, std::uint64_t revision) {
  const auto found = fieldsOf(summary, kSummaryKeys);
  const auto field = [&](std::string_view key) {
    // The key must be one of kSummaryKeys: for another name std::find returns the end, and the
    // index would lie outside `found`.
    return found[static_cast<std::size_t>(std::find(kSummaryKeys.begin(), kSummaryKeys.end(), key) - kSummaryKeys.begin())];
  };
  json out = json::object();
  auto& o = out.get_ref<json::object_t&>();
  o.reserve(kSummaryKeys.size());
  for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
    const std::string_view k = kSummaryKeys[i];
    if (k == "flow_id") {
      put(o, k, flowId);
    } else if (k == "record_revision") {
      put(o, k, revision);
    } else if (k == "timeline") {
      rebuildList(found[i], field("timeline_events_dropped"), o, k, "timeline_events_dropped", kTimelineCap,
                  timelineEntry);
    } else if (k == "peer_flow_correlation_attempts") {
      rebuildList(found[i], field("peer_flow_correlation_attempts_dropped"), o, k,
                  "peer_flow_correlation_attempts_dropped", kAttemptsCap, correlationAttempt);
    } else if (k != "timeline_events_dropped" && k != "peer_flow_correlation_attempts_dropped" && found[i]) {
      // The two dropped counts are kept out of this branch because rebuildList has already written
      // them, and a second put would duplicate the key. Under the remaining fields, nulls, arrays
      // and objects are left out.
      const json& v = *found[i];
      if (v.is_number() || v.is_boolean()) put(o, k, v);
      else if (v.is_string()) put(o, k, truncateChars(v.get_ref<const std::string&>(), kTextCodePoints));
    }
  }
  return out;
}

// An empty, overlong or oddly spelled version is omitted without an error, so the source may end
// up as an empty object.
json flowBatchSource(const std::string& appVersion, const std::string& coreVersion, const std::string& platform) {
  json source = json::object();
  if (isVersionText(appVersion)) source["app_version"] = appVersion;
  if (isVersionText(coreVersion)) source["core_version"] = coreVersion;
  if (isVersionText(platform)) source["platform"] = platform;
  return source;
}

// The form for storage: it keeps the account scope, flow ids and record keys, which uploadBody
// leaves out. Its member names are those validateFlowBatch and fromJson read.
json FlowBatch::toJson() const {
  return {{"payload_id", payloadId},       {"events", events},
          {"flow_ids", flowIds},           {"record_keys", recordKeys},
          {"pending_total", pendingTotal}, {"ring_dropped_total", ringDroppedTotal},
          {"exact_ack_supported", exactAckSupported}, {"source", source},
          {"account_scope", accountScope}};
}

json FlowBatch::uploadBody() const {
  return bodyOf(payloadId, events, source, pendingTotal, ringDroppedTotal, exactAckSupported);
}

FlowBatch FlowBatch::fromJson(const json& stored, bool acknowledgementAvailable) {
  FlowBatch b;
  b.payloadId = stored.value("payload_id", "");
  b.accountScope = stored.value("account_scope", "");
  // A batch stored without record keys falls back to its flow ids, whose bare form the upgrade
  // turns into keys of revision 1.
  const auto& keys = stored.contains("record_keys") && stored["record_keys"].is_array() ? stored["record_keys"] : stored["flow_ids"];
  for (const auto& k : keys) b.recordKeys.push_back(upgradeLegacyRecordKey(k.get<std::string>()));
  bool changed = false;
  for (std::size_t i = 0; i < stored["events"].size(); ++i) {
    const auto& event = stored["events"][i];
    const auto id = stored["flow_ids"][i].get<std::string>();
    auto clean = sanitizeCloseSummary(event, id, flowRecordRevision(event));
    // Compares serialised texts, so a different member order counts as a change as well as a
    // dropped or shortened field.
    changed = changed || clean.dump() != event.dump();
    b.flowIds.push_back(id);
    b.events.push_back(std::move(clean));
  }
  // The total never falls below the batch itself: a stored 3 with 5 events becomes 5.
  b.pendingTotal = std::max<std::uint64_t>(stored.contains("pending_total") ? lenientCount(stored["pending_total"]) : 0,
                                           b.events.size());
  b.ringDroppedTotal = stored.contains("ring_dropped_total") ? lenientCount(stored["ring_dropped_total"]) : 0;
  // The stored flag alone is not enough; acknowledgement must also be available now.
  b.exactAckSupported = isTrue(stored, "exact_ack_supported") && acknowledgementAvailable;
  if (stored.contains("source") && stored["source"].is_object()) {
    const auto& s = stored["source"];
    auto text = [&](const char* key) { return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : ""; };
    b.source = flowBatchSource(text("app_version"), text("core_version"), text("platform"));
  }
  // If sanitising altered any event, the batch goes on under a new id, so the old id does not
  // stand for two different contents.
  if (changed) b.payloadId = newFlowPayloadId();
  return b;
}

// Throws ArgumentError at the first broken rule; otherwise returns a copy in which record_keys is
// filled in. Events, flow ids and record keys run in parallel, so their lengths must agree before
// the loop indexes them together.
json validateFlowBatch(const json& batch) {
  if (!batch.is_object()) throw ArgumentError("batch: not an object");
  if (!batch.contains("payload_id") || !batch["payload_id"].is_string() ||
      !isValidFlowPayloadId(batch["payload_id"].get<std::string>()))
    invalidField("batch.payload_id");
  if (!batch.contains("events") || !batch["events"].is_array() || batch["events"].empty() ||
      batch["events"].size() > kFlowBatchMaxEvents)
    invalidField("batch.events");
  const auto& events = batch["events"];
  if (!batch.contains("flow_ids") || !batch["flow_ids"].is_array() || batch["flow_ids"].size() != events.size())
    invalidField("batch.flow_ids");
  const bool withKeys = batch.contains("record_keys");
  if (withKeys && (!batch["record_keys"].is_array() || batch["record_keys"].size() != events.size()))
    invalidField("batch.record_keys");
  if (!batch.contains("account_scope") || !batch["account_scope"].is_string() ||
      !isValidFlowId(batch["account_scope"].get<std::string>()))
    invalidField("batch.account_scope");
  json keys = json::array();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    const auto& id = batch["flow_ids"][i];
    // The event's own flow_id must equal the listed id exactly, and the close time must be a
    // number that is not negative.
    if (!event.is_object() || !id.is_string() || !isValidFlowId(id.get<std::string>()) || !event.contains("flow_id") ||
        event["flow_id"] != id || !event.contains("close_unix_ms") || !event["close_unix_ms"].is_number() ||
        event["close_unix_ms"].get<double>() < 0)
      throw ArgumentError("invalid closed flow at index " + std::to_string(i));
    // The key is derived from the event itself. A supplied key must equal it, and where the batch
    // has no keys the derived one is used.
    const auto expected = flowRecordKey(id.get<std::string>(), flowRecordRevision(event));
    const json key = withKeys ? batch["record_keys"][i] : json(expected);
    if (!key.is_string() || key.get<std::string>() != expected || !isValidFlowRecordKey(expected))
      throw ArgumentError("invalid flow record key at index " + std::to_string(i));
    keys.push_back(key);
  }
  json copy = batch;
  copy["record_keys"] = std::move(keys);
  // Measured after the keys were added, so the limit covers the batch as it is returned.
  if (copy.dump().size() > kFlowStoredBatchBytes) throw ArgumentError("flow observability batch exceeds size limit");
  return copy;
}

// Returns nothing when there is no account scope or text, when the text cannot be indexed, or when
// no flow made it into the batch.
std::optional<FlowBatch> buildBatch(std::string_view pendingFlowsText, const FlowBatchContext& context) {
  if (context.accountScope.empty() || pendingFlowsText.empty()) return std::nullopt;
  const auto doc = PendingFlowsDocument::index(pendingFlowsText);
  if (!doc) return std::nullopt;
  try {
    FlowBatch b;
    b.payloadId = newFlowPayloadId();
    const auto dropped = doc->member("dropped");
    const auto pendingValue = doc->member("pending");
    b.ringDroppedTotal = dropped ? lenientCount(*dropped) : 0;
    const std::uint64_t count = doc->flowCount();
    // Without a pending member the number of flows in the document is used.
    const std::uint64_t pending = pendingValue ? lenientCount(*pendingValue) : count;
    // A reported total below the flows actually present is raised to their number: pending 1 with
    // 3 flows gives 3, pending 900 with 3 gives 900, each subject to the cap.
    const std::uint64_t reported = std::min<std::uint64_t>(std::max<std::uint64_t>(pending, count), kFlowMaxRevision);
    b.exactAckSupported = context.acknowledgementAvailable;
    b.source = context.source;
    b.accountScope = context.accountScope;

    // The body's size is tracked as it grows: its frame with no events, plus each event and a comma.
    // The frame's pending count is `reported` throughout, as a batch never holds more events than that.
    const std::size_t frame =
        bodyOf(b.payloadId, json::array(), b.source, reported, b.ringDroppedTotal, b.exactAckSupported).dump().size();
    std::size_t eventBytes = 0;
    std::set<std::string> inBatch;
    for (std::size_t i = 0; i < doc->flowCount() && b.events.size() < kFlowBatchMaxEvents; ++i) {
      const json flow = doc->flow(i);
      // An unusable flow is passed over without failing the batch, and it takes up none of the
      // event limit.
      if (!flow.is_object()) continue;
      auto id = normalisedFlowId(flow);
      if (!id || !flow.contains("close_unix_ms") || !flow["close_unix_ms"].is_number() ||
          flow["close_unix_ms"].get<double>() < 0)
        continue;
      const auto revision = flowRecordRevision(flow);
      auto key = flowRecordKey(*id, revision);
      // The check is by id and revision, so a newer revision of an acknowledged flow is still
      // sent, and two revisions of one flow may share a batch. The callback is optional.
      if ((context.alreadyAcknowledged && context.alreadyAcknowledged(key)) || inBatch.count(key)) continue;
      auto event = sanitizeCloseSummary(flow, *id, revision);
      const auto size = encodedJsonSize(event);
      // The number of events already held equals the commas needed once this one is added: a third
      // event brings the total to two. The first event that does not fit ends the batch, so
      // nothing after it in the document is taken.
      if (frame + eventBytes + size + b.events.size() > kFlowUploadBodyBytes) break;
      eventBytes += size;
      inBatch.insert(key);
      b.events.push_back(std::move(event));
      b.flowIds.push_back(*id);
      b.recordKeys.push_back(std::move(key));
    }
    if (b.events.empty()) return std::nullopt;
    b.pendingTotal = std::max<std::uint64_t>(reported, b.events.size());
    return b;
  } catch (const FormatException&) {
    return std::nullopt;  // a part of the document that had to be read is not JSON
  }
}

// Returns the counts when the reply settles the whole batch, and nothing otherwise. A true
// `acknowledged` permits permanent rejections; a reply without that boolean must show that every
// event was taken; an explicit false gives no outcome whatever its counts say.
std::optional<FlowBatchOutcome> evaluateFlowBatchResponse(const json& data, std::size_t eventCount) {
  if (!data.is_object()) return std::nullopt;
  const auto accepted = integerOf(data, "accepted");
  if (!accepted || *accepted < 0) return std::nullopt;
  const auto count = static_cast<std::int64_t>(eventCount);
  const auto rejected = integerOf(data, "rejected");
  const bool hasAcknowledged = data.contains("acknowledged") && data["acknowledged"].is_boolean();
  if (hasAcknowledged && data["acknowledged"].get<bool>()) {
    // Bounded first, so that the sum cannot overflow.
    if (isTrue(data, "retryable") || !rejected || *rejected < 0 || *accepted > count || *rejected > count ||
        *accepted + *rejected != count)
      return std::nullopt;
    // Rejected events settle the batch only if the reply calls them permanent. For 10 events, 8
    // accepted and 2 rejected with permanently_rejected gives {8, 2}; without that flag there is
    // no outcome.
    if (*rejected > 0 && !isTrue(data, "permanently_rejected")) return std::nullopt;
    return FlowBatchOutcome{*accepted, *rejected};
  }
  if (!hasAcknowledged) {
    if (*accepted != count) return std::nullopt;
    if (rejected && *rejected != 0) return std::nullopt;
    // The accepted count needs support from a second field: either the batch was recognised as a
    // duplicate, or the inserted count equals the number of events.
    if (!isTrue(data, "deduped") && integerOf(data, "ch_inserted") != std::optional<std::int64_t>(count)) return std::nullopt;
    return FlowBatchOutcome{count, 0};
  }
  return std::nullopt;
}

}  // namespace kq
