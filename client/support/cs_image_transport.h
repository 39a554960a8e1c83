#pragma once
// Chat images over the panel's V3 origin ("/api/v3/client/cs/image"): each request authorised by
// the session's bearer token, the key id and a keyed proof over the request's identity; the
// upload's answer an encrypted, signed envelope that is verified before it is opened.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"

namespace kq {

class Clock;

class CsImageTransport {
 public:
  static constexpr const char* kPath = "/api/v3/client/cs/image";
  static constexpr std::size_t kMaxImageBytes = 5242880;
  static constexpr std::size_t kMaxUploadBodyBytes = 5246976;  // 5 MiB + 4 KiB
  static constexpr std::size_t kUploadAnswerLimit = 65536;
  static constexpr std::size_t kDownloadLimit = 5242880;
  static constexpr std::int64_t kFreshnessSeconds = 300;

  // Lower-case hex HMAC-SHA-256 under the ASCII hex SHA-256 of `key` over the label, one zero
  // byte, then each field as a 4-byte big-endian length and its bytes.
  static std::string proof(std::string_view label, const std::vector<std::string>& fields, const Bytes& key);
  // The proof message itself (what proof signs).
  static std::string proofMessage(std::string_view label, const std::vector<std::string>& fields);

  // The decrypted answer object of an upload: its shape, its freshness and its signature are
  // checked before anything is decrypted. EncryptedHttpException code 500 on every refusal.
  static nlohmann::ordered_json openReply(const std::string& bytes, const Bytes& key, const Clock& clock);
};

}  // namespace kq
