/*
 * Answers the panel layer's questions about the signed-in account by asking the process-wide
 * services at the moment of the call, so a value follows sign-in and sign-out without being pushed
 * here. The scope is built in two stages, airport data first and the stored device id added on
 * top. Credentials come from the key manager, with stored fallbacks on the session route, and
 * recovery hands the whole attempt to the re-login service.
 */
#include "client/account/account_panel_session.h"

#include "client/account/session/api_config.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_data_cache.h"
#include "client/device/device_manager.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

std::int64_t AccountPanelSession::loginGeneration() const { return SessionDataCache::instance().generation(); }

QCoro::Task<std::optional<std::string>> AccountPanelSession::getSessionToken() {
  co_return co_await ApiConfig::instance().getSessionToken();
}

ClientMutationScope AccountPanelSession::preAuthScopeSnapshot() const {
  AirportService& airport = AirportService::instance();
  return {airport.airportId(), "", airport.configGeneration(), airport.trustedApiOrigin().has_value()};
}

QCoro::Task<ClientMutationScope> AccountPanelSession::identityScopeSnapshot() {
  // The device id is read first, so the airport id and configuration generation are taken after
  // the suspension and describe the same moment.
  std::string deviceId = (co_await SecureStorage::instance().read("device_id")).value_or("");
  ClientMutationScope scope = preAuthScopeSnapshot();
  scope.deviceId = std::move(deviceId);
  co_return scope;
}

QCoro::Task<ClientAuthority> AccountPanelSession::requestSessionCredentials(ClientMutationRoute route) {
  KeyManager& keys = KeyManager::instance();
  ClientAuthority authority;
  if (route == ClientMutationRoute::session) {
    authority.sessionToken = co_await keys.sessionToken();
    if (!authority.sessionToken) authority.sessionToken = co_await ApiConfig::instance().getSessionToken();
    std::optional<std::string> owner = co_await keys.accountOwner();
    // An empty owner counts as missing. When user_id is absent too, the authority carries an empty
    // string instead of failing.
    if (!owner || owner->empty()) owner = co_await SecureStorage::instance().read("user_id");
    authority.accountOwner = owner.value_or("");
  }
  authority.key = co_await keys.currentKey();
  if (const auto& record = keys.currentKeyRecord()) authority.keyId = record->keyId;
  co_return authority;
}

std::optional<std::string> AccountPanelSession::cachedDeviceId() const { return DeviceManager::instance().deviceId(); }

QCoro::Task<nlohmann::ordered_json> AccountSessionRecovery::runWithRecovery(std::string action, Attempt attempt,
                                                                           Guard guard) {
  co_return co_await SessionAutoRelogin::instance().runWithRecovery(std::move(action), std::move(attempt),
                                                                    std::move(guard));
}

}  // namespace kq
