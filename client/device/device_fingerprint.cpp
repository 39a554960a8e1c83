/*
 * Gathers what describes this device to the panel: a hashed machine id, OS version, time zone,
 * language, screen size and network kind. Each probe catches its own exceptions, logs them and
 * gives a fallback or nothing, so one failing source does not cost the rest of the record. The
 * machine id is read on a worker and kept in machineId_, which both hashing methods share and
 * clear after a failure. A table of collided ids serves to filter lists of device ids.
 */
#include "client/device/device_fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QDateTime>
#include <QLocale>

#include "client/device/identity/device_identity_platform.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The length check keeps short runs, and the empty text, from matching.
bool allDigits(std::string_view text, char digit) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [digit](char c) { return c == digit; });
}

// An empty text is left out just like a missing one, so the map never carries a blank value for
// these keys.
void putIfPresent(json& map, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) map[key] = *value;
}

}  // namespace

json DeviceFingerprintRecord::toMap() const {
  json map = json::object();
  putIfPresent(map, "device_hardware_id", hardwareId);
  putIfPresent(map, "device_os_version", osVersion);
  map["device_timezone"] = timeZone;
  map["device_language"] = language;
  putIfPresent(map, "screen_resolution", screenResolution);
  return map;
}

json DeviceNetworkInfo::toMap() const {
  json map = json::object();
  putIfPresent(map, "network_type", networkType);
  putIfPresent(map, "ip_address", ipAddress);
  return map;
}

// Case and outer blanks do not matter. The two fixed values match only with their dashes, while
// the repeated-digit test strips dashes first, so 32 times F is caught in either form. An empty
// text is no placeholder.
bool isPlaceholderHardwareUuid(std::string_view text) {
  const std::string uuid = toUpperAscii(trimmed(text));
  if (uuid.empty()) return false;
  if (uuid == "03000200-0400-0500-0006-000700080009" || uuid == "00020003-0004-0005-0006-000700080009") return true;
  std::string digits;
  std::copy_if(uuid.begin(), uuid.end(), std::back_inserter(digits), [](char c) { return c != '-'; });
  return allDigits(digits, '0') || allDigits(digits, 'F');
}

// The order of the tests is the precedence when several kinds are up at once: wifi with vpn gives
// "vpn", and "none" beats everything beside it.
std::string networkTypeFromKinds(const std::vector<std::string>& kinds) {
  const auto has = [&kinds](const char* kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  if (kinds.empty() || has("none")) return "none";
  if (has("vpn")) return "vpn";
  if (has("wifi")) return "wifi";
  if (has("mobile")) return "cellular";
  if (has("ethernet")) return "ethernet";
  return "unknown";
}

// The sign is written apart and the parts come from the magnitude, so minutes never turn negative:
// -12600 gives "-3:30:00.000000". Hours are not padded.
std::string utcOffsetText(int offsetSeconds) {
  const int magnitude = std::abs(offsetSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%s%d:%02d:%02d.000000", offsetSeconds < 0 ? "-" : "", magnitude / 3600,
                magnitude / 60 % 60, magnitude % 60);
  return text;
}

DeviceFingerprint::DeviceFingerprint(const DeviceIdentityPlatform& platform, CollidedDeviceIds collided)
    : platform_(platform), collided_(std::move(collided)) {}

// Both objects are deliberately never destroyed, so a worker still reading the machine id at exit
// keeps a valid platform. The collided table is empty here, so no id counts as collided through
// this instance.
DeviceFingerprint& DeviceFingerprint::instance() {
  static auto* platform = DeviceIdentityPlatform::createNative().release();
  static auto* fingerprint = new DeviceFingerprint(*platform, {});
  return *fingerprint;
}

QCoro::Task<std::string> DeviceFingerprint::machineId() {
  // Later calls await the stored read instead of starting another. A failed read stays stored as
  // well, which is why the callers that catch the failure reset it.
  if (!machineId_) {
    // The worker gets the platform's pointer and not this object, so it touches none of the
    // members.
    const DeviceIdentityPlatform* platform = &platform_;
    auto read = [platform] { return platform->machineId(); };
    machineId_.emplace(runOnWorker(std::move(read), "kq-machine-id"));
  }
  co_return co_await machineId_->get();
}

// An empty machine id is hashed like any other text here; hashedMachineIdIfPresent is the variant
// that gives nothing for it.
QCoro::Task<std::optional<std::string>> DeviceFingerprint::hashedMachineId() {
  try {
    co_return hashId(co_await machineId());
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get hardware ID: ") + e.what());
    machineId_.reset();  // read again next time
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> DeviceFingerprint::hashedMachineIdIfPresent() {
  try {
    const std::string id = co_await machineId();
    if (id.empty()) co_return std::nullopt;
    co_return hashId(id);
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get hardware ID: ") + e.what());
    machineId_.reset();
  }
  co_return std::nullopt;
}

std::string DeviceFingerprint::hashId(std::string_view text) { return sha256Hex(text); }

bool DeviceFingerprint::isKnownPlaceholderHardwareId(std::string_view id) const {
  return collided_.find(std::string(id)) != collided_.end();
}

std::optional<std::string> DeviceFingerprint::collidedKind(std::string_view id) const {
  const auto it = collided_.find(std::string(id));
  if (it == collided_.end()) return std::nullopt;
  return it->second;
}

// A preferred id found in the list wins alone, even if it is collided. Otherwise collided ids are
// dropped: with only a collided, {a, b} gives {b}. If all are collided the list comes back whole,
// so a filled list never ends up empty.
std::vector<std::string> DeviceFingerprint::dropCollidedDeviceIds(const std::vector<std::string>& ids,
                                                                  const std::optional<std::string>& preferred) const {
  if (preferred && std::find(ids.begin(), ids.end(), *preferred) != ids.end()) return {*preferred};
  std::vector<std::string> kept;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(kept),
               [this](const std::string& id) { return !isKnownPlaceholderHardwareId(id); });
  return kept.empty() ? ids : kept;
}

// Only the machine id is awaited; the other probes run one after another once it is there, and
// still run when it failed.
QCoro::Task<DeviceFingerprintRecord> DeviceFingerprint::collect() {
  DeviceFingerprintRecord record;
  record.hardwareId = co_await hashedMachineId();
  record.osVersion = osVersion();
  record.timeZone = timeZone();
  record.language = language();
  record.screenResolution = screenResolution();
  co_return record;
}

// The address is never filled in here, so toMap leaves out "ip_address".
DeviceNetworkInfo DeviceFingerprint::collectNetworkInfo() const { return {networkType(), std::nullopt}; }

std::optional<std::string> DeviceFingerprint::osVersion() const {
  try {
    return platform_.osVersion();
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get OS version: ") + e.what());
  }
  return std::nullopt;
}

std::string DeviceFingerprint::timeZone() const {
  try {
    return utcOffsetText(QDateTime::currentDateTime().offsetFromUtc());
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get timezone: ") + e.what());
  }
  return utcOffsetText(QDateTime::currentDateTime().offsetFromUtc());
}

std::string DeviceFingerprint::language() const {
  try {
    // Qt keeps no record of whether the locale's name carried a script, so the script stays out.
    const QLocale locale = QLocale::system();
    // These two name no real language, so they take the same "en" as a failure.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return "en";
    std::string name = QLocale::languageToCode(locale.language()).toStdString();
    // The territory is added only when known: "de_DE" with one, "de" without.
    if (locale.territory() != QLocale::AnyTerritory) name += "_" + QLocale::territoryToCode(locale.territory()).toStdString();
    return name;
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get language: ") + e.what());
  }
  return "en";
}

// Without a source set there is no value, and the key stays out of the record's map.
std::optional<std::string> DeviceFingerprint::screenResolution() const {
  try {
    if (sources_.screenResolution) return sources_.screenResolution();
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get screen resolution: ") + e.what());
  }
  return std::nullopt;
}

// No source gives no value at all, while a source that reports an empty list gives "none".
std::optional<std::string> DeviceFingerprint::networkType() const {
  try {
    if (sources_.connectionKinds) return networkTypeFromKinds(sources_.connectionKinds());
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceFingerprint] Failed to get network type: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace kq
