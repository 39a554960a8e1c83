/*
 * Turns the panel's JSON into typed values for the watch and builds the parameters of its long
 * poll. Both parsers read their numbers through one strict helper that gives nothing for a missing
 * key or a wrong type, and the first check that fails ends the parse without a value. No state is
 * kept here, so a result depends on the arguments alone.
 */
#include "client/shop/entitlement_watch_answer.h"

#include <limits>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMaxWaitMs = 15000;

// A whole number that fits; floats (even 6.0), booleans and texts are not.
std::optional<std::int64_t> wholeNumber(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The unsigned case comes first because is_number_integer() is true for unsigned values as well,
  // and those may not fit.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // 9223372036854775808 would turn negative in the cast below, so it counts as absent.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> flag(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::optional<EntitlementWatchCaps> parseWatchCaps(const Json& capsDocument) {
  if (!capsDocument.is_object()) return std::nullopt;
  const auto it = capsDocument.find("entitlement_watch");
  if (it == capsDocument.end() || !it->is_object()) return std::nullopt;
  const Json& entry = *it;
  const auto transport = entry.find("transport");
  // An empty optional never equals 1, so a missing or mistyped field fails the same comparison as
  // a wrong number.
  if (wholeNumber(entry, "schema_version") != 1 || transport == entry.end() || !transport->is_string() ||
      transport->get<std::string>() != "long_poll")
    return std::nullopt;
  const EntitlementWatchCaps required;
  if (wholeNumber(entry, "default_wait_ms") != required.defaultWaitMs ||
      wholeNumber(entry, "max_wait_ms") != required.maxWaitMs)
    return std::nullopt;
  return required;
}

std::optional<EntitlementWatchRecord> readWatchAnswer(const Json& data, std::int64_t afterGeneration) {
  if (!data.is_object() || wholeNumber(data, "schema_version") != 1) return std::nullopt;
  const auto generation = wholeNumber(data, "generation");
  const auto changed = flag(data, "changed");
  const auto coalesced = flag(data, "coalesced");
  const auto snapshotRequired = flag(data, "snapshot_required");
  if (!generation || !changed || !coalesced || !snapshotRequired) return std::nullopt;
  // A generation equal to the cursor passes, as that is how a poll without news ends.
  if (*generation < 0 || *generation < afterGeneration) return std::nullopt;
  const bool newer = *generation > afterGeneration;
  if (*changed != newer || *snapshotRequired != *changed) return std::nullopt;
  // Asked after 5, generation 6 must not be marked coalesced, while 8 must be, since 8 - 5 = 3
  // steps came in one answer.
  if (*coalesced != (*changed && *generation - afterGeneration > 1)) return std::nullopt;

  const auto state = data.find("access_state");
  if (state == data.end() || !state->is_string()) return std::nullopt;
  const auto accessState = enumFromWire<EntitlementAccessState>(state->get<std::string>());
  if (!accessState) return std::nullopt;

  std::optional<std::string> reasonCode;
  // An absent reason and a null one both mean no reason; a value of another type rejects the
  // answer.
  if (const auto reason = data.find("reason_code"); reason != data.end() && !reason->is_null()) {
    if (!reason->is_string()) return std::nullopt;
    reasonCode = reason->get<std::string>();
  }
  return EntitlementWatchRecord{*changed, *generation, *accessState, std::move(reasonCode), *snapshotRequired};
}

Json watchRequestParameters(std::int64_t afterGeneration, std::int64_t waitMs) {
  if (afterGeneration < 0 || waitMs < 0 || waitMs > kMaxWaitMs)
    throw ArgumentError("Invalid entitlement watch cursor or wait");
  return Json{{"after_generation", afterGeneration}, {"wait_ms", waitMs}};
}

}  // namespace kq
