// The accepted answer's new id and secrets.
#include "client/device/migration/device_id_migration_answer.h"

#include <algorithm>

#include "client/device/device_fingerprint.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"

namespace kq {

using nlohmann::ordered_json;

// The type is tested first because get_ref throws on a value that is not a string; a number such
// as 42 is refused instead of raising.
bool isValidNewDeviceId(const ordered_json& newId, std::string_view oldId, const DeviceFingerprint& fingerprint) {
  if (!newId.is_string()) return false;
  const auto& id = newId.get_ref<const std::string&>();
  // The size test matters on its own, since all_of is true for an empty string.
  const bool lowerHex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
  return lowerHex && id != oldId && !fingerprint.isKnownPlaceholderHardwareId(id);
}

std::optional<MigrationSecrets> decryptMigrationSecrets(const RsaPrivateKey& key, const std::string& encryptedKey,
                                                        const std::string& encryptedCredential) {
  // Both texts are decoded before any private-key work, so one malformed value refuses the pair.
  const auto keyCipher = base64Decode(encryptedKey);
  const auto credentialCipher = base64Decode(encryptedCredential);
  if (!keyCipher || !credentialCipher) return std::nullopt;
  try {
    Bytes clientKey = CryptoService::rsaOaepDecrypt(*keyCipher, key);
    Bytes credentialBytes = CryptoService::rsaOaepDecrypt(*credentialCipher, key);
    std::string credential = toText(credentialBytes);
    // Wiped before the checks below, so the refusing path leaves no decrypted buffer behind
    // either.
    wipe(credentialBytes);
    // The prefix counts towards the 128: "rcr_" plus 124 ASCII characters passes, plus 125 does
    // not.
    const bool credentialOk = isValidUtf8(credential) && credential.starts_with(kRefreshCredentialPrefix) &&
                              utf16Length(credential) <= 128;
    if (clientKey.size() != 32 || !credentialOk) {
      wipe(clientKey);
      return std::nullopt;
    }
    return MigrationSecrets{std::move(clientKey), std::move(credential)};
  } catch (const std::exception&) {
    // A ciphertext sealed to another key ends here, indistinguishable to the caller from bad
    // base64.
    return std::nullopt;
  }
}

}  // namespace kq
