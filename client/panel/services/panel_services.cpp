// The panel API's production services, one of each for the process, built on first use over the
// lower layers' instances, with the client identity keys behind the key manager and the session the
// account subsystem installs. Effect-class mutations are journalled in the secure store.
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/net/middleware_manager.h"
#include "client/net/rhttp_client.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/client_mutation_store.h"
#include "client/panel/core_envelope_extension.h"
#include "client/panel/secure_client_mutation_journal.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/services/legacy_key_wiring.h"
#include "client/panel/panel_identity_scope.h"
#include "client/panel/services/panel_session_sources.h"
#include "client/routing/geo/geo_capability.h"
#include "client/secure_storage/identity_keys/identity_keys_wiring.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"

namespace kq {
namespace {

struct PanelAccount {
  PanelSession* session = nullptr;
  SessionRecovery* recovery = nullptr;
};

// A function-local static is built on the first call, so the account can be installed from any
// point of start-up, whatever the order of static initialisation. It holds borrowed pointers, both
// null until installPanelAccount runs.
PanelAccount& installedAccount() {
  static PanelAccount account;
  return account;
}

// Members are constructed in declaration order and each is handed references to earlier ones:
// queryScope needs session, http needs queryScope and envelopeCore, mutations needs http and
// journal. Keep a new member below everything it uses.
struct PanelServices {
  SignedOutPanelSession signedOut{AirportService::instance(), SecureStorage::instance(), KeyManager::instance()};
  SingleAttemptRecovery singleAttempt;
  // The choice between the installed account and the signed-out fallback is made once, during
  // construction. A reference cannot be reseated, so an account installed later changes
  // installedAccount() but not what these services use.
  PanelSession& session = installedAccount().session ? *installedAccount().session : signedOut;
  SessionRecovery& recovery = installedAccount().recovery ? *installedAccount().recovery : singleAttempt;
  AirportQueryScope queryScope{AirportService::instance(), session};
  ZuvavOrozEnvelopeExtensionCore envelopeCore{ZuvavOroz::instance()};
  EncryptedHttpClient http{{ClientBootstrapTransportMode::v3Required, Clock::system(), KeyManager::instance(),
                            SecureStorage::instance(), RhttpClient::instance(), MiddlewareManager::instance(),
                            queryScope, envelopeCore}};
  SecureClientMutationJournal journal{SecureStorage::instance(), SecureStorageStatus::instance()};
  ClientMutationService mutations{{http, AirportService::instance(), ZuvavOroz::instance(), GeoCapability::instance(),
                                   session, journal, Clock::system()}};
  // The sender callback captures this, so the object must stay at the address it was built at;
  // services() keeps it on the heap and hands out references only.
  ActionClient actions{{http, AirportService::instance(), ZuvavOroz::instance(), session, recovery,
                        GeoCapability::instance(), Clock::system(),
                        [this](std::string action, nlohmann::ordered_json params, std::int64_t generation,
                               std::optional<nlohmann::ordered_json> selection, MutationResultCallback callback,
                               std::shared_ptr<RequestScope> scope) {
                          return mutations.sendAction(std::move(action), std::move(params), generation,
                                                      std::move(selection), std::move(callback), std::move(scope));
                        }}};
};

// The relay manager's view of the airport service and the panel's actions.
class RelayPanelAccess : public MiddlewarePanelAccess {
 public:
  RelayPanelAccess(AirportService& airport, ActionClient& actions) : airport_(airport), actions_(actions) {}
  std::string runtimeAirportId() const override { return airport_.airportId(); }
  QCoro::Task<nlohmann::ordered_json> query(std::string action, nlohmann::ordered_json params) override {
    return actions_.query(std::move(action), std::move(params));
  }

 private:
  AirportService& airport_;
  ActionClient& actions_;
};

// The static initialiser runs once, and threads that arrive during it wait for it to finish. The
// object is never deleted, so references to it stay valid until the process ends. The wiring
// inside has to go through made: calling an accessor such as ActionClient::instance() from here
// would re-enter the initialiser.
PanelServices& services() {
  static auto* panel = [] {
    auto* made = new PanelServices;
    // Static because the manager is given its address, which must outlast this lambda.
    static RelayPanelAccess relayAccess(AirportService::instance(), made->actions);
    MiddlewareManager::instance().setPanelAccess(&relayAccess);
    if (KeyManager::instance().transportMode() == ClientBootstrapTransportMode::legacy)
      installLegacyRequestKeys(KeyManager::instance(), made->http, AirportService::instance());
    static PanelIdentityScope identityScope(AirportService::instance(), made->session);
    // The lambda captures the pointer and asks for the headers whenever it is called, so it does
    // not freeze the values of this moment.
    wireIdentityKeys(identityScope, [made] { return made->http.envelopeExtensionHeaders(); });
    return made;
  }();
  return *panel;
}

}  // namespace

// Only the addresses are stored, so both objects remain the caller's and must live as long as the
// panel's services.
void installPanelAccount(PanelSession& session, SessionRecovery& recovery) { installedAccount() = {&session, &recovery}; }

// Each of the three accessors builds the whole set on first use: asking for the HTTP client alone
// also creates the mutation and action services and wires the relay manager and identity keys.
EncryptedHttpClient& EncryptedHttpClient::instance() { return services().http; }
ClientMutationService& ClientMutationService::instance() { return services().mutations; }
ActionClient& ActionClient::instance() { return services().actions; }

}  // namespace kq
