// The migration record's reader over arbitrary JSON: a record or none, and a record read back from
// its own form is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/device/migration/device_id_migration_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = nlohmann::ordered_json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (json.is_discarded()) return 0;
  (void)kq::DeviceIdMigrationRecord::validate(json);
  const auto record = kq::DeviceIdMigrationRecord::fromJson(json);
  if (!record) return 0;
  const nlohmann::ordered_json written = record->toJson();
  const auto again = kq::DeviceIdMigrationRecord::fromJson(written);
  if (!again || again->toJson() != written) std::abort();
  (void)record->namesMigratedId("airport-1");
  (void)record->asDone(1).toJson();
  (void)record->withReloginDone().toJson();
  (void)record->backoff(1, 2).toJson();
  return 0;
}
