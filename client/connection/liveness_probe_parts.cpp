/*
 * Turns the core's egress traffic JSON into a checked snapshot and derives decisions and labels
 * from snapshots. parse() refuses a reading that is not for the expected session; the functions
 * after it compare up to three readings, and sameScope() guards those comparisons because byte
 * counts and streaks mean nothing across scopes. Missing values stay empty optionals and are not
 * taken as zero or healthy. Apart from the cached test-environment switch there is no state.
 */
#include "client/connection/liveness_probe_parts.h"

#include <cstdlib>
#include <limits>

#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// Checks the form alone and the id stays text, so 20 digits never have to fit an integer type. The
// first-character test also refuses a plain "0".
bool isScopeId(const std::string& text) {
  if (text.empty() || text.size() > 20 || text.front() < '1' || text.front() > '9') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A JSON integer that fits the signed 64-bit range and is not negative.
std::optional<std::int64_t> nonNegativeInt(const nlohmann::ordered_json& value) {
  // A JSON number written as 5.0 is a floating value and is refused here, even though it is whole.
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Without this bound a value above the signed maximum would turn negative in the cast.
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto i = value.get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return i;
}

bool textEquals(const nlohmann::ordered_json& value, std::string_view expected) {
  // The type test must come first, since get_ref throws on a value that is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Both streaks known, the same scope, and `later` smaller than `earlier`.
bool streakFell(const std::optional<EgressScopeSnapshot>& later, const std::optional<EgressScopeSnapshot>& earlier) {
  if (!later || !earlier || !later->breakerConsecutiveFailures || !earlier->breakerConsecutiveFailures) return false;
  return later->sameScope(earlier) && *later->breakerConsecutiveFailures < *earlier->breakerConsecutiveFailures;
}

}  // namespace

std::optional<EgressScopeSnapshot> EgressScopeSnapshot::parse(const nlohmann::ordered_json& traffic,
                                                              std::string_view expectedSessionId) {
  if (!traffic.is_object()) return std::nullopt;
  const auto& schema = valueAt(traffic, "schema_version");
  if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1) return std::nullopt;
  const auto& scope = valueAt(traffic, "scope_id");
  if (!scope.is_string() || !isScopeId(scope.get_ref<const std::string&>())) return std::nullopt;
  // Any tag other than "proxy" makes "p0" the expected one, so the next line refuses a tag such as
  // p2.
  const std::string_view expectedTag = textEquals(valueAt(traffic, "outbound_tag"), "proxy") ? "proxy" : "p0";
  if (!textEquals(valueAt(traffic, "outbound_tag"), expectedTag)) return std::nullopt;
  if (!textEquals(valueAt(traffic, "connection_session_id"), expectedSessionId)) return std::nullopt;
  const auto download = nonNegativeInt(valueAt(traffic, "download_bytes"));
  if (!download) return std::nullopt;

  EgressScopeSnapshot snapshot;
  snapshot.scopeId = scope.get<std::string>();
  snapshot.outboundTag = std::string(expectedTag);
  snapshot.connectionSessionId = std::string(expectedSessionId);
  snapshot.downloadBytes = *download;
  const auto& breaker = valueAt(traffic, "breaker");
  if (breaker.is_object()) {
    const auto& healthy = valueAt(breaker, "healthy");
    if (healthy.is_boolean()) snapshot.breakerHealthy = healthy.get<bool>();
    snapshot.breakerConsecutiveFailures = nonNegativeInt(valueAt(breaker, "consecutive_failures"));
  }
  return snapshot;
}

bool EgressScopeSnapshot::sameScope(const std::optional<EgressScopeSnapshot>& other) const {
  return other && other->scopeId == scopeId && other->outboundTag == outboundTag &&
         other->connectionSessionId == connectionSessionId;
}

bool EgressScopeSnapshot::advancedSince(const std::optional<EgressScopeSnapshot>& previous) const {
  // An equal or smaller byte count is no advance, and neither is a missing previous reading.
  return sameScope(previous) && previous->downloadBytes < downloadBytes;
}

bool trafficVeto(int vetoCount, const std::optional<EgressScopeSnapshot>& current,
                 const std::optional<EgressScopeSnapshot>& previous) {
  // Counts 0 to 9 pass, which makes ten vetoes. An empty breakerHealthy does not equal false, so
  // unknown health does not block the veto.
  if (vetoCount > 9 || !current || current->breakerHealthy == false) return false;
  return current->advancedSince(previous);
}

std::string breakerLabel(const std::optional<EgressScopeSnapshot>& snapshot) {
  // Unknown health hides a known streak: 3 failures without a health value still give "unknown".
  if (!snapshot || !snapshot->breakerHealthy) return "unknown";
  std::string label = *snapshot->breakerHealthy ? "closed_" : "open_";
  label += snapshot->breakerConsecutiveFailures ? std::to_string(*snapshot->breakerConsecutiveFailures) : "na";
  return label;
}

BreakerEvidence breakerEvidence(const std::optional<EgressScopeSnapshot>& current,
                                const std::optional<EgressScopeSnapshot>& previous,
                                const std::optional<EgressScopeSnapshot>& baseline) {
  if (!current) return BreakerEvidence::unknown;
  if (!current->breakerConsecutiveFailures)
    return current->breakerHealthy == false ? BreakerEvidence::failing : BreakerEvidence::unknown;
  // A fall outweighs a streak above zero, so this comes before the last test: 5 down to 2 is
  // succeeding. The middle comparison catches a fall that happened before the probe, such as
  // baseline 6, previous 4, current 4.
  if (streakFell(current, previous) || streakFell(previous, baseline) || streakFell(current, baseline))
    return BreakerEvidence::succeeding;
  return *current->breakerConsecutiveFailures > 0 ? BreakerEvidence::failing : BreakerEvidence::unknown;
}

std::string probeStatusLabel(const TunnelProbeOutcome& outcome) { return outcome.toString(); }

bool isTestEnvironment() {
  static const bool test = [] {
    const char* value = std::getenv("PLOMTAR_TEST");
    // The null test has to come first, because a string_view must not be built from a null
    // pointer. The match is case-sensitive.
    return value != nullptr && std::string_view(value) == "true";
  }();
  return test;
}

TunnelProbeOutcome testEnvironmentProbeOutcome() { return {TunnelProbeResult::unavailable, "test_env", std::nullopt}; }

}  // namespace kq
