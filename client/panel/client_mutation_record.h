#pragma once
// The journal record of one effect-class client mutation, its request fingerprint and the canonical
// parameter text both are built on. A record is filed under its fingerprint before the mutation is
// sent and removed once the panel's answer (or a matching receipt) settles it; a resend of the same
// request finds it and carries the same operation id and creation time.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/identity_text.h"

namespace kq {

struct ClientMutationRecord {
  std::string airportId;
  std::string deviceId;
  std::string accountOwner;  // may be empty
  std::string action;
  std::string requestFingerprint;  // 64 lower-case hex digits
  std::string operationId;         // a lower-case version-4 UUID
  std::int64_t operationCreatedAt = 0;  // Unix seconds
  nlohmann::ordered_json params = nlohmann::ordered_json::object();  // keys in sorted order
  bool sessionBound = false;
  std::string authorityKeyId;
  Bytes authorityKey;  // 0 or 32 bytes
  std::string authoritySessionToken;  // empty for a pre-auth record

  // The twelve members in field order.
  nlohmann::ordered_json toJson() const;
  // A stored map to a validated record; FormatException for a member of the wrong type.
  static ClientMutationRecord fromJson(const nlohmann::ordered_json& map);
  // Raises at the first violated field rule.
  void validate() const;
  // Every field but the params, which the fingerprint covers.
  bool equals(const ClientMutationRecord& other) const;
};

// A copy of the map with its keys inserted in ascending order.
nlohmann::ordered_json sortedKeyMap(const nlohmann::ordered_json& map);
std::string clientMutationRequestFingerprint(const std::string& accountOwner, const std::string& action,
                                             const std::string& airportId, const std::string& deviceId,
                                             const nlohmann::ordered_json& params, bool sessionBound);
// The receipt names the record's operation: same id, same creation time.
bool receiptMatches(const OperationReceipt& receipt, const ClientMutationRecord& record);

// Not empty, no blank at either end, at most maxBytes of UTF-8, no control characters.
bool isBoundedText(std::string_view text, std::size_t maxBytes);
bool isUuidV4Text(std::string_view text);

}  // namespace kq
