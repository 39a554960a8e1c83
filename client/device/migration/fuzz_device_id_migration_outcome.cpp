// The migration answer's readers over arbitrary input: a status and body text, and a Date header.
// Each gives a value; none may throw or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/migration/device_id_migration_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::optional<nlohmann::ordered_json> body;
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) body = std::move(doc);
  const kq::DeviceIdMigrationOutcome outcome = kq::deviceIdMigrationOutcome(status, body, text);
  (void)kq::migrationRetrySchedule(outcome.action, data[0]);
  (void)kq::serverClockOffset({{"Date", text}}, 1'700'000'000);
  (void)kq::bearerHeaders(text);
  return 0;
}
