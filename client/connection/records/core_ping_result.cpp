/*
 * Turns the core's ping answer, a JSON text or a decoded map, into a CorePingResult and back into
 * a map. The text overload of parse bounds the size, decodes and hands an object to the map
 * overload, which checks the fields. Timings and flags are read tolerantly, but "ok" must be a
 * real bool because it decides which set of fields is read at all. toJson writes the same keys
 * that parse reads, so a change to one needs the same change in the other.
 */
#include "client/connection/records/core_ping_result.h"

#include "client/connection/records/core_values.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// The core's answer is a few hundred bytes; anything far larger is not a ping result.
constexpr std::size_t kMaxPingText = 1 << 20;

// Does not convert: a number gives none, so a "failure_kind" of 3 ends up as unknown.
std::optional<std::string> textAt(const nlohmann::ordered_json& map, std::string_view key) {
  const auto& value = valueAt(map, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

nlohmann::ordered_json orNull(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

bool isTrueValue(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // There is no trimming, so " true" is false. A number has its digits as text, so 1 is false too,
  // and a value without text compares as "null".
  return toLowerAscii(toStringOrNull(value).value_or("null")) == "true";
}

LatencyFailureKind parseLatencyFailureKind(std::string_view text) {
  return enumFromWire<LatencyFailureKind>(text).value_or(LatencyFailureKind::unknown);
}

CorePingResult CorePingResult::fromMillis(std::int64_t ms) {
  CorePingResult result;
  result.ok = true;
  result.returnedMs = ms;
  result.coldMs = ms;
  // The plain ping gives a single figure, so it stands for both the returned and the cold time,
  // and there is no warm one.
  result.usedFallbackTarget = false;
  result.usedColdFallback = true;
  return result;
}

std::optional<CorePingResult> CorePingResult::parse(std::string_view text) {
  // Tested before decoding, so an oversized text costs no parsing.
  if (text.size() > kMaxPingText) return std::nullopt;
  try {
    const auto decoded = decodeJson(text);
    // Only an object goes on. A JSON text that is itself a quoted string stops here, so the two
    // overloads cannot keep calling each other.
    if (!decoded.is_object()) return std::nullopt;
    return parse(decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CorePingResult> CorePingResult::parse(const nlohmann::ordered_json& value) {
  if (value.is_string()) return parse(std::string_view(value.get_ref<const std::string&>()));
  if (!value.is_object()) return std::nullopt;
  const auto& ok = valueAt(value, "ok");
  if (!ok.is_boolean()) return std::nullopt;
  CorePingResult result;
  // A failure returns before the timings are read, which leaves returnedMs and coldMs at -1.
  if (!ok.get<bool>()) {
    const auto kind = textAt(value, "failure_kind");
    result.failureKind = kind ? parseLatencyFailureKind(*kind) : LatencyFailureKind::unknown;
    result.degraded = isTrueValue(valueAt(value, "degraded"));
    result.error = textAt(value, "error");
    result.failureStage = textAt(value, "failure_stage");
    return result;
  }
  const auto returned = intOrNull(valueAt(value, "returned_ms"));
  const auto cold = intOrNull(valueAt(value, "cold_ms"));
  if (!returned || *returned < 0) return std::nullopt;
  result.ok = true;
  result.returnedMs = *returned;
  // A missing or unreadable "cold_ms" takes the returned time, but a negative one is not replaced:
  // -2 makes the whole answer none.
  result.coldMs = cold.value_or(*returned);
  if (result.coldMs < 0) return std::nullopt;
  result.warmMs = intOrNull(valueAt(value, "warm_ms"));
  result.target = textAt(value, "target");
  result.targetLabel = textAt(value, "target_label");
  result.usedFallbackTarget = isTrueValue(valueAt(value, "used_fallback_target"));
  result.usedColdFallback = isTrueValue(valueAt(value, "used_cold_fallback"));
  return result;
}

nlohmann::ordered_json CorePingResult::toJson() const {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  map["ok"] = ok;
  if (ok) {
    map["returned_ms"] = returnedMs;
    map["cold_ms"] = coldMs;
    // Written as null when absent, so a success map has the same eight keys whatever the core
    // sent.
    map["warm_ms"] = warmMs ? nlohmann::ordered_json(*warmMs) : nlohmann::ordered_json();
    map["target"] = orNull(target);
    map["target_label"] = orNull(targetLabel);
    map["used_fallback_target"] = usedFallbackTarget;
    map["used_cold_fallback"] = usedColdFallback;
    return map;
  }
  map["failure_kind"] = std::string(enumWire(failureKind));
  map["degraded"] = degraded;
  if (error) map["error"] = *error;
  if (failureStage) map["failure_stage"] = *failureStage;
  return map;
}

}  // namespace kq
