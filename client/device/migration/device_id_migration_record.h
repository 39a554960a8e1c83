#pragma once
// The journal of one device-id migration, kept in the identity slot
// "security_device_id_migration_v1": one record per installation. Every step of the migration
// writes the record before it acts, so a crash at any point is followed by the same step again.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/device_enums.h"

namespace kq {

inline constexpr const char* kDeviceIdMigrationSlot = "security_device_id_migration_v1";

struct DeviceIdMigrationRecord {
  DeviceIdMigrationState state = DeviceIdMigrationState::backoff;
  std::optional<std::string> airport;
  std::optional<std::string> from;
  std::optional<std::string> kind;
  std::int64_t attempts = 0;
  std::int64_t nextAttemptAt = 0;
  std::optional<std::string> operationId;
  std::optional<std::int64_t> operationCreatedAt;
  std::optional<std::string> publicKey;
  std::optional<std::string> privateKey;
  std::optional<nlohmann::ordered_json> immutableRequestBody;
  std::optional<std::string> sessionDigest;
  std::optional<std::string> newDeviceId;
  std::optional<nlohmann::ordered_json> response;
  std::optional<std::int64_t> doneAt;
  DeviceIdMigrationRelogin relogin = DeviceIdMigrationRelogin::none;
  bool sessionProven = false;
  bool slotInherited = false;

  // "malformed_root" or "unknown_version"; none when the stored form is valid.
  static std::optional<std::string> validate(const nlohmann::ordered_json& object);
  static std::optional<DeviceIdMigrationRecord> fromJson(const std::optional<nlohmann::ordered_json>& object);
  nlohmann::ordered_json toJson() const;

  // A committed or done record of this airport that carries the new id.
  bool namesMigratedId(const std::string& airportId) const;

  // The operation abandoned: only the replaced id and the schedule stay.
  DeviceIdMigrationRecord backoff(std::int64_t newAttempts, std::int64_t nextAt) const;
  // The same operation, tried again later.
  DeviceIdMigrationRecord rescheduled(std::int64_t newAttempts, std::int64_t nextAt) const;
  // The switch completed; a re-login is owed when a session was sent with the request.
  DeviceIdMigrationRecord asDone(std::int64_t now) const;
  DeviceIdMigrationRecord withReloginDone() const;
};

}  // namespace kq
