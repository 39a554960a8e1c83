#pragma once
// Where the request key came from and when it expires, stored as JSON text beside the key.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/secure_storage_enums.h"

namespace kq {

struct KeyRecord {
  // "local_" + Unix seconds + "_" + 16 lower-case hex digits for a local key; the panel's id otherwise.
  std::string keyId;
  KeySource source = KeySource::remote;
  std::int64_t createdAt = 0;             // Unix seconds
  std::optional<std::int64_t> expiresAt;  // Unix seconds; none: never expires

  // {"key_id", "source", "created_at", "expires_at"}. FormatException for a record without a text
  // "key_id", an integer "created_at" or a known "source", or with an "expires_at" that is neither
  // an integer nor null.
  static KeyRecord fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  // Still valid during its expiry second.
  bool isExpired(std::int64_t nowSeconds) const { return expiresAt && *expiresAt < nowSeconds; }

  bool operator==(const KeyRecord&) const = default;
};

}  // namespace kq
