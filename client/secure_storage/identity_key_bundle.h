#pragma once
// The identity key bundle: the scope's entry of "security_client_identity_key_bundle" that holds
// the client identity key the panel issued, its record, its hash and refresh credential, and the
// session fields of the account side.
//
//   {"airport", "device", "account_owner", "aes_key" (base64), "key_info" {"key_id", "source",
//    "created_at", "expires_at"}, "aes_hash" (hex SHA-256 of the key), "refresh_credential",
//    "completed_operation", "session_token", "completed_auth_operation", "completed_auth_data"}
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"

namespace kq {

// Exact matches of "airport", "device" and "account_owner" (a bundle without an owner matches no
// scope).
bool keyBundleMatchesScope(const nlohmann::ordered_json& bundle, const IdentityScope& scope);

struct AdoptedKeyBundle {
  Bytes key;  // 32 bytes
  ClientKeyRecord record;
  std::string keyHash;  // lower-case hex SHA-256 of the key
};
// The key, record and hash of a stored bundle; StateError "invalid client key bundle" for a key
// that is not 32 bytes, a record that is not a remote one with key id and expiry, or a hash that
// is not the key's.
AdoptedKeyBundle readKeyBundle(const nlohmann::ordered_json& bundle);

// Lower-case hex SHA-256 of the key bytes.
std::string keyHashOf(const Bytes& key);

}  // namespace kq
