/*
 * Turns the body of a key registration answer into a LegacyKeyAnswer. The code decides first: one
 * value means a rejected credential, any other than 0 a refusal with a message, and 0 leads on to
 * the data. Required fields are checked before the answer is marked as issued, and a malformed one
 * throws FormatException, so a caller gets no half-filled issued answer.
 */
#include "client/secure_storage/legacy_keys/legacy_key_answer.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

LegacyKeyAnswer parseLegacyKeyAnswer(std::string_view body) {
  const nlohmann::ordered_json answer = decodeJson(body);
  if (!answer.is_object()) throw FormatException("Invalid response format");
  const auto& code = valueAt(answer, "code");
  LegacyKeyAnswer out;
  if (code.is_number_integer() && code.get<std::int64_t>() == 4007) {
    out.kind = LegacyKeyAnswer::Kind::invalidCredential;
    return out;
  }
  // A missing or non-integer code lands here too, with kind left at its default. A message that is
  // no string is kept as its JSON text, so 42 becomes "42".
  if (!code.is_number_integer() || code.get<std::int64_t>() != 0) {
    const auto& message = valueAt(answer, "message");
    out.message = message.is_string() ? message.get<std::string>() : message.dump();
    return out;
  }
  const auto& data = valueAt(answer, "data");
  if (!data.is_object()) throw FormatException("Invalid data format");
  const auto& keyId = valueAt(data, "key_id");
  const auto& encryptedKey = valueAt(data, "encrypted_key");
  const auto& expiresAt = valueAt(data, "expires_at");
  if (!keyId.is_string()) throw FormatException("Key registration answer without key_id");
  if (!encryptedKey.is_string()) throw FormatException("Key registration answer without encrypted_key");
  auto sealed = base64Decode(encryptedKey.get<std::string>());
  if (!sealed) throw FormatException("Key registration answer with an undecodable encrypted_key");
  // Null leaves expiresAt unset, while a wrong type such as "100" is rejected.
  if (!expiresAt.is_null() && !expiresAt.is_number_integer())
    throw FormatException("Key registration answer with a malformed expires_at");
  out.kind = LegacyKeyAnswer::Kind::issued;
  out.keyId = keyId.get<std::string>();
  out.encryptedKey = std::move(*sealed);
  if (expiresAt.is_number_integer()) out.expiresAt = expiresAt.get<std::int64_t>();
  // The optional fields are lenient: a refresh_credential or service_config of the wrong type is
  // ignored.
  if (const auto& credential = valueAt(data, "refresh_credential"); credential.is_string())
    out.refreshCredential = credential.get<std::string>();
  if (const auto& config = valueAt(data, "service_config"); config.is_object()) out.serviceConfig = config;
  return out;
}

}  // namespace kq
