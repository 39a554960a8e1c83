/*
 * Turns the core's ping answer into a probe outcome and tells which failures are worth another
 * try. The parser goes from the strictest case to the loosest: unreadable, success, configuration
 * error, other failure. The retry test then works on that outcome alone, first by its flags and
 * then by its stage.
 */
#include "client/lanes/liveness_outcomes.h"

#include <array>
#include <string_view>

#include "client/connection/records/core_ping_result.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

LivenessProbeOutcome inconclusive() {
  LivenessProbeOutcome outcome;
  outcome.inconclusive = true;
  outcome.failureKind = "probe_inconclusive";
  return outcome;
}

}  // namespace

LivenessProbeOutcome parseLivenessResult(const std::optional<Json>& value) {
  if (!value) return inconclusive();
  Json decoded;
  if (value->is_string()) {
    try {
      decoded = decodeJson(value->get_ref<const std::string&>());
    } catch (const std::exception&) {
      return inconclusive();
    }
  }
  // A reference into either source without a copy; decoded is declared outside the try block so
  // that it lives as long as this does.
  const Json& map = value->is_string() ? decoded : *value;
  if (!map.is_object()) return inconclusive();
  const Json& ok = valueAt(map, "ok");
  if (!ok.is_boolean()) return inconclusive();
  LivenessProbeOutcome outcome;
  outcome.returnedMs = toIntOrNull(valueAt(map, "returned_ms"));
  // Success needs a time as well: ok with returned_ms -1 falls through and ends as a failure
  // without kind or stage.
  if (ok.get<bool>() && outcome.returnedMs && *outcome.returnedMs >= 0) {
    outcome.ok = true;
    return outcome;
  }
  const Json& kind = valueAt(map, "failure_kind");
  if (kind.is_string()) outcome.failureKind = kind.get<std::string>();
  const Json& stage = valueAt(map, "failure_stage");
  const Json& error = valueAt(map, "error");
  // A specific kind from the core wins over this rule; only a missing kind or "unknown" is
  // replaced.
  if (!ok.get<bool>() && stage.is_null() && error.is_string() && nonEmptyTrimmedString(error) &&
      (!outcome.failureKind || *outcome.failureKind == "unknown")) {
    outcome.failureKind = "config";
    outcome.failureStage = "build";
    return outcome;
  }
  outcome.inconclusive = isTrueValue(valueAt(map, "degraded")) || outcome.failureKind == "target_unreachable";
  if (stage.is_string()) outcome.failureStage = nonEmptyTrimmedString(stage);
  return outcome;
}

bool isRetryableProbeFailure(const LivenessProbeOutcome& verdict) {
  if (verdict.ok) return false;
  if (verdict.inconclusive) return true;
  // Without a stage nothing shows that the node was reached, so the failure is not retried.
  if (!verdict.failureStage) return false;
  static constexpr std::array<std::string_view, 5> definitive{"build", "dial", "tls_handshake", "proxy_connect",
                                                              "tunnel_closed"};
  // The match is exact: "dial" is final, while a stage outside the list, such as "target_http",
  // may be retried.
  for (auto stage : definitive)
    if (*verdict.failureStage == stage) return false;
  return true;
}

}  // namespace kq
