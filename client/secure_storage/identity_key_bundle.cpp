#include "client/secure_storage/identity_key_bundle.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* sourceName(ClientKeySource source) {
  switch (source) {
    case ClientKeySource::local: return "local";
    case ClientKeySource::remote: return "remote";
    case ClientKeySource::derived: return "derived";
  }
  return "remote";
}

bool textEquals(const json& map, const char* key, const std::string& expected) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool keyBundleMatchesScope(const json& bundle, const IdentityScope& scope) {
  return bundle.is_object() && textEquals(bundle, "airport", scope.airportId) &&
         textEquals(bundle, "device", scope.deviceId) && textEquals(bundle, "account_owner", scope.accountOwner);
}

json keyRecordToJson(const ClientKeyRecord& record) {
  return json{{"key_id", record.keyId},
              {"source", sourceName(record.source)},
              {"created_at", record.createdAt},
              {"expires_at", record.expiresAt ? json(*record.expiresAt) : json(nullptr)}};
}

ClientKeyRecord keyRecordFromJson(const json& map) {
  if (!map.is_object()) throw FormatException("invalid key record");
  const auto keyId = map.find("key_id");
  const auto source = map.find("source");
  const auto created = map.find("created_at");
  const auto expires = map.find("expires_at");
  if (keyId == map.end() || !keyId->is_string() || source == map.end() || !source->is_string() ||
      created == map.end() || !created->is_number_integer() ||
      (expires != map.end() && !expires->is_null() && !expires->is_number_integer()))
    throw FormatException("invalid key record");
  ClientKeyRecord record;
  record.keyId = keyId->get<std::string>();
  const std::string& name = source->get_ref<const std::string&>();
  if (name == "remote") record.source = ClientKeySource::remote;
  else if (name == "local") record.source = ClientKeySource::local;
  else if (name == "derived") record.source = ClientKeySource::derived;
  else throw FormatException("invalid key record");
  record.createdAt = created->get<std::int64_t>();
  if (expires != map.end() && expires->is_number_integer()) record.expiresAt = expires->get<std::int64_t>();
  return record;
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
    if (!key || key->size() != 32) {
      if (key) wipe(*key);
      throw FormatException("key");
    }
    AdoptedKeyBundle adopted{std::move(*key), keyRecordFromJson(*keyInfo), {}};
    adopted.keyHash = keyHashOf(adopted.key);
    if (adopted.record.source != ClientKeySource::remote || adopted.record.keyId.empty() ||
        !adopted.record.expiresAt || aesHash->get_ref<const std::string&>().size() != adopted.keyHash.size() ||
        !constantTimeEquals(toBytes(adopted.keyHash), toBytes(aesHash->get_ref<const std::string&>()))) {
      wipe(adopted.key);
      throw FormatException("record");
    }
    return adopted;
  } catch (const FormatException&) {
    throw StateError("invalid client key bundle");
  }
}

}  // namespace kq
