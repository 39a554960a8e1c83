#pragma once
// What the bundle runtime accepts of a policy bundle envelope from the panel: its shape, its kind
// and kind version, its validity and its Ed25519 signature under the deployment's trusted key,
// made over the canonical JSON of the envelope without its "signature".
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv {

using TrustKey = std::array<unsigned char, 32>;

struct BundleKind {
  const char* name;
  const char* idKey;  // the payload key naming the item an envelope of the kind sets; null for none
  int64_t minVersion;
  int64_t maxVersion;
};

// The kinds this runtime carries, in the order the capability lists them.
const std::vector<BundleKind>& bundleKinds();
const BundleKind* findBundleKind(const std::string& name);

// A JSON integer of 0 or more that fits 64 signed bits; -1 for anything else.
int64_t bundleSequence(const nlohmann::ordered_json& value);

// Members sorted by their names' UTF-16 code units, no white space; strings escaped as JSON
// requires and nothing more, numbers as the JSON writer writes them.
std::string canonicalJson(const nlohmann::ordered_json& value);

// Standard padded base64; none for anything else.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text);

// The trusted key from the "bundle_trust.json" text ({"public_key": base64 of 32 bytes}); none
// when the text says anything else.
std::optional<TrustKey> parseTrustDocument(const std::string& text);

// The empty text when the envelope may be staged; otherwise why not.
std::string checkEnvelope(const nlohmann::ordered_json& envelope, const TrustKey& key, int64_t nowUnixSeconds);

}  // namespace zuv
