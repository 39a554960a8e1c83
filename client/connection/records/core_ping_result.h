#pragma once
// The decoded answer of the core's ping entry points, shared by the latency test and the liveness
// probe, and its map form, which is what crosses from the ping worker to its callers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"

namespace kq {

// A bool as it is; any other value when its text, lower-cased, is "true".
bool isTrueValue(const nlohmann::ordered_json& value);
// "target_unreachable", "transport_failed"; anything else is unknown.
LatencyFailureKind parseLatencyFailureKind(std::string_view text);

struct CorePingResult {
  bool ok = false;
  std::int64_t returnedMs = -1;  // -1 on failure
  std::int64_t coldMs = -1;      // equals returnedMs when the core gives none; -1 on failure
  std::optional<std::int64_t> warmMs;
  std::optional<std::string> target;
  std::optional<std::string> targetLabel;
  bool usedFallbackTarget = false;
  bool usedColdFallback = false;
  LatencyFailureKind failureKind = LatencyFailureKind::unknown;
  bool degraded = false;
  std::optional<std::string> error;
  std::optional<std::string> failureStage;

  // The plain ping entry point answers milliseconds only.
  static CorePingResult fromMillis(std::int64_t ms);
  // A map, or a JSON text of one; none for anything else, for a success without both non-negative
  // timings, and for an "ok" that is not a bool.
  static std::optional<CorePingResult> parse(const nlohmann::ordered_json& value);
  static std::optional<CorePingResult> parse(std::string_view text);
  // Success: "ok", "returned_ms", "cold_ms", "warm_ms", "target", "target_label",
  // "used_fallback_target", "used_cold_fallback". Failure: "ok", "failure_kind", "degraded", then
  // "error" and "failure_stage" when present.
  nlohmann::ordered_json toJson() const;

  bool operator==(const CorePingResult&) const = default;
};

}  // namespace kq
