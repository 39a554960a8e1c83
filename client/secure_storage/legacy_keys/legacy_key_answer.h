#pragma once
// The panel's answer to a legacy key registration (the body of a 200 answer), read defensively:
// it comes from the network before anything vouches for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"

namespace kq {

struct LegacyKeyAnswer {
  enum class Kind {
    issued,             // "code" 0
    invalidCredential,  // "code" 4007: the refresh credential was refused
    refused,            // any other code
  };
  Kind kind = Kind::refused;
  std::string message;  // refused: the answer's "message", "null" when absent

  // issued
  Bytes encryptedKey;  // decoded from base64, still RSA-OAEP sealed
  std::string keyId;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::string> refreshCredential;
  std::optional<nlohmann::ordered_json> serviceConfig;  // an object
};

// FormatException for a body that is not JSON (the decoder's), not an object ("Invalid response
// format"), or an issued answer whose "data" is not an object ("Invalid data format") or lacks a
// text "key_id", a base64 text "encrypted_key" or an integer or null "expires_at".
LegacyKeyAnswer parseLegacyKeyAnswer(std::string_view body);

}  // namespace kq
