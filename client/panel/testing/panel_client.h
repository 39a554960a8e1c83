#pragma once
// The client's request path to the local test panel (tools/test_support/test_panel.h), composed as
// the application composes it: the secure store in a temporary folder, the key manager with keys
// the panel issues, TLS that trusts the panel's CA, the airport service bootstrapped from the
// panel's origins, the transport and the encrypted HTTP client. Keys and sessions come from the
// panel's control shortcuts; the helpers below read what the panel logged.
//
//   test::PanelClient client{panel, dir, clock, standIn.core(), "device-0001"};
//   client.signIn("ada@example.test", "secret-1");
//   EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/net/api_domain_manager.h"
#include "client/net/certificate_pinning.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/panel/airport_service.h"
#include "client/panel/core_envelope_extension.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_session.h"
#include "client/panel/services/panel_session_sources.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace kq {
class ZuvavOroz;
}

namespace kq::test {

// A fresh key from the panel on every issue, for (the panel's airport, the device); counts the
// forced refreshes and, when told, holds them on the clock.
class PanelKeyIssuer : public ClientKeyIssuer {
 public:
  PanelKeyIssuer(const TestPanel& panel, Clock& clock, std::string deviceId)
      : panel_(panel), clock_(clock), deviceId_(std::move(deviceId)) {}
  QCoro::Task<IssuedClientKey> issue(bool forceRefresh) override;

  int forced = 0;
  std::optional<std::chrono::milliseconds> holdForced;

 private:
  const TestPanel& panel_;
  Clock& clock_;
  std::string deviceId_;
};

// A signed-in account as the account subsystem would describe it: the airport service's scope,
// the device id, the key manager's current key, and the token and owner the test sets.
class TestPanelSession : public PanelSession {
 public:
  TestPanelSession(AirportService& airport, KeyManager& keys, std::string deviceId)
      : airport_(airport), keys_(keys), deviceId_(std::move(deviceId)) {}
  std::int64_t loginGeneration() const override { return generation; }
  QCoro::Task<std::optional<std::string>> getSessionToken() override;
  QCoro::Task<ClientMutationScope> identityScopeSnapshot() override;
  ClientMutationScope preAuthScopeSnapshot() const override;
  QCoro::Task<ClientAuthority> requestSessionCredentials(ClientMutationRoute route) override;
  std::optional<std::string> cachedDeviceId() const override { return deviceId_; }

  // The test moves it, as a sign-in or sign-out would, while requests are in flight.
  std::atomic<std::int64_t> generation{1};
  std::optional<std::string> token;
  std::string owner;

 private:
  AirportService& airport_;
  KeyManager& keys_;
  std::string deviceId_;
};

// The request path of one client installation. Clients built on the same folder share its store,
// and so its cached bootstrap.
class PanelClient {
 public:
  // `origins`: where the bootstrap is tried, the panel's own when empty. The core selects the
  // provider API and seals the envelopes.
  PanelClient(const TestPanel& panel, TempDir& dir, FakeClock& clock, ZuvavOroz& core, std::string deviceId,
              std::vector<std::string> origins = {})
      : PanelClient(panel, dir.path(), clock, core, std::move(deviceId), std::move(origins)) {}
  // The installation in `folder`, which outlives this object: a crash test's child and the test
  // that reads what the child left there.
  PanelClient(const TestPanel& panel, const std::filesystem::path& folder, FakeClock& clock, ZuvavOroz& core,
              std::string deviceId, std::vector<std::string> origins = {});
  PanelClient(const PanelClient&) = delete;
  PanelClient& operator=(const PanelClient&) = delete;

  // A new panel account with this device registered and a session open on it; sets the session's
  // token and owner and returns the account.
  nlohmann::ordered_json signIn(const std::string& email, const std::string& password);

  const TestPanel& panel;
  FakeClock& clock;
  const std::string deviceId;
  StoreProcess store;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  PanelKeyIssuer& issuer{installIssuer()};  // owned by `keys`
  SecureSocketContextProvider tls{panel.caPem()};
  PlatformHttpClientDefaults httpDefaults{tls};
  AirportService airport;
  TestPanelSession session{airport, keys, deviceId};
  AirportQueryScope queryScope{airport, session};
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, panel.airportId()};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  NoAppLifecycleSource lifecycle;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  ApiDomainManager domains{*store.store, http, clock, lifecycle};
  MiddlewareManager middleware{{*store.store, http, clock, domains}};
  ZuvavOrozEnvelopeExtensionCore envelopeCore;
  EncryptedHttpClient encrypted{{ClientBootstrapTransportMode::v3Required, clock, keys, *store.store, http, middleware,
                                 queryScope, envelopeCore}};

 private:
  PanelKeyIssuer& installIssuer();
  AirportService::Options airportOptions(ZuvavOroz& core, std::vector<std::string> origins);
};

}  // namespace kq::test
