#pragma once
// One client installation's identity key path to the local test panel: a secure store over a real
// preferences file with its field backups (the identity slots' quarantine), the HTTPS client that trusts the panel's CA, the key manager with its RSA blob
// store, the device manager and the V3 key operations, scoped to the panel's airport and origin.
// The crash test's child process builds the same, from the panel's settings file.
//
//   test::IdentityKeyClient client{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock};
//   Bytes key = test::waitFor(client.keys.currentKey());
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/device/device_manager.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/identity_keys/identity_key_operations.h"
#include "client/secure_storage/identity_keys/identity_keys_wiring.h"
#include "client/secure_storage/identity_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct PanelEndpoint {
  std::string origin;
  std::string caPem;
  std::string airportId;
};

// The airport and session values a test moves, as a sign-in, a sign-out or an airport switch would.
class FixedIdentityScope : public IdentityScopeSource {
 public:
  explicit FixedIdentityScope(PanelEndpoint panel) : airportId(panel.airportId), origin(std::move(panel.origin)) {}
  std::optional<ClientBootstrapTransportMode> transportMode() const override {
    return ClientBootstrapTransportMode::v3Required;
  }
  std::string currentAirportId() const override { return airportId; }
  std::int64_t airportGeneration() const override { return airportGeneration_; }
  std::int64_t loginGeneration() const override { return loginGeneration_; }
  std::optional<std::string> trustedApiOrigin() const override { return origin; }

  std::string airportId;
  std::optional<std::string> origin;
  std::int64_t airportGeneration_ = 1;
  std::int64_t loginGeneration_ = 1;
};

class IdentityKeyClient {
 public:
  IdentityKeyClient(PanelEndpoint panel, const std::filesystem::path& prefsFile, FakeClock& clock,
                    std::optional<std::string> deviceId = std::nullopt)
      : clock(clock), store(prefsFile, clock, ScriptedMachine::absent()), tls(panel.caPem),
        resolver(clock, noAirport, panel.airportId), scope(panel) {
    keys.setRsaKeyPairStore(std::make_unique<RsaKeyPairStore>(*store.store, installSaltFromPreferences(store.prefs)));
    keys.setIdentityStorage(store.store.get(), &scope);
    auto owned = std::make_unique<IdentityKeyOperations>(IdentityKeyOperations::Parts{
        keys, *store.store, scope, http, devices, clock, {}, [this] { return qrToken; }, settleAuthJournalOf(keys), {}});
    operations = owned.get();
    keys.setClientKeyIssuer(std::move(owned));
    installFieldBackups(*store.store, store.prefs, clock, store.status);
    test::waitFor(store.store->ensureInitialized());
    if (deviceId) test::waitFor(store.store->write("device_id", *deviceId));
    else test::waitFor(devices.getDeviceId());
  }
  IdentityKeyClient(const IdentityKeyClient&) = delete;
  IdentityKeyClient& operator=(const IdentityKeyClient&) = delete;

  std::string deviceId() { return test::waitFor(store.store->read("device_id")).value_or(""); }

  FakeClock& clock;
  StoreProcess store;
  SecureSocketContextProvider tls;
  NoAirportConfiguration noAirport;
  NameResolver resolver;
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  FixedIdentityScope scope;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceManager devices{*store.store, keys, ClientBootstrapTransportMode::v3Required};
  IdentityKeyOperations* operations = nullptr;  // owned by `keys`
  std::optional<std::string> qrToken;
};

}  // namespace kq::test
