#pragma once
// One process of an installation for the device identity crash test: the store over the given
// preferences file on a fixed machine and clock, and the device manager with the migration's reads.
#include <filesystem>
#include <memory>

#include "client/device/device_fingerprint.h"
#include "client/device/device_manager.h"
#include "client/device/migration/device_id_migration.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq::test {

inline constexpr const char* kCrashAirport = "airport-1";

// Members are built in declaration order before the constructor body runs, so the clock must stay
// above the store, and the store, keys and fingerprint above the manager that takes them. The
// migration is only an empty pointer until the body fills it.
struct CrashInstallation {
  explicit CrashInstallation(const std::filesystem::path& file) : process(file, clock, ScriptedMachine::ok()) {
    // Every process built this way starts at the same instant, so times written by a killed
    // process and read by the next one agree.
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    installFieldBackups(store(), process.prefs, clock, process.status);
    // The migration is built over a store that has finished initializing.
    test::waitFor(store().ensureInitialized());
    DeviceIdMigrationLinks links;
    links.airportId = [] { return std::string(kCrashAirport); };
    migration = std::make_unique<DeviceIdMigration>(store(), keys, fingerprint, file.parent_path(), clock, links);
    DeviceIdLinks idLinks;
    idLinks.airportId = [] { return std::string(kCrashAirport); };
    // Both callbacks reach the migration through this when they are called, so the installation
    // must stay at its address while the manager can call them.
    idLinks.bundleIdsForAirport = [this] { return migration->bundleIdsForAirport(); };
    idLinks.resolveCandidates = [this](std::vector<std::string> ids) {
      return migration->resolveCandidates(std::move(ids));
    };
    devices.setIdLinks(std::move(idLinks));
  }
  SecureStorage& store() { return *process.store; }

  FakeClock clock;
  StoreProcess process;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceFingerprint fingerprint{process.machine, {}};
  std::unique_ptr<DeviceIdMigration> migration;
  DeviceManager devices{store(), keys, ClientBootstrapTransportMode::v3Required, clock, &fingerprint};
};

}  // namespace kq::test
