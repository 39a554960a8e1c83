// The sign-out over the process-wide services: the session data cache, automatic re-login, the
// identity action of the build's transport mode, the chat, the relay manager and the entry pool.
#include "client/account/session/api_config.h"
#include "client/account/auth_logout.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_data_cache.h"
#include "client/lanes/entry_pool.h"
#include "client/net/middleware_manager.h"
#include "client/account/auth_action.h"
#include "client/support/cs_chat_service.h"

namespace kq::AuthApi {
namespace {

QCoro::Task<bool> forgetProductionRelogin() { return SessionAutoRelogin::instance().forget(); }

QCoro::Task<void> sendProductionLogout(std::int64_t generation) {
  const AuthActionApi api = AuthActionApi::production();
  QCoro::Task<nlohmann::ordered_json> sending = sendAuthAction(api, generation, "auth.logout");
  (void)co_await std::move(sending);
}

void resetProductionRelaySession() { MiddlewareManager::instance().resetSession(); }

QCoro::Task<void> clearProductionEntryPool() { return EntryPool::instance().clearOnLogout(); }

}  // namespace

LogoutParts LogoutParts::production() {
  return LogoutParts{SessionDataCache::instance(), forgetProductionRelogin, sendProductionLogout, CsChatService::instance(),
                     resetProductionRelaySession, clearProductionEntryPool, ApiConfig::instance()};
}

}  // namespace kq::AuthApi
