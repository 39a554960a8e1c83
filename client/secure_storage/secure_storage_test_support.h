#pragma once
// A secure store over a real preferences file in a temporary folder, with scripted machine values
// and hardware id readings and a fake clock.
#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/identity/hardware_id_probe.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

// Caps the size of files this process writes, so the next preferences write stops half-way, as a
// full disk or a crash between write and rename would. Works with root rights too.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    const rlimit small{bytes, old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  void (*handler_)(int);
  rlimit old_{};
};

class ScriptedMachine : public DeviceIdentityPlatform {
 public:
  std::string platformName() const override { return "linux"; }
  std::optional<std::string> hostName() const override { return host; }
  std::optional<std::string> homeDirectory() const override { return home; }
  std::optional<std::string> osVersion() const override { return "Debian GNU/Linux 12 Build 6.1.0"; }
  std::optional<std::string> productName() const override { return product; }
  std::optional<std::string> computerName() const override { return host; }
  std::string machineId() const override { return machine; }
  HardwareIdOutcome readSmbiosOutcome() const override { return smbios; }
  bool readsFirmwareId() const override { return firmwareId; }
  std::optional<CanonicalHardwareId> canonicalHardwareId() const override { return canonical; }
  std::optional<std::string> etcHostname() const override { return etcHost; }

  static HardwareIdOutcome ok() { return {HardwareIdStatus::ok, "4C4C4544-0042-3510-8057-B4C04F4A4E32", "smbios_ok"}; }
  static HardwareIdOutcome absent() { return {HardwareIdStatus::absent, {}, "smbios_none"}; }
  static HardwareIdOutcome failed() { return {HardwareIdStatus::failed, {}, "smbios_load"}; }

  std::optional<std::string> host = "workstation";
  std::optional<std::string> home = "/home/ada";
  HardwareIdOutcome smbios = absent();
  bool firmwareId = true;  // false: the firmware id is never read, as on Linux (smbios stays absent())
  std::optional<CanonicalHardwareId> canonical;  // set: an ok reading puts the store in keyring mode
  std::optional<std::string> etcHost;
  std::optional<std::string> product = "Debian GNU/Linux 12 (bookworm)";
  std::string machine = "0123456789abcdef0123456789abcdef";
};

// One "process": its own preferences object, probe, status record and store over the shared file.
struct StoreProcess {
  StoreProcess(const std::filesystem::path& file, FakeClock& clock, const HardwareIdOutcome& smbios)
      : prefs(file), probe(machine) {
    machine.smbios = smbios;
    store = std::make_unique<SecureStorage>(prefs, clock, machine, probe, status);
  }
  ScriptedMachine machine;
  PreferencesStore prefs;
  HardwareIdProbe probe;
  SecureStorageStatus status;
  std::unique_ptr<SecureStorage> store;
};

// Writes preference values straight into the file, as another writer would.
inline void seedPreferences(const std::filesystem::path& file, const nlohmann::ordered_json& values) {
  PreferencesStore prefs(file);
  prefs.load();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->is_string()) prefs.setString(it.key(), it->get<std::string>());
    else if (it->is_number_integer()) prefs.setInt(it.key(), it->get<std::int64_t>());
    else if (it->is_boolean()) prefs.setBool(it.key(), it->get<bool>());
  }
}

inline std::optional<std::string> storedText(const std::filesystem::path& file, const std::string& key) {
  PreferencesStore prefs(file);
  prefs.load();
  try {
    return prefs.getString(key);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kq::test
