#pragma once
// Pieces of the store's key hierarchy that need no store state: the install salt's stored form,
// its tag, the diagnostic tag key and the two keyring documents as every start-up reads them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"

namespace kq {

inline constexpr int kMachineKeyIterations = 100000;

// Base64 text that decodes to exactly 32 bytes; anything else is no salt.
std::optional<Bytes> decodeInstallSalt(const std::optional<std::string>& stored);
// 8 hex digits: the first 4 bytes of SHA-256(salt-tag label | 0x00 | salt).
std::string saltTag(const Bytes& salt);
// HMAC-SHA-256(write key, diagnostic-tag label).
Bytes diagnosticTagKey(const Bytes& writeKey);
// Memo key of a derivation: hex SHA-256 of the password text, "|", salt tag.
std::string derivationMemoKey(std::string_view password, std::string_view saltTagText);

class StorageKeyringPair {
 public:
  enum class CopyState { absent, invalid, valid };
  struct Copy {
    CopyState state = CopyState::absent;
    std::vector<nlohmann::ordered_json> entries;  // objects with a text "kid"
    nlohmann::ordered_json document;              // the whole object of a valid copy, else null
  };

  // Each text is the stored preference value, none when missing or not text.
  static StorageKeyringPair fromTexts(const std::optional<std::string>& first, const std::optional<std::string>& second);

  const Copy& first() const { return first_; }
  const Copy& second() const { return second_; }
  // Entries of the first copy, then of the second, the first seen per "kid".
  std::vector<nlohmann::ordered_json> mergedEntries() const;
  // A damaged copy, or any entry at all.
  bool isInUse() const;

 private:
  Copy first_;
  Copy second_;
};

}  // namespace kq
