#pragma once
// The records of this device's standing with the panel, and the readers of the panel's answers to
// the device actions. The readers check every type and throw FormatException for a value of the
// wrong one; a missing key takes its default.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/device_enums.h"

namespace kq {

struct DeviceRegisterResult {
  bool success = false;
  DeviceRegisterError error = DeviceRegisterError::unknown;  // only when success is false
  std::optional<std::string> message;

  static DeviceRegisterResult ok() { return {true, DeviceRegisterError::unknown, std::nullopt}; }
  static DeviceRegisterResult failure(DeviceRegisterError error, std::optional<std::string> message) {
    return {false, error, std::move(message)};
  }
};

struct HeartbeatResult {
  bool valid = false;
  int nextInterval = 0;  // seconds
  bool kicked = false;
  bool notFound = false;
  std::optional<std::string> message;
  std::optional<std::string> subscriptionVersion;
};

struct DeviceRecord {
  std::string deviceId;
  std::string deviceName = "Unknown Device";
  std::string deviceType = "unknown";
  std::int64_t lastActive = 0;  // seconds since the Unix epoch
  bool isCurrent = false;
  bool isOnline = false;
  std::optional<std::string> clientVersion;

  nlohmann::ordered_json toMap() const;
  static DeviceRecord fromMap(const nlohmann::ordered_json& map);
};

struct DeviceListResult {
  bool success = false;
  int maxDevices = -1;
  std::vector<DeviceRecord> devices;
  std::optional<std::string> message;
  std::optional<bool> unlimited;

  static DeviceListResult failure(std::string message) { return {false, -1, {}, std::move(message), std::nullopt}; }
};

struct DeviceRemoveResult {
  bool success = false;
  std::optional<std::string> message;
};

// "device.list" data: "max_devices" (default 3, truncated), "unlimited", "devices".
DeviceListResult readDeviceList(const nlohmann::ordered_json& data);
// "device.register" data: checked field by field, nothing kept.
void checkRegistrationAnswer(const nlohmann::ordered_json& data);
// "device.heartbeat" data: "is_valid" (true), "next_heartbeat" (300), "subscription_version" (when a text).
HeartbeatResult readHeartbeatAnswer(const nlohmann::ordered_json& data);

}  // namespace kq
