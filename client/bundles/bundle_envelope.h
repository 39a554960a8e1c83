#pragma once
// Policy bundle envelopes: server-signed JSON objects the client forwards to the core unchanged.
// The client reads only a few keys of them: the kind, the sequence, the bundle id, the expiry and
// the kill-switch payload.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

using BundleEnvelope = nlohmann::ordered_json;

inline constexpr const char* kKillSwitchKind = "kill_switch";

// An integer as it is, another number truncated toward zero, anything else (text, boolean,
// missing, out of range) absent.
std::optional<std::int64_t> readBundleInteger(const nlohmann::ordered_json& value);
// The key's text value, or absent when it is missing or not a text.
std::optional<std::string> envelopeText(const BundleEnvelope& envelope, const char* key);
std::optional<std::string> envelopeKind(const BundleEnvelope& envelope);
std::optional<std::string> envelopeBundleId(const BundleEnvelope& envelope);
std::optional<std::int64_t> envelopeSequence(const BundleEnvelope& envelope);

// A "kill_switch" envelope whose payload says "engaged": true (only the JSON true counts).
bool isEngagedKillSwitchEnvelope(const BundleEnvelope& envelope);
// Still worth keeping in the journal at `nowUnixSeconds`: an engaged kill switch whatever its
// expiry; any other kind unless its "expires_at" (truncated) has been reached.
bool isRetainableEnvelope(const BundleEnvelope& envelope, std::int64_t nowUnixSeconds);

// The journal-only record of an engaged switch the client keeps itself; never sent to the core.
BundleEnvelope journalOnlyKillSwitchEnvelope(const std::string& switchId, std::int64_t sequence,
                                             const std::string& scope, const std::optional<std::string>& scopeValue);

}  // namespace kq
