/*
 * Converts a key record to and from its JSON form. Reading checks each member's type before
 * building the record, so a malformed one throws instead of yielding defaults, and what toJson
 * writes has the member types that fromJson expects.
 */
#include "client/secure_storage/key_record.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

KeyRecord KeyRecord::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatException("key record is not an object");
  const auto& keyId = valueAt(json, "key_id");
  const auto& createdAt = valueAt(json, "created_at");
  const auto& expiresAt = valueAt(json, "expires_at");
  const auto& sourceName = valueAt(json, "source");
  if (!keyId.is_string()) throw FormatException("key record without key_id");
  if (!createdAt.is_number_integer()) throw FormatException("key record without created_at");
  // A source that is not text ends up as nullopt, just like an unknown name, so one check covers
  // both.
  const auto source = sourceName.is_string() ? enumFromName<KeySource>(sourceName.get<std::string>()) : std::nullopt;
  if (!source) throw FormatException("key record with an unknown source");
  KeyRecord record{keyId.get<std::string>(), *source, createdAt.get<std::int64_t>(), std::nullopt};
  // A fractional number such as 1.5 or a quoted number is refused, not read as "never expires".
  if (expiresAt.is_number_integer()) record.expiresAt = expiresAt.get<std::int64_t>();
  else if (!expiresAt.is_null()) throw FormatException("key record with a malformed expires_at");
  return record;
}

nlohmann::ordered_json KeyRecord::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["key_id"] = keyId;
  json["source"] = std::string(enumName(source));
  json["created_at"] = createdAt;
  // The member is written even without an expiry, as null, which fromJson reads back as none.
  json["expires_at"] = expiresAt ? nlohmann::ordered_json(*expiresAt) : nlohmann::ordered_json(nullptr);
  return json;
}

}  // namespace kq
