/*
 * Converts mutation records to and from JSON, checks them, and computes the fingerprint that ties
 * a record to its request. fromJson() checks member types while reading and then hands the filled
 * record to validate(), which applies the field limits, the catalogue rules and, last, a
 * recomputed fingerprint. toJson() writes without checking. Code that fills a record by hand must
 * therefore set the fingerprinted fields first and the fingerprint after them.
 */
#include "client/panel/client_mutation_record.h"

#include <algorithm>
#include <array>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/identity_text.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Hashed ahead of the fields. Changing this text changes all fingerprints, and records stored
// earlier would then fail validate().
constexpr std::string_view kFingerprintLabel = "tessoran/client-mutation-request/v1";

// Returns a reference into the map, so the map must outlive its use; fromJson() copies the text at
// once. With nonEmpty false an empty string passes, but a missing or non-text member is still
// refused.
const std::string& requiredText(const json& map, const char* key, bool nonEmpty) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string() || (nonEmpty && it->get_ref<const std::string&>().empty()))
    throw FormatException("invalid persisted mutation field");
  return it->get_ref<const std::string&>();
}

}  // namespace

// ordered_json keeps insertion order, so adding the keys in canonical order is what sorts them.
// Nested maps are copied with their own order unchanged.
json sortedKeyMap(const json& map) {
  json out = json::object();
  for (const std::string& key : canonicalKeyOrder(map)) out[key] = map.at(key);
  return out;
}

std::string clientMutationRequestFingerprint(const std::string& accountOwner, const std::string& action,
                                             const std::string& airportId, const std::string& deviceId,
                                             const json& params, bool sessionBound) {
  std::string bytes(kFingerprintLabel);
  // The string_view does not include the literal's terminator, so the separating NUL has to be
  // added explicitly.
  bytes.push_back('\0');
  // This order is part of the hash and differs from the parameter order. The params enter as
  // canonical JSON, so the order of their members does not matter.
  const std::array<std::string, 6> texts{airportId,   deviceId, accountOwner, action, sessionBound ? "1" : "0",
                                         canonicalJson(params)};
  // Without the length prefixes, device "dev-1" with owner "user-7" would give the same bytes as
  // device "dev-1u" with owner "ser-7".
  for (const std::string& text : texts) appendLengthPrefixed(bytes, text);
  return hexEncode(CryptoService::sha256(std::string_view(bytes)));
}

bool receiptMatches(const OperationReceipt& receipt, const ClientMutationRecord& record) {
  return receipt.id == record.operationId && receipt.createdAt == record.operationCreatedAt;
}

bool isBoundedText(std::string_view text, std::size_t maxBytes) { return isIdentityText(text, maxBytes); }

bool isUuidV4Text(std::string_view text) {
  // The UUID check must come first, as it ensures that positions 14 and 19 exist. In
  // "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b" they hold the version digit 4 and the variant digit 8.
  return isCanonicalUuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

json ClientMutationRecord::toJson() const {
  json key = json::array();
  // Written as a list of numbers, the form fromJson() reads back; an empty key becomes an empty
  // list.
  for (std::uint8_t b : authorityKey) key.push_back(b);
  return json{{"airport_id", airportId},
              {"device_id", deviceId},
              {"account_owner", accountOwner},
              {"action", action},
              {"request_fingerprint", requestFingerprint},
              {"operation_id", operationId},
              {"operation_created_at", operationCreatedAt},
              {"params", params},
              {"session_bound", sessionBound},
              {"authority_key_id", authorityKeyId},
              {"authority_key", std::move(key)},
              {"authority_session_token", authoritySessionToken}};
}

ClientMutationRecord ClientMutationRecord::fromJson(const json& map) {
  const auto params = map.find("params");
  // find() gives end() for a value that is not an object, so a stored array or null also ends here
  // as a FormatException.
  if (params == map.end() || !params->is_object()) throw FormatException("invalid persisted mutation params");
  ClientMutationRecord record;
  record.airportId = requiredText(map, "airport_id", true);
  record.deviceId = requiredText(map, "device_id", true);
  record.action = requiredText(map, "action", true);
  record.requestFingerprint = requiredText(map, "request_fingerprint", true);
  record.operationId = requiredText(map, "operation_id", true);
  record.authorityKeyId = requiredText(map, "authority_key_id", true);
  // Owner and token may be empty at this stage; validate() decides from sessionBound whether the
  // token is required.
  record.accountOwner = requiredText(map, "account_owner", false);
  record.authoritySessionToken = requiredText(map, "authority_session_token", false);
  const auto createdAt = map.find("operation_created_at");
  if (createdAt == map.end() || !createdAt->is_number_integer()) throw FormatException("invalid persisted mutation time");
  record.operationCreatedAt = createdAt->get<std::int64_t>();
  const auto sessionBound = map.find("session_bound");
  record.sessionBound = sessionBound != map.end() && sessionBound->is_boolean() && sessionBound->get<bool>();
  const auto key = map.find("authority_key");
  // A missing key or one that is not a list leaves authorityKey empty, which validate() accepts. A
  // bad element inside a list is an error.
  if (key != map.end() && key->is_array()) {
    for (const json& b : *key) {
      // The type test must precede get(), which throws the library's own error on text. The range
      // test must precede the cast, which would turn 256 into 0.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        throw FormatException("invalid persisted mutation field");
      record.authorityKey.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
  }
  record.params = *params;
  // Rule violations leave here as ArgumentError or StateError, so callers have to expect more than
  // FormatException.
  record.validate();
  return record;
}

void ClientMutationRecord::validate() const {
  if (!isBoundedText(airportId, 128)) throw ArgumentError("airportId");
  if (!isBoundedText(deviceId, 64)) throw ArgumentError("deviceId");
  if (!accountOwner.empty() && !isBoundedText(accountOwner, 512)) throw ArgumentError("accountOwner");
  if (!isBoundedText(authorityKeyId, 128)) throw ArgumentError("authorityKeyId");
  if (!authorityKey.empty() && authorityKey.size() != 32) throw ArgumentError("authorityKey");
  if (sessionBound && !isBoundedText(authoritySessionToken, 4096)) throw ArgumentError("authoritySessionToken");
  // Together with the line above, this ties the token to the route: required when session-bound,
  // forbidden otherwise.
  if (!sessionBound && !authoritySessionToken.empty()) throw ArgumentError("pre-auth authoritySessionToken");

  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  if (!entry) throw StateError("unknown persisted mutation action");
  if (entry->effect != ClientMutationEffect::effect) throw StateError("non-durable action must not be persisted");
  // Both sides are booleans. "auth.forget" in a session-bound record compares false with true and
  // is refused.
  if ((entry->route == ClientMutationRoute::session) != sessionBound)
    throw StateError("persisted mutation route class mismatch");

  if (!isUuidV4Text(operationId) || operationCreatedAt <= 0)
    throw StateError("invalid pending client mutation operation");
  if (params.contains("timestamp") || params.contains("signature"))
    throw StateError("persisted mutation params carry transport fields");
  // Also vouches for the fingerprint's own format, since only the exact hex text computed here can
  // match.
  if (clientMutationRequestFingerprint(accountOwner, action, airportId, deviceId, params, sessionBound) !=
      requestFingerprint)
    throw StateError("persisted mutation fingerprint mismatch");
}

bool ClientMutationRecord::equals(const ClientMutationRecord& other) const {
  // Params changed without a new fingerprint still compare equal, so the result is meaningful only
  // for records that pass validate().
  return airportId == other.airportId && deviceId == other.deviceId && accountOwner == other.accountOwner &&
         action == other.action && requestFingerprint == other.requestFingerprint &&
         operationId == other.operationId && operationCreatedAt == other.operationCreatedAt &&
         sessionBound == other.sessionBound && authorityKeyId == other.authorityKeyId &&
         authorityKey == other.authorityKey && authoritySessionToken == other.authoritySessionToken;
}

}  // namespace kq
