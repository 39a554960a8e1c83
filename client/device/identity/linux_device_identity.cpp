// The device-identity inputs on Linux: gethostname, /etc/hostname, USERPROFILE/HOME and
// /etc/machine-id. The SMBIOS system UUID is not one of them (see readSmbiosOutcome).
#ifndef _WIN32
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/device/identity/device_identity_platform.h"

namespace kq {
namespace {

std::optional<std::string> firstLine(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!in && !in.eof()) return std::nullopt;
  return line;
}

std::string trimmedText(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// os-release's PRETTY_NAME, unquoted.
std::optional<std::string> prettyProductName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = trimmedText(line.substr(12));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

class LinuxDeviceIdentityPlatform final : public DeviceIdentityPlatform {
 public:
  std::string platformName() const override { return "linux"; }

  std::optional<std::string> hostName() const override {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
  }

  std::optional<std::string> homeDirectory() const override {
    return homeFromEnvironment(std::getenv("USERPROFILE"), std::getenv("HOME"));
  }

  // Product name + " Build " + kernel release, the form the Windows text has.
  std::optional<std::string> osVersion() const override {
    struct utsname u {};
    if (uname(&u) != 0) return std::nullopt;
    return prettyProductName().value_or("Linux") + " Build " + u.release;
  }

  std::optional<std::string> productName() const override { return prettyProductName(); }
  std::optional<std::string> computerName() const override { return hostName(); }

  std::string machineId() const override {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (auto line = firstLine(path)) {
        std::string id = trimmedText(*line);
        if (!id.empty()) return id;
      }
    }
    return {};
  }

  // The kernel's copy of the UUID is readable by root only. Read, it would key the store
  // differently for a run with root rights (sudo -E on the same profile), which then records that a
  // hardware id is expected and locks every normal run after it. So it is never read.
  HardwareIdOutcome readSmbiosOutcome() const override { return {HardwareIdStatus::absent, {}, "smbios_none"}; }
  bool readsFirmwareId() const override { return false; }
  // No canonical id: the store stays in its legacy key modes here.
  std::optional<CanonicalHardwareId> canonicalHardwareId() const override { return std::nullopt; }

  std::optional<std::string> etcHostname() const override {
    auto line = firstLine("/etc/hostname");
    if (!line) return std::nullopt;
    std::string name = trimmedText(*line);
    if (name.empty()) return std::nullopt;
    return name;
  }
};

}  // namespace

std::unique_ptr<DeviceIdentityPlatform> DeviceIdentityPlatform::createNative() {
  return std::make_unique<LinuxDeviceIdentityPlatform>();
}

}  // namespace kq
#endif
