// The process-wide automatic re-login over the production secure store, session data, credential
// readers and identity action.
#include "client/account/session/api_config.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/panel/airport_service.h"
#include "client/account/auth_action.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

namespace {

// Supplies the process-wide SessionAutoRelogin with its real dependencies. Three coroutine
// adapters reduce the session-token read, the "auth.login" action and the storing of renewed
// credentials to the function shapes SessionAutoReloginParts expects. instance() joins them with
// the secure store, session cache, airport id, system clock and random source, so the relogin
// class itself names no singleton.
QCoro::Task<std::optional<std::string>> productionSessionToken() { co_return co_await ApiConfig::instance().getSessionToken(); }

QCoro::Task<nlohmann::ordered_json> productionSignIn(nlohmann::ordered_json parameters, std::int64_t generation) {
  co_return co_await sendAuthAction(AuthActionApi::production(), generation, "auth.login", std::move(parameters));
}

QCoro::Task<void> productionApply(std::int64_t generation, std::optional<std::string> refreshCredential,
                                  std::string sessionToken, std::string owner) {
  co_await applySessionCredentials(ApiConfig::instance(), generation, std::move(refreshCredential),
                                   std::move(sessionToken), false, std::move(owner));
}

}  // namespace

// The static is set up once, on the first call. The credential store is built before the relogin
// because the parts keep a reference to it, and neither is ever deleted, so that reference stays
// valid until the process ends.
SessionAutoRelogin& SessionAutoRelogin::instance() {
  static auto* relogin = [] {
    auto* store = new ReloginCredentialStore(SecureStorage::instance(), Clock::system());
    return new SessionAutoRelogin({*store, SessionDataCache::instance(), [] { return AirportService::instance().airportId(); },
                                   productionSessionToken, productionSignIn, productionApply, Clock::system(),
                                   makeRandomSource()});
  }();
  return *relogin;
}

}  // namespace kq
