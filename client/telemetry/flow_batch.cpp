#include "client/telemetry/flow_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kTextCodePoints = 512;
constexpr std::size_t kTimelineCap = 32;
constexpr std::size_t kAttemptsCap = 16;

constexpr std::array<const char*, 25> kSummaryKeys{
    "flow_id", "record_revision", "trace_id", "connection_session_id", "peer_flow_correlation_id",
    "peer_flow_correlation_protocol", "peer_flow_correlation_attempts", "peer_flow_correlation_attempts_dropped",
    "transport_stream_id", "timeline", "timeline_events_dropped", "egress_generation_id",
    "ordered_endpoint_fingerprint", "switch_operation_id", "duration_ms", "connect_ms", "first_byte_down_ms",
    "bytes_up", "bytes_down", "close_unix_ms", "close_reason", "route_reason", "close_reason_raw", "outbound_tag",
    "user"};

bool isHex(char c, bool lowerOnly) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
}

bool isHex32(std::string_view s, bool lowerOnly) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [&](char c) { return isHex(c, lowerOnly); });
}

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An integer, or a finite whole real, within [lo, hi].
std::optional<std::uint64_t> wholeIn(const json& v, std::uint64_t lo, std::uint64_t hi) {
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
    return d >= static_cast<double>(kFlowMaxSafeInteger) ? kFlowMaxSafeInteger : static_cast<std::uint64_t>(d);
  }
  return 0;
}

bool has(const json& o, const char* key) { return o.contains(key) && !o[key].is_null(); }

std::optional<std::string> lowerTextIn(const json& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return std::nullopt;
  auto s = asciiLower(v.get<std::string>());
  for (const char* a : allowed)
    if (s == a) return s;
  return std::nullopt;
}

std::optional<json> timelineEntry(const json& e) {
  static const std::set<std::string> kinds{
      "started", "admission_accepted", "admission_rejected", "route_selected", "route_failed",
      "egress_generation_selected", "dialer_created", "dns_started", "dns_succeeded", "dns_failed",
      "transport_attempt_started", "transport_attempt_failed", "transport_opened", "stream_opened", "stream_closed",
      "retry_scheduled", "peer_correlated", "first_byte_down", "error_observed", "closed"};
  if (!e.is_object() || !has(e, "sequence") || !has(e, "elapsed_ms") || !has(e, "kind")) return std::nullopt;
  auto sequence = wholeIn(e["sequence"], 0, 65535);
  auto elapsed = wholeIn(e["elapsed_ms"], 0, kFlowMaxSafeInteger);
  if (!sequence || !elapsed || !e["kind"].is_string() || !kinds.count(e["kind"].get<std::string>())) return std::nullopt;
  json out = {{"sequence", *sequence}, {"elapsed_ms", *elapsed}, {"kind", e["kind"]}};
  if (has(e, "attempt")) {
    auto attempt = wholeIn(e["attempt"], 0, 65535);
    if (!attempt) return std::nullopt;
    out["attempt"] = *attempt;
  }
  if (has(e, "transport_stream_id")) {
    auto stream = wholeIn(e["transport_stream_id"], 0, kFlowMaxSafeInteger);
    if (!stream) return std::nullopt;
    out["transport_stream_id"] = *stream;
  }
  return out;
}

std::optional<json> correlationAttempt(const json& a) {
  if (!a.is_object() || !has(a, "sequence") || !has(a, "peer_flow_correlation_id") || !has(a, "protocol") ||
      !has(a, "opened") || !a["opened"].is_boolean())
    return std::nullopt;
  auto sequence = wholeIn(a["sequence"], 1, 65535);
  const auto& id = a["peer_flow_correlation_id"];
  auto protocol = lowerTextIn(a["protocol"], {"brisel", "tovaque"});
  if (!sequence || !id.is_string() || !isHex32(id.get<std::string>(), false) || !protocol) return std::nullopt;
  const bool opened = a["opened"].get<bool>();
  json out = {{"sequence", *sequence}, {"peer_flow_correlation_id", asciiLower(id.get<std::string>())}, {"protocol", *protocol}};
  if (has(a, "transport_stream_id")) {
    auto stream = wholeIn(a["transport_stream_id"], 0, kFlowMaxSafeInteger);
    if (!stream) return std::nullopt;
    out["transport_stream_id"] = *stream;
  }
  if (has(a, "transport_kind")) {
    auto kind = lowerTextIn(a["transport_kind"], {"tcp", "quic"});
    if (!kind) return std::nullopt;
    out["transport_kind"] = *kind;
  }
  if (has(a, "outcome")) {
    auto outcome = lowerTextIn(a["outcome"], {"pending", "opened", "failed", "cancelled", "timed_out"});
    if (!outcome || opened != (*outcome == "opened")) return std::nullopt;
    out["outcome"] = *outcome;
  }
  out["opened"] = opened;
  return out;
}

// Rebuilds a bounded list; writes it and its dropped count (the core's own plus ours) when not empty.
template <typename Entry>
void rebuildList(const json& summary, json& out, const char* listKey, const char* droppedKey, std::size_t cap,
                 Entry entry) {
  std::uint64_t dropped = 0;
  json kept = json::array();
  if (summary.contains(listKey) && summary[listKey].is_array()) {
    const auto& list = summary[listKey];
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto e = i < cap ? entry(list[i]) : std::nullopt;
      if (e) kept.push_back(std::move(*e));
      else ++dropped;
    }
  }
  const auto own = summary.contains(droppedKey) ? wholeIn(summary[droppedKey], 0, kFlowMaxRevision) : std::nullopt;
  const auto total = std::min<std::uint64_t>(own.value_or(0) + dropped, kFlowMaxRevision);
  if (!kept.empty()) out[listKey] = std::move(kept);
  if (total > 0) out[droppedKey] = total;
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

json bodyOf(const std::string& payloadId, json events, const json& source, std::uint64_t pendingTotal,
            std::uint64_t ringDropped, bool exactAck) {
  return {{"payload_id", payloadId},
          {"events", std::move(events)},
          {"source", source},
          {"delivery_health", deliveryHealth(pendingTotal, ringDropped, exactAck)}};
}

[[noreturn]] void invalidField(const std::string& field) { throw ArgumentError(field + ": invalid"); }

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
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool isTrue(const json& data, const char* key) { return data.contains(key) && data[key].is_boolean() && data[key].get<bool>(); }

}  // namespace

bool isValidFlowId(std::string_view id) { return isHex32(id, true); }

bool isValidFlowRecordKey(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isValidFlowId(key.substr(0, colon))) return false;
  const auto rev = key.substr(colon + 1);
  if (rev.empty() || rev.size() > 10 || !std::all_of(rev.begin(), rev.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto n = std::stoull(std::string(rev));
  return n >= 1 && n <= kFlowMaxRevision;
}

bool isValidFlowPayloadId(std::string_view id) {
  if (id.empty() || id.size() > 36) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

std::string newFlowPayloadId() {
  auto b = secureRandomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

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

std::string upgradeLegacyRecordKey(const std::string& key) {
  return key.find(':') == std::string::npos ? key + ":1" : key;
}

json sanitizeCloseSummary(const json& summary, const std::string& flowId, std::uint64_t revision) {
  json out = json::object();
  for (const char* key : kSummaryKeys) {
    const std::string_view k(key);
    if (k == "flow_id") { out["flow_id"] = flowId; continue; }
    if (k == "record_revision") { out["record_revision"] = revision; continue; }
    if (k == "timeline") {
      rebuildList(summary, out, "timeline", "timeline_events_dropped", kTimelineCap, timelineEntry);
      continue;
    }
    if (k == "peer_flow_correlation_attempts") {
      rebuildList(summary, out, "peer_flow_correlation_attempts", "peer_flow_correlation_attempts_dropped",
                  kAttemptsCap, correlationAttempt);
      continue;
    }
    if (k == "timeline_events_dropped" || k == "peer_flow_correlation_attempts_dropped") continue;
    if (!summary.contains(key)) continue;
    const auto& v = summary[key];
    if (v.is_number() || v.is_boolean()) out[key] = v;
    else if (v.is_string()) out[key] = truncateChars(v.get<std::string>(), kTextCodePoints);
  }
  return out;
}

json flowBatchSource(const std::string& appVersion, const std::string& coreVersion, const std::string& platform) {
  json source = json::object();
  if (isVersionText(appVersion)) source["app_version"] = appVersion;
  if (isVersionText(coreVersion)) source["core_version"] = coreVersion;
  if (isVersionText(platform)) source["platform"] = platform;
  return source;
}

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
  const auto& keys = stored.contains("record_keys") && stored["record_keys"].is_array() ? stored["record_keys"] : stored["flow_ids"];
  for (const auto& k : keys) b.recordKeys.push_back(upgradeLegacyRecordKey(k.get<std::string>()));
  bool changed = false;
  for (std::size_t i = 0; i < stored["events"].size(); ++i) {
    const auto& event = stored["events"][i];
    const auto id = stored["flow_ids"][i].get<std::string>();
    auto clean = sanitizeCloseSummary(event, id, flowRecordRevision(event));
    changed = changed || clean.dump() != event.dump();
    b.flowIds.push_back(id);
    b.events.push_back(std::move(clean));
  }
  b.pendingTotal = std::max<std::uint64_t>(stored.contains("pending_total") ? lenientCount(stored["pending_total"]) : 0,
                                           b.events.size());
  b.ringDroppedTotal = stored.contains("ring_dropped_total") ? lenientCount(stored["ring_dropped_total"]) : 0;
  b.exactAckSupported = isTrue(stored, "exact_ack_supported") && acknowledgementAvailable;
  if (stored.contains("source") && stored["source"].is_object()) {
    const auto& s = stored["source"];
    auto text = [&](const char* key) { return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : ""; };
    b.source = flowBatchSource(text("app_version"), text("core_version"), text("platform"));
  }
  if (changed) b.payloadId = newFlowPayloadId();
  return b;
}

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
    if (!event.is_object() || !id.is_string() || !isValidFlowId(id.get<std::string>()) || !event.contains("flow_id") ||
        event["flow_id"] != id || !event.contains("close_unix_ms") || !event["close_unix_ms"].is_number() ||
        event["close_unix_ms"].get<double>() < 0)
      throw ArgumentError("invalid closed flow at index " + std::to_string(i));
    const auto expected = flowRecordKey(id.get<std::string>(), flowRecordRevision(event));
    const json key = withKeys ? batch["record_keys"][i] : json(expected);
    if (!key.is_string() || key.get<std::string>() != expected || !isValidFlowRecordKey(expected))
      throw ArgumentError("invalid flow record key at index " + std::to_string(i));
    keys.push_back(key);
  }
  json copy = batch;
  copy["record_keys"] = std::move(keys);
  if (copy.dump().size() > kFlowStoredBatchBytes) throw ArgumentError("flow observability batch exceeds size limit");
  return copy;
}

std::optional<FlowBatch> buildBatch(std::string_view pendingFlowsText, const FlowBatchContext& context) {
  if (context.accountScope.empty() || pendingFlowsText.empty()) return std::nullopt;
  json doc = json::parse(pendingFlowsText, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("flows") || !doc["flows"].is_array()) return std::nullopt;
  const auto& flows = doc["flows"];

  FlowBatch b;
  b.payloadId = newFlowPayloadId();
  b.ringDroppedTotal = doc.contains("dropped") ? lenientCount(doc["dropped"]) : 0;
  const std::uint64_t pending = doc.contains("pending") ? lenientCount(doc["pending"]) : flows.size();
  const std::uint64_t reported = std::min<std::uint64_t>(std::max<std::uint64_t>(pending, flows.size()), kFlowMaxRevision);
  b.exactAckSupported = context.acknowledgementAvailable;
  b.source = context.source;
  b.accountScope = context.accountScope;

  // The body's size is tracked as it grows: its frame with no events, plus each event and a comma.
  std::size_t eventBytes = 0;
  std::set<std::string> inBatch;
  for (const auto& flow : flows) {
    if (b.events.size() >= kFlowBatchMaxEvents) break;
    if (!flow.is_object()) continue;
    auto id = normalisedFlowId(flow);
    if (!id || !flow.contains("close_unix_ms") || !flow["close_unix_ms"].is_number() ||
        flow["close_unix_ms"].get<double>() < 0)
      continue;
    const auto revision = flowRecordRevision(flow);
    auto key = flowRecordKey(*id, revision);
    if ((context.alreadyAcknowledged && context.alreadyAcknowledged(key)) || inBatch.count(key)) continue;
    auto event = sanitizeCloseSummary(flow, *id, revision);
    const auto n = b.events.size() + 1;
    const auto frame = bodyOf(b.payloadId, json::array(), b.source, std::max<std::uint64_t>(reported, n),
                              b.ringDroppedTotal, b.exactAckSupported).dump().size();
    const auto size = event.dump().size();
    if (frame + eventBytes + size + (n - 1) > kFlowUploadBodyBytes) break;
    eventBytes += size;
    inBatch.insert(key);
    b.events.push_back(std::move(event));
    b.flowIds.push_back(*id);
    b.recordKeys.push_back(std::move(key));
  }
  if (b.events.empty()) return std::nullopt;
  b.pendingTotal = std::max<std::uint64_t>(reported, b.events.size());
  return b;
}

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
    if (*rejected > 0 && !isTrue(data, "permanently_rejected")) return std::nullopt;
    return FlowBatchOutcome{*accepted, *rejected};
  }
  if (!hasAcknowledged) {
    if (*accepted != count) return std::nullopt;
    if (rejected && *rejected != 0) return std::nullopt;
    if (!isTrue(data, "deduped") && integerOf(data, "ch_inserted") != std::optional<std::int64_t>(count)) return std::nullopt;
    return FlowBatchOutcome{count, 0};
  }
  return std::nullopt;
}

}  // namespace kq
