/*
 * Turns connection state into the JSON that telemetry carries: session data, correlation ids,
 * recent flow summaries and connect outcome records. Values from outside are checked or cut on the
 * way in, and an optional value that is absent or fails its check leaves its key out. The JSON
 * type keeps insertion order, so the order of the statements is the order of the keys. Apart from
 * the sequence book, which remembers the next number for each session, the functions keep no state
 * between calls.
 */
#include "client/telemetry/connection_telemetry.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "client/foundation/classify/display_code.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Up to this bound a double holds every integer exactly, so readers that store JSON numbers as
// doubles see the same duration.
constexpr std::int64_t kMaxSafeDuration = 9007199254740992;  // 2^53
constexpr std::size_t kFlowTextLimit = 192;

bool isOpId(std::string_view text) { return isLowerHex(text, 10); }

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$
bool isCodeSlug(std::string_view text) {
  if (text.empty() || text.size() > 48 || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

bool isClockSkewBucket(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kBuckets{
      "lt_30s",         "ahead_30s_2m", "ahead_2m_10m",  "ahead_10m_1h", "ahead_gt_1h",
      "behind_30s_2m", "behind_2m_10m", "behind_10m_1h", "behind_gt_1h", "unknown"};
  return std::find(kBuckets.begin(), kBuckets.end(), text) != kBuckets.end();
}

void putCut(json& data, const char* key, const std::optional<std::string>& value, std::size_t limit) {
  if (value) data[key] = truncateUtf16(*value, limit);
}

// A code that fails the check is left out, not shortened, because a shortened code could read as a
// different one.
void putIfSlug(json& data, const char* key, const std::optional<std::string>& value) {
  if (value && isCodeSlug(*value)) data[key] = *value;
}

std::optional<std::string> lowerModeText(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!isSnakeIdentifier(lower)) return std::nullopt;
  return lower;
}

// Copies a fixed set of keys, so other fields of a flow never reach the event. Strings are
// repaired and then cut, numbers and booleans pass unchanged, and null, array or object values are
// dropped. The result can be empty.
json summarizeFlow(const json& flow) {
  static constexpr std::array<const char*, 9> kKept{"flow_id",        "trace_id",           "connection_session_id",
                                                    "close_reason",   "first_error",        "last_error",
                                                    "switch_operation_id", "egress_generation_id", "close_unix_ms"};
  json summary = json::object();
  for (const char* key : kKept) {
    auto it = flow.find(key);
    if (it == flow.end()) continue;
    if (it->is_string()) {
      summary[key] = truncateUtf16(toValidUtf8(it->get_ref<const std::string&>()), kFlowTextLimit);
    } else if (it->is_number() || it->is_boolean()) {
      summary[key] = *it;
    }
  }
  return summary;
}

}  // namespace

// Returns the larger of the caller's minimum and the remembered number, then stores the one after
// it. For a new session, a minimum of 1 returns 1; the same call again returns 2; a minimum of 10
// then returns 10, and 11 is stored as next.
std::int64_t SessionSequenceBook::take(const std::string& sessionId, std::int64_t atLeast) {
  std::int64_t sequence = atLeast;
  auto it = std::find_if(next_.begin(), next_.end(), [&](const auto& entry) { return entry.first == sessionId; });
  if (it != next_.end()) {
    sequence = std::max(sequence, it->second);
    // Removing the entry and appending it again keeps the list ordered by last use, with the
    // longest unused session at the front.
    next_.erase(it);
  }
  next_.emplace_back(sessionId, sequence + 1);
  // Drops the session unused for longest. If it comes back, its numbering depends on the caller's
  // minimum alone, so the minimum matters for avoiding repeats.
  if (next_.size() > kSessions) next_.erase(next_.begin());
  return sequence;
}

json connectionSessionData(std::string_view outcome, const SessionIntent& intent, const ConnectionSessionValues& values) {
  json data{{"source", "connection_session_tracker"},
            {"connection_session_id", intent.id},
            {"node_ref", intent.nodeRef},
            {"protocol", intent.protocol},
            {"route_mode", intent.routeMode},
            {"tunnel_mode", intent.tunnelMode},
            {"platform", intent.platform},
            {"started_at", formatIsoUtc(intent.startedAt)}};
  if (intent.connectedAt) data["connected_at"] = formatIsoUtc(*intent.connectedAt);
  if (values.endedAt) data["ended_at"] = formatIsoUtc(*values.endedAt);
  data["outcome"] = truncateUtf16(outcome, 64);
  putCut(data, "error_trace_id", values.errorTraceId, 96);
  if (values.egressGenerationId) data["egress_generation_id"] = *values.egressGenerationId;
  putCut(data, "switch_operation_id", values.switchOperationId, 128);
  // Negative durations become 0 here, so -5 is written as 0, whereas connectOutcomeRecord leaves a
  // negative duration out.
  if (values.durationMs) data["duration_ms"] = std::clamp<std::int64_t>(*values.durationMs, 0, kMaxSafeDuration);
  putIfSlug(data, "diagnostic_code", values.diagnosticCode);
  putIfSlug(data, "support_class", values.supportClass);
  if (intent.opId && isOpId(*intent.opId)) data["op_id"] = *intent.opId;
  putIfSlug(data, "stuck_stage", values.stuckStage);
  return data;
}

bool isCorrelationKey(std::string_view key) {
  return std::find(kCorrelationKeys.begin(), kCorrelationKeys.end(), key) != kCorrelationKeys.end();
}

// Each key has its own format, and a value that is not a string or a key without a rule here is
// refused. A new correlation key therefore needs a rule in this function, or splitCorrelationIds
// will discard its values.
bool isValidCorrelationField(std::string_view key, const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (key == "op_id") return isOpId(text);
  if (key == "rid") return isLowerHex(text, 16);
  if (key == "rid_origin") return text == "sent" || text == "local";
  if (key == "display_code") return isValidDisplayCode(text);
  if (key == "mw_reason") return isSnakeIdentifier(text);
  if (key == "clock_skew_bucket") return isClockSkewBucket(text);
  return false;
}

std::optional<std::string> detailText(const json& details, const char* key) {
  if (!details.is_object()) return std::nullopt;
  auto it = details.find(key);
  if (it == details.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CorrelationSplit splitCorrelationIds(const json& details) {
  CorrelationSplit split{details.is_object() ? details : json::object(), json::object()};
  for (std::string_view key : kCorrelationKeys) {
    const std::string name(key);
    auto it = split.details.find(name);
    if (it == split.details.end()) continue;
    if (isValidCorrelationField(key, *it)) split.ids[name] = *it;
    // The key leaves the details whether or not its value was valid, so a malformed id ends up in
    // neither half. The erase comes last because it invalidates the iterator that the check and
    // the copy read through.
    split.details.erase(it);
  }
  return split;
}

// Takes flows from the front of the document's list in the order given, without sorting them.
// Empty, malformed or differently shaped input gives an empty array.
json recentFlowSummaries(std::string_view document, std::optional<std::int64_t> sinceMs) {
  json out = json::array();
  if (document.empty()) return out;
  try {
    // With exceptions turned off, a parse failure yields a discarded value, which is not an object
    // and so is caught by the next check.
    const json parsed = json::parse(document, nullptr, false);
    if (!parsed.is_object()) return out;
    auto flows = parsed.find("flows");
    if (flows == parsed.end() || !flows->is_array()) return out;
    std::int64_t taken = 0;
    for (const auto& flow : *flows) {
      if (taken >= kRecentFlowsForEvent) break;
      if (!flow.is_object()) continue;
      if (sinceMs) {
        auto closed = flow.find("close_unix_ms");
        // With a start time given, a flow without a numeric close time is skipped, since it can't
        // be placed in time. One that closed exactly at the start time is kept.
        if (closed == flow.end() || !closed->is_number() || closed->get<double>() < static_cast<double>(*sinceMs)) continue;
      }
      // Counted before the summary is built, so a flow whose summary turns out empty still uses up
      // one place of the limit.
      ++taken;
      json summary = summarizeFlow(flow);
      if (!summary.empty()) out.push_back(std::move(summary));
    }
  } catch (...) {
    // Summaries already collected are given up as well, so the caller gets a complete result or an
    // empty one.
    return json::array();
  }
  return out;
}

// The kind, time and outcome are always written, the outcome as given. The other fields appear
// only when they pass their check, so a reader must expect any of them to be absent.
json connectOutcomeRecord(const ConnectTrailEntry& entry, std::chrono::system_clock::time_point now) {
  json record{{"k", "connect"},
              {"t", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
              {"outcome", entry.outcome}};
  if (auto v = lowerModeText(entry.protocol)) record["protocol"] = *v;
  if (auto v = lowerModeText(entry.routeMode)) record["route_mode"] = *v;
  if (auto v = lowerModeText(entry.tunnelMode)) record["tunnel_mode"] = *v;
  if (entry.durationMs && *entry.durationMs >= 0) record["duration_ms"] = *entry.durationMs;
  if (entry.code && isValidDisplayCode(*entry.code)) record["code"] = *entry.code;
  if (entry.opId && isOpId(*entry.opId)) record["op_id"] = *entry.opId;
  return record;
}

}  // namespace kq
