/*
 * Decides whether a stored bundle belongs to a scope and turns its JSON into a usable key with
 * record and hash. The two steps are independent: reading a bundle doesn't check its scope, so a
 * caller that needs both must call both.
 */
#include "client/secure_storage/identity_key_bundle.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// A missing or non-string member counts as a mismatch; the type test must precede get_ref, which
// throws on another type.
bool textEquals(const json& map, const char* key, const std::string& expected) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool keyBundleMatchesScope(const json& bundle, const IdentityScope& scope) {
  return bundle.is_object() && textEquals(bundle, "airport", scope.airportId) &&
         textEquals(bundle, "device", scope.deviceId) && textEquals(bundle, "account_owner", scope.accountOwner);
}

std::string keyHashOf(const Bytes& key) { return hexEncode(CryptoService::sha256(key)); }

AdoptedKeyBundle readKeyBundle(const json& bundle) {
  try {
    if (!bundle.is_object()) throw FormatException("bundle");
    const auto aesKey = bundle.find("aes_key");
    const auto keyInfo = bundle.find("key_info");
    const auto aesHash = bundle.find("aes_hash");
    if (aesKey == bundle.end() || !aesKey->is_string() || keyInfo == bundle.end() || aesHash == bundle.end() ||
        !aesHash->is_string())
      throw FormatException("bundle");
    std::optional<Bytes> key = base64Decode(aesKey->get_ref<const std::string&>());
    // Text that decodes to 31 bytes is wiped and refused; a failed decode leaves nothing to wipe.
    if (!key || key->size() != 32) {
      if (key) wipe(*key);
      throw FormatException("key");
    }
    AdoptedKeyBundle adopted{std::move(*key), KeyRecord::fromJson(*keyInfo), {}};
    adopted.keyHash = keyHashOf(adopted.key);
    // The hash is recomputed from the decoded key, so a stored 64-digit hash in upper case fails.
    if (adopted.record.source != ClientKeySource::remote || adopted.record.keyId.empty() ||
        !adopted.record.expiresAt || aesHash->get_ref<const std::string&>().size() != adopted.keyHash.size() ||
        !constantTimeEquals(toBytes(adopted.keyHash), toBytes(aesHash->get_ref<const std::string&>()))) {
      // The move gave the key bytes to adopted, so this copy is wiped.
      wipe(adopted.key);
      throw FormatException("record");
    }
    return adopted;
  } catch (const FormatException&) {
    // Only format errors are translated; other exception types pass through unchanged.
    throw StateError("invalid client key bundle");
  }
}

}  // namespace kq
