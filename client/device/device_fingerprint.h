#pragma once
// What the panel learns about this machine besides its device id: the hashed machine id, the
// operating system, time zone, language and display of a registration, and the network kind of a
// heartbeat; and the rules that keep ids shared by many machines out of the device id (placeholder
// firmware UUIDs and the known collided derived ids). Each reader falls back on its own failure, so
// collecting never fails. UI thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"

namespace kq {

class DeviceIdentityPlatform;

// Derived device ids (32 lower-case hex digits) known to be shared by many machines, with a label.
using CollidedDeviceIds = std::map<std::string, std::string>;

struct DeviceFingerprintRecord {
  std::optional<std::string> hardwareId;
  std::optional<std::string> osVersion;
  std::string timeZone;
  std::string language;
  std::optional<std::string> screenResolution;

  // The registration's keys; time zone and language always, the others when not empty.
  nlohmann::ordered_json toMap() const;
};

struct DeviceNetworkInfo {
  std::optional<std::string> networkType;  // "none", "vpn", "wifi", "cellular", "ethernet", "unknown"
  std::optional<std::string> ipAddress;    // never filled by this client

  nlohmann::ordered_json toMap() const;
};

// Fixed placeholders, or 32 "0" or "F" digits once the dashes are gone (trimmed, any case). A
// text empty after trimming is no UUID, not a placeholder.
bool isPlaceholderHardwareUuid(std::string_view text);
// The network kind from the connection kinds reported now ("vpn", "wifi", "mobile", "ethernet",
// "none", ...): nothing or "none" gives "none"; a VPN wins over the link under it.
std::string networkTypeFromKinds(const std::vector<std::string>& kinds);
// A UTC offset as hours ":" minutes ":" seconds "." microseconds, "-" west of UTC (8:00:00.000000).
std::string utcOffsetText(int offsetSeconds);

class DeviceFingerprint {
 public:
  // What only the screens and the connectivity service know; none where nobody set them.
  struct Sources {
    std::function<std::optional<std::string>()> screenResolution;
    std::function<std::vector<std::string>()> connectionKinds;
  };

  DeviceFingerprint(const DeviceIdentityPlatform& platform, CollidedDeviceIds collided);
  DeviceFingerprint(const DeviceFingerprint&) = delete;
  DeviceFingerprint& operator=(const DeviceFingerprint&) = delete;
  // Over this machine, with the collided ids and sources the device wiring gives it.
  static DeviceFingerprint& instance();

  void setCollidedDeviceIds(CollidedDeviceIds collided) { collided_ = std::move(collided); }
  void setSources(Sources sources) { sources_ = std::move(sources); }

  // Lower-case hex SHA-256 of the machine id (a missing one hashed as ""); none on a failure.
  QCoro::Task<std::optional<std::string>> hashedMachineId();
  // As hashedMachineId, but none when the machine id is missing or empty.
  QCoro::Task<std::optional<std::string>> hashedMachineIdIfPresent();
  // SHA-256 over the text's bytes; the ids are ASCII.
  static std::string hashId(std::string_view text);

  bool isKnownPlaceholderHardwareId(std::string_view id) const;
  // The collision kind label of a known collided id ("A", "B", "C1", ...).
  std::optional<std::string> collidedKind(std::string_view id) const;
  // [preferred] when the list holds it; else the ids outside the collided table; else all of them.
  std::vector<std::string> dropCollidedDeviceIds(const std::vector<std::string>& ids,
                                                 const std::optional<std::string>& preferred = std::nullopt) const;

  QCoro::Task<DeviceFingerprintRecord> collect();
  DeviceNetworkInfo collectNetworkInfo() const;
  std::optional<std::string> osVersion() const;
  std::string timeZone() const;
  std::string language() const;
  std::optional<std::string> screenResolution() const;
  std::optional<std::string> networkType() const;

 private:
  QCoro::Task<std::string> machineId();

  const DeviceIdentityPlatform& platform_;
  CollidedDeviceIds collided_;
  Sources sources_;
  std::optional<SharedTask<std::string>> machineId_;  // read once per process
};

}  // namespace kq
