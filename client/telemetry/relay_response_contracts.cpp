/*
 * Holds the shape checks for relay answers, keyed by operation name in one table that callers look
 * up. Each predicate tests presence and type before reading a value, so malformed data gives false
 * instead of an exception. Members a predicate does not name are ignored.
 */
#include "client/telemetry/relay_response_contracts.h"

#include <set>

namespace kq {
namespace {

constexpr std::int64_t kMaxEventCount = 200000;

bool countInRange(const nlohmann::ordered_json& value) {
  // Refuses 1.5 and "7" before the conversion; an unsigned value too big for int64 turns negative
  // and fails the range test.
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= 0 && n <= kMaxEventCount;
}

bool preauthTelemetryAccepted(const nlohmann::ordered_json& d) {
  if (!d.is_object()) return false;
  // Presence comes first because operator[] on a const json object must not be given a missing
  // key.
  for (const char* key : {"accepted", "rejected", "acknowledged", "retryable", "permanently_rejected", "deduped",
                          "disposition"})
    if (!d.contains(key)) return false;
  if (!countInRange(d["accepted"]) || !countInRange(d["rejected"])) return false;
  if (d["acknowledged"] != true || d["retryable"] != false) return false;
  const auto& permanent = d["permanently_rejected"];
  // The flag must agree with the count: rejected 1 needs true, rejected 0 needs false.
  if (!permanent.is_boolean() || permanent.get<bool>() != (d["rejected"].get<std::int64_t>() > 0)) return false;
  if (!d["deduped"].is_boolean()) return false;
  static const std::set<std::string> dispositions{"accepted", "duplicate", "permanently_rejected"};
  const auto& disposition = d["disposition"];
  if (!disposition.is_string() || !dispositions.count(disposition.get<std::string>())) return false;
  // Optional: absent passes, but when present it must be a count in range.
  return !d.contains("ch_inserted") || countInRange(d["ch_inserted"]);
}

bool diagUploadDecision(const nlohmann::ordered_json& d) {
  static const std::set<std::string> decisions{"upload", "defer", "have", "drop", "resend"};
  if (!d.is_object() || !d.contains("decision") || !d["decision"].is_string()) return false;
  return decisions.count(d["decision"].get<std::string>()) > 0;
}

}  // namespace

const std::map<std::string, RelayResponseContract>& relayResponseContracts() {
  static const std::map<std::string, RelayResponseContract> contracts{
      {"client.telemetry.preauth", preauthTelemetryAccepted},
      {"client.diag.upload", diagUploadDecision},
      {"client.diag.upload_preauth", diagUploadDecision},
  };
  return contracts;
}

}  // namespace kq
