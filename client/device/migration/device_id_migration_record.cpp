/*
 * Turns the stored JSON of a device-id move into a record and back, and derives the next record
 * from the present one. Parsing runs the slot's validator first and then reads field by field, so
 * the field readers only need to give defaults for what the validator lets through. Most derived
 * records start empty and copy what they keep, which is how keys and operation data drop out; a
 * rescheduled one copies everything. All of them are new values: the source stays unchanged, and
 * saving the result is up to the caller.
 */
#include "client/device/migration/device_id_migration_record.h"

#include <limits>

#include "client/secure_storage/operation_journal.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

// A missing key, a null or another type gives no value, where a direct get would throw.
std::optional<std::string> textOf(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An unsigned value past the signed range is held as the largest signed one, never wrapped.
std::optional<std::int64_t> intOf(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  // True for signed and unsigned integers alike; a fraction such as 1.5 gives no value.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // For example, 18446744073709551615 becomes 9223372036854775807, where a plain conversion would
  // give -1.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return kMax;
  return it->get<std::int64_t>();
}

// Neither the text "true" nor the number 1 counts as true.
bool exactlyTrue(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An empty value leaves its key out instead of writing null.
template <typename T>
void putIf(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::optional<std::string> DeviceIdMigrationRecord::validate(const ordered_json& object) {
  // One validator for this slot: the store's identity-slot reader uses the same one.
  const auto error = parseIdentityStorageRecord(kDeviceIdMigrationSlot, object);
  if (!error) return std::nullopt;
  return error->code;
}

std::optional<DeviceIdMigrationRecord> DeviceIdMigrationRecord::fromJson(const std::optional<ordered_json>& object) {
  // Must come before any field is read, since the lines below rely on its result.
  if (!object || validate(*object)) return std::nullopt;
  const ordered_json& o = *object;
  DeviceIdMigrationRecord r;
  // Dereferenced without a check because validation has already refused a missing or unknown
  // state.
  r.state = *enumFromName<DeviceIdMigrationState>(o["state"].get<std::string>());
  r.airport = textOf(o, "airport");
  r.from = textOf(o, "from");
  r.kind = textOf(o, "kind");
  r.attempts = intOf(o, "attempts").value_or(0);
  r.nextAttemptAt = intOf(o, "next_attempt_at").value_or(0);
  r.operationId = textOf(o, "operation_id");
  r.operationCreatedAt = intOf(o, "operation_created_at");
  r.publicKey = textOf(o, "public_key");
  r.privateKey = textOf(o, "private_key");
  if (const auto body = o.find("immutable_request_body"); body != o.end() && body->is_object())
    r.immutableRequestBody = ordered_json(*body);
  r.sessionDigest = textOf(o, "session_digest");
  r.newDeviceId = textOf(o, "new_device_id");
  if (const auto response = o.find("response"); response != o.end() && response->is_object())
    r.response = ordered_json(*response);
  r.doneAt = intOf(o, "done_at");
  const auto relogin = textOf(o, "relogin");
  // Unlike the state, an unknown name here does not refuse the record; it reads as no re-login
  // owed.
  r.relogin = relogin ? enumFromName<DeviceIdMigrationRelogin>(*relogin).value_or(DeviceIdMigrationRelogin::none)
                      : DeviceIdMigrationRelogin::none;
  r.sessionProven = exactlyTrue(o, "session_proven");
  r.slotInherited = exactlyTrue(o, "slot_inherited");
  return r;
}

ordered_json DeviceIdMigrationRecord::toJson() const {
  ordered_json out = ordered_json::object();
  // The validator refuses a record without this version, so it has to be written each time.
  out["v"] = 1;
  out["state"] = std::string(enumName(state));
  putIf(out, "airport", airport);
  putIf(out, "from", from);
  putIf(out, "kind", kind);
  out["attempts"] = attempts;
  out["next_attempt_at"] = nextAttemptAt;
  putIf(out, "operation_id", operationId);
  putIf(out, "operation_created_at", operationCreatedAt);
  putIf(out, "public_key", publicKey);
  putIf(out, "private_key", privateKey);
  putIf(out, "immutable_request_body", immutableRequestBody);
  putIf(out, "session_digest", sessionDigest);
  putIf(out, "new_device_id", newDeviceId);
  putIf(out, "response", response);
  putIf(out, "done_at", doneAt);
  out["relogin"] = std::string(enumName(relogin));
  out["session_proven"] = sessionProven;
  out["slot_inherited"] = slotInherited;
  return out;
}

// An empty airport equals no id, so a record without one names nothing.
bool DeviceIdMigrationRecord::namesMigratedId(const std::string& airportId) const {
  return (state == DeviceIdMigrationState::committed || state == DeviceIdMigrationState::done) &&
         airport == airportId && newDeviceId.has_value();
}

// Starts from an empty record, so the operation, the key pair, the response and the new id are
// gone, and the flags return to false.
DeviceIdMigrationRecord DeviceIdMigrationRecord::backoff(std::int64_t newAttempts, std::int64_t nextAt) const {
  DeviceIdMigrationRecord r;
  r.state = DeviceIdMigrationState::backoff;
  r.airport = airport;
  r.from = from;
  r.kind = kind;
  r.attempts = newAttempts;
  r.nextAttemptAt = nextAt;
  return r;
}

// Keeps the operation id, keys and request body, so the next try can resend the same operation.
DeviceIdMigrationRecord DeviceIdMigrationRecord::rescheduled(std::int64_t newAttempts, std::int64_t nextAt) const {
  DeviceIdMigrationRecord r = *this;
  r.attempts = newAttempts;
  r.nextAttemptAt = nextAt;
  return r;
}

// The private key, request body and response are left behind, and the attempts and next time fall
// back to 0.
DeviceIdMigrationRecord DeviceIdMigrationRecord::asDone(std::int64_t now) const {
  DeviceIdMigrationRecord r;
  r.state = DeviceIdMigrationState::done;
  r.airport = airport;
  r.from = from;
  r.kind = kind;
  r.sessionDigest = sessionDigest;
  r.newDeviceId = newDeviceId;
  r.sessionProven = sessionProven;
  r.slotInherited = slotInherited;
  r.doneAt = now;
  // With a session digest the re-login is pending; without one there was no session to renew, so
  // none is owed.
  r.relogin = sessionDigest ? DeviceIdMigrationRelogin::pending : DeviceIdMigrationRelogin::none;
  return r;
}

// The session digest is dropped here, as it was kept only while the re-login was owed.
DeviceIdMigrationRecord DeviceIdMigrationRecord::withReloginDone() const {
  DeviceIdMigrationRecord r;
  r.state = state;
  r.airport = airport;
  r.from = from;
  r.kind = kind;
  r.newDeviceId = newDeviceId;
  r.doneAt = doneAt;
  r.sessionProven = sessionProven;
  r.slotInherited = slotInherited;
  r.relogin = DeviceIdMigrationRelogin::done;
  return r;
}

}  // namespace kq
