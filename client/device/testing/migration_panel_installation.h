#pragma once
// One installation whose device id the build knows to collide, migrating at the local test panel:
// the store over the given preferences file, the key manager, the fingerprint with the id in its
// table, and the migration posting to the panel's first origin over the real HTTPS client. The
// re-login is counted, not run: the account's own tests run it. A crash test's child and the test
// that reads what the child left share it.
//
//   test::MigrationPanelInstallation i{panel, dir.file("shared_preferences.json")};
//   i.signIn();  // once per folder
//   auto run = test::waitFor(i.migration->runFullPass());
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/device/device_fingerprint.h"
#include "client/device/migration/device_id_migration.h"
#include "client/device/testing/collided_panel_account.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_panel.h"

namespace kq::test {

inline const std::string kMigratingDeviceId(32, 'c');
inline constexpr const char* kMigratePath = "/api/v3/client/device/migrate";

struct MigrationPanelInstallation {
  class Scope : public IdentityScopeSource {
   public:
    explicit Scope(const TestPanel& panel) : panel_(panel) {}
    std::optional<ClientBootstrapTransportMode> transportMode() const override {
      return ClientBootstrapTransportMode::v3Required;
    }
    std::string currentAirportId() const override { return panel_.airportId(); }
    std::int64_t airportGeneration() const override { return 0; }
    std::int64_t loginGeneration() const override { return 0; }
    std::optional<std::string> trustedApiOrigin() const override { return panel_.origins().at(0); }

   private:
    const TestPanel& panel_;
  };

  MigrationPanelInstallation(const TestPanel& panel, const std::filesystem::path& file)
      : panel(panel), process(file, clock, ScriptedMachine::absent()), scope(panel) {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    installFieldBackups(store(), process.prefs, clock, process.status);
    test::waitFor(store().ensureInitialized());
    keys.setIdentityStorage(&store(), &scope);
    keys.setRsaKeyPairStore(
        std::make_unique<RsaKeyPairStore>(store(), [] { return std::optional<Bytes>(Bytes(32, 7)); }));
    DeviceIdMigrationLinks links;
    links.legacyTransport = [] { return false; };
    links.airportId = [&panel] { return panel.airportId(); };
    links.apiOrigin = [&panel] { return std::optional<std::string>(panel.origins().at(0)); };
    links.authOperationsInFlight = [] { return 0; };
    links.adoptionDeferred = [] { return false; };
    links.deviceName = []() -> QCoro::Task<std::string> { co_return std::string("Linux PC"); };
    links.postJson = [this](std::string url, nlohmann::ordered_json body, HttpHeaders headers,
                            std::chrono::milliseconds limit) {
      return http.postJson(std::move(url), std::move(body), std::move(headers), limit);
    };
    links.adoptMigratedId = [this](const std::string& id) { adopted = id; };
    links.nextLoginGeneration = [] {};
    links.resetEncryptedSession = [] {};
    links.reloginForMigration = [this](std::string digest) -> QCoro::Task<std::string> {
      reloginDigests.push_back(digest);
      if (onRelogin) onRelogin();
      co_return std::string("renewed");
    };
    migration = std::make_unique<DeviceIdMigration>(store(), keys, fingerprint, file.parent_path() / "support", clock,
                                                    std::move(links));
  }

  SecureStorage& store() { return *process.store; }

  // A panel account signed in on the collided id with the panel's key and refresh credential in the
  // key bundle; the panel told the id collides unless `collidedAtPanel` is false. Returns the
  // session token.
  std::string signIn(const std::string& email = "ada@example.test", bool collidedAtPanel = true) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    CollidedPanelAccount account = openCollidedPanelAccount(panel, kMigratingDeviceId, email, collidedAtPanel, now);
    test::waitFor(store().write("device_id", kMigratingDeviceId));
    test::waitFor(keys.writeKeyBundle(panel.airportId(), kMigratingDeviceId, std::move(account.bundleEntry)));
    return account.sessionToken;
  }

  const TestPanel& panel;
  FakeClock clock;
  StoreProcess process;
  Scope scope;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  ScriptedMachine machine;
  DeviceFingerprint fingerprint{machine, {{kMigratingDeviceId, "C2"}}};
  SecureSocketContextProvider tls{panel.caPem()};
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, panel.airportId()};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  std::unique_ptr<DeviceIdMigration> migration;
  std::optional<std::string> adopted;
  std::vector<std::string> reloginDigests;
  std::function<void()> onRelogin;  // a crash test's child tells of each re-login as it starts
};

}  // namespace kq::test
