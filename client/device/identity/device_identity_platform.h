#pragma once
// The device-identity seam: what the operating system tells about this machine. One implementation
// per platform (Linux here; Windows in windows_device_identity.cpp); tests supply their own. Every
// read answers none instead of failing. Qt-free, so the Windows build can compile it with mingw-w64.
#include <memory>
#include <optional>
#include <string>

#include "client/device/identity/machine_identity.h"

namespace kq {

// A hardware id in its platform-normalised form, with the platform's kind of id
// ("linux_machine_id"). The store's keyring mode binds its key-encryption key to it.
struct CanonicalHardwareId {
  std::string kind;
  std::string value;
};

class DeviceIdentityPlatform {
 public:
  virtual ~DeviceIdentityPlatform() = default;
  virtual std::string platformName() const = 0;                // "linux" or "windows"
  virtual std::optional<std::string> hostName() const = 0;     // none when it cannot be read
  virtual std::optional<std::string> homeDirectory() const = 0;  // USERPROFILE, only when unset HOME; empty is none
  virtual std::optional<std::string> osVersion() const = 0;
  // The release's product name (Linux: os-release PRETTY_NAME; Windows: the registry's, "10"
  // read as "11" from build 22000) and the computer's name; none when unknown.
  virtual std::optional<std::string> productName() const = 0;
  virtual std::optional<std::string> computerName() const = 0;
  virtual std::string machineId() const = 0;                   // "" when there is none
  virtual HardwareIdOutcome readSmbiosOutcome() const = 0;     // the firmware's system UUID
  // False where the firmware's UUID is never read, so that no run, whatever its rights, keys the
  // store to it: readSmbiosOutcome() then always answers absent "smbios_none".
  virtual bool readsFirmwareId() const = 0;
  // The canonical form of the hardware id, given with an ok reading; none where the platform
  // supplies none (no shipped platform does, so the store stays in its legacy key modes).
  virtual std::optional<CanonicalHardwareId> canonicalHardwareId() const = 0;
  // The first line of /etc/hostname, trimmed; none when it is missing, empty or unreadable, and
  // on platforms without the file.
  virtual std::optional<std::string> etcHostname() const = 0;

  // The platform this process runs on.
  static std::unique_ptr<DeviceIdentityPlatform> createNative();
};

// USERPROFILE when it is set (an empty value gives none, without falling through), else HOME.
std::optional<std::string> homeFromEnvironment(const char* userProfile, const char* home);

}  // namespace kq
