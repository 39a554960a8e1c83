/*
 * Turns the panel's JSON answers to the device actions into plain records, stopping at the first
 * value of a wrong type. Each reader checks that the answer is a map, then pulls fields through
 * the optional helpers, which tell absent from wrong: absent gives nullopt and lets the reader
 * pick its default, wrong throws FormatException. Device entries go through DeviceRecord::fromMap,
 * so a list and a registration answer are held to the same rules.
 */
#include "client/device/device_answers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// A key holding null counts as missing, so it takes the default instead of failing the type check.
// The pointer leads into the map and lasts only as long as it.
const json* member(const json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void wrongType(const char* what, const char* key) {
  throw FormatException(std::string(what) + ": \"" + key + "\" has the wrong type");
}

const json& requireMap(const json& value, const char* what) {
  if (!value.is_object()) throw FormatException(std::string(what) + ": not a map");
  return value;
}

std::optional<std::string> optionalText(const json& map, const char* key, const char* what) {
  const json* value = member(map, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(what, key);
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const json& map, const char* key, const char* what) {
  const json* value = member(map, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongType(what, key);
  return value->get<bool>();
}

// A number truncated towards zero; out of range or not finite is a wrong value.
std::optional<std::int64_t> optionalWhole(const json& map, const char* key, const char* what) {
  const json* value = member(map, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // Above the signed maximum the read below would wrap, 9223372036854775808 turning negative.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      wrongType(what, key);
    return value->get<std::int64_t>();
  }
  if (!value->is_number_float()) wrongType(what, key);
  const double number = std::trunc(value->get<double>());
  // The limit lies a little under the int64 maximum of about 9.22e18, so the cast below is always
  // defined; 1e300 ends here.
  if (!std::isfinite(number) || std::fabs(number) > 9.0e18) wrongType(what, key);
  return static_cast<std::int64_t>(number);
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647.
int clampedInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// One bad entry fails the whole list; a missing or null list is an empty one.
std::vector<DeviceRecord> readDevices(const json& map, const char* what) {
  std::vector<DeviceRecord> devices;
  const json* list = member(map, "devices");
  if (!list) return devices;
  if (!list->is_array()) wrongType(what, "devices");
  devices.reserve(list->size());
  for (const json& entry : *list) devices.push_back(DeviceRecord::fromMap(entry));
  return devices;
}

}  // namespace

json DeviceRecord::toMap() const {
  json map = {{"device_id", deviceId}, {"device_name", deviceName}, {"device_type", deviceType},
              {"last_active", lastActive}, {"is_current", isCurrent}, {"is_online", isOnline}};
  if (clientVersion) map["client_version"] = *clientVersion;
  return map;
}

// Defaults replace only missing or null values, so a device name sent as an empty text stays
// empty.
DeviceRecord DeviceRecord::fromMap(const json& map) {
  constexpr const char* what = "device entry";
  requireMap(map, what);
  DeviceRecord record;
  record.deviceId = optionalText(map, "device_id", what).value_or("");
  record.deviceName = optionalText(map, "device_name", what).value_or("Unknown Device");
  record.deviceType = optionalText(map, "device_type", what).value_or("unknown");
  record.lastActive = optionalWhole(map, "last_active", what).value_or(0);
  record.isCurrent = optionalBool(map, "is_current", what).value_or(false);
  record.isOnline = optionalBool(map, "is_online", what).value_or(false);
  record.clientVersion = optionalText(map, "client_version", what);
  return record;
}

DeviceListResult readDeviceList(const json& data) {
  constexpr const char* what = "device list";
  requireMap(data, what);
  DeviceListResult result;
  result.success = true;
  result.maxDevices = clampedInt(optionalWhole(data, "max_devices", what).value_or(3));
  // Read for its type check alone; the number is dropped.
  optionalWhole(data, "current_devices", what);
  result.unlimited = optionalBool(data, "unlimited", what);
  result.devices = readDevices(data, what);
  return result;
}

// The helpers' results are discarded on purpose: returning without a throw is the whole answer.
void checkRegistrationAnswer(const json& data) {
  constexpr const char* what = "device registration";
  requireMap(data, what);
  optionalText(data, "device_id", what);
  for (const char* key : {"registered_at", "max_devices", "current_devices"}) optionalWhole(data, key, what);
  optionalBool(data, "unlimited", what);
  readDevices(data, what);
}

HeartbeatResult readHeartbeatAnswer(const json& data) {
  constexpr const char* what = "device heartbeat";
  requireMap(data, what);
  HeartbeatResult result;
  result.valid = optionalBool(data, "is_valid", what).value_or(true);
  const json* next = member(data, "next_heartbeat");
  // Stricter than optionalWhole, which would truncate: 30.5 fails here instead of becoming 30, and
  // so does 300.0.
  if (next && !next->is_number_integer()) wrongType(what, "next_heartbeat");
  result.nextInterval = next ? clampedInt(optionalWhole(data, "next_heartbeat", what).value_or(300)) : 300;
  // A version of another type is ignored, not refused, so the number 12 leaves the field empty.
  if (const json* version = member(data, "subscription_version"); version && version->is_string())
    result.subscriptionVersion = version->get<std::string>();
  return result;
}

}  // namespace kq
