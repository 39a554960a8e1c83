#pragma once
// One client installation's identity actions against the local test panel: the identity key path
// of IdentityKeyClient (store over a real preferences file, key manager, the real V3 key cycle),
// the encrypted panel client over it, and the identity action lifecycle. No native core is loaded,
// so no envelope extension or capability header is sent. The key journal's crash test child builds
// the same from the panel's settings file.
//
//   test::AuthClient client{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock};
//   json data = client.signIn("ada@example.test", "secret-1");
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/account/session/api_config.h"
#include "client/account/session/client_auth_lifecycle.h"
#include "client/net/api_domain_manager.h"
#include "client/net/app_lifecycle_source.h"
#include "client/net/middleware_manager.h"
#include "client/panel/encrypted_http_client.h"
#include "client/secure_storage/auth_journal.h"
#include "client/secure_storage/testing/identity_key_client.h"
#include "tools/test_support/wait.h"

namespace kq::test {

// The sender's fences over the test's identity scope.
class FixedQueryScope : public PanelQueryScope {
 public:
  explicit FixedQueryScope(FixedIdentityScope& scope) : scope_(scope) {}
  std::string currentAirportId() const override { return scope_.currentAirportId(); }
  std::int64_t loginGeneration() const override { return scope_.loginGeneration(); }
  std::optional<std::string> trustedApiOrigin() const override { return scope_.trustedApiOrigin(); }

 private:
  FixedIdentityScope& scope_;
};

// No native core: nothing to ask about extended answers.
class NoEnvelopeExtensionCore : public EnvelopeExtensionCore {
 public:
  QCoro::Task<bool> ensureLoaded() override { co_return false; }
  bool hasResponseValidator() const override { return false; }
  bool accepts(const std::string&, const std::string&) override { return false; }
};

class AuthClient {
 public:
  AuthClient(PanelEndpoint panel, const std::filesystem::path& prefsFile, FakeClock& clock,
             std::optional<std::string> deviceId = std::nullopt)
      : identity(std::move(panel), prefsFile, clock, std::move(deviceId)) {}
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // Runs the action under the scope's login generation.
  nlohmann::ordered_json run(const std::string& action,
                             nlohmann::ordered_json parameters = nlohmann::ordered_json::object()) {
    return test::waitFor(lifecycle.run(action, std::move(parameters), identity.scope.loginGeneration()));
  }
  nlohmann::ordered_json signIn(const std::string& email, const std::string& password) {
    return run("auth.login", {{"e", email}, {"k", password}});
  }
  std::optional<nlohmann::ordered_json> journal() { return test::waitFor(readAuthJournal(store())); }
  std::optional<nlohmann::ordered_json> bundle() { return test::waitFor(identity.keys.readSessionBundle()); }
  SecureStorage& store() { return *identity.store.store; }

  IdentityKeyClient identity;
  FixedQueryScope queryScope{identity.scope};
  NoEnvelopeExtensionCore core;
  NoAppLifecycleSource appLifecycle;
  ApiDomainManager domains{*identity.store.store, identity.http, identity.clock, appLifecycle};
  MiddlewareManager middleware{{*identity.store.store, identity.http, identity.clock, domains}};
  EncryptedHttpClient encrypted{{ClientBootstrapTransportMode::v3Required, identity.clock, identity.keys,
                                 *identity.store.store, identity.http, middleware, queryScope, core}};
  ClientAuthLifecycle lifecycle{{identity.keys, *identity.store.store, identity.scope, encrypted, identity.clock}};
  ApiConfig config{{ClientBootstrapTransportMode::v3Required, *identity.store.store, identity.store.prefs,
                    identity.keys}};
};

}  // namespace kq::test
