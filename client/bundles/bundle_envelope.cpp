/*
 * Readers over the raw envelope JSON, and the one builder for a record the client makes itself. A
 * reader checks the value's type before converting it, so a wrongly typed key gives an absent
 * result. The retention rule builds on them and looks at the kind first, then at the expiry.
 */
#include "client/bundles/bundle_envelope.h"

#include <cmath>

#include "client/foundation/values/value_readers.h"

namespace kq {

using json = nlohmann::ordered_json;

std::optional<std::int64_t> readBundleInteger(const json& value) {
  // The type check comes first, so the text "5" is absent whatever toIntOrNull makes of text.
  if (!value.is_number()) return std::nullopt;
  return toIntOrNull(value);
}

std::optional<std::string> envelopeText(const BundleEnvelope& envelope, const char* key) {
  const json& value = valueAt(envelope, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> envelopeKind(const BundleEnvelope& envelope) { return envelopeText(envelope, "payload_kind"); }

std::optional<std::string> envelopeBundleId(const BundleEnvelope& envelope) { return envelopeText(envelope, "bundle_id"); }

std::optional<std::int64_t> envelopeSequence(const BundleEnvelope& envelope) {
  return readBundleInteger(valueAt(envelope, "sequence"));
}

bool isEngagedKillSwitchEnvelope(const BundleEnvelope& envelope) {
  // An absent kind compares unequal to the constant and ends here too.
  if (envelopeKind(envelope) != kKillSwitchKind) return false;
  const json& payload = valueAt(envelope, "payload");
  return payload.is_object() && isFlagSet(payload, "engaged");
}

bool isRetainableEnvelope(const BundleEnvelope& envelope, std::int64_t nowUnixSeconds) {
  // A disengaged switch is dropped at once, even with an expiry still ahead.
  if (envelopeKind(envelope) == kKillSwitchKind) return isEngagedKillSwitchEnvelope(envelope);
  const json& expires = valueAt(envelope, "expires_at");
  if (!expires.is_number()) return true;
  if (expires.is_number_float()) {
    // Compared as a double, so 1e300 needs no integer conversion. 1000.9 becomes 1000 and has
    // already expired when the clock reads 1000.
    double seconds = std::trunc(expires.get<double>());
    if (std::isnan(seconds)) return true;
    return seconds > static_cast<double>(nowUnixSeconds);
  }
  std::optional<std::int64_t> seconds = toIntOrNull(expires);
  // An unsigned value beyond the signed range lies far in the future.
  return !seconds || *seconds > nowUnixSeconds;
}

BundleEnvelope journalOnlyKillSwitchEnvelope(const std::string& switchId, std::int64_t sequence,
                                             const std::string& scope, const std::optional<std::string>& scopeValue) {
  json payload = {{"switch_id", switchId}, {"scope", scope}};
  if (scopeValue) payload["scope_value"] = *scopeValue;
  // Without this flag isRetainableEnvelope would refuse the record.
  payload["engaged"] = true;
  return json{{"bundle_id", switchId},
              {"payload_kind", kKillSwitchKind},
              {"sequence", sequence},
              {"journal_only", true},
              {"payload", std::move(payload)}};
}

}  // namespace kq
