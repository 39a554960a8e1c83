/*
 * Answers the panel's questions about an account when there is none, from the airport service, the
 * secure store and the key manager. The pre-authentication snapshot is the base to which the
 * identity snapshot adds the stored device id.
 */
#include "client/panel/services/panel_session_sources.h"

#include "client/panel/airport_service.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

QCoro::Task<std::optional<std::string>> SignedOutPanelSession::getSessionToken() { co_return std::nullopt; }

ClientMutationScope SignedOutPanelSession::preAuthScopeSnapshot() const {
  return {airport_.airportId(), "", airport_.configGeneration(), airport_.trustedApiOrigin().has_value()};
}

// The store is read before the snapshot is taken, so the airport id and generation are those in
// force after the suspension. A missing device id becomes an empty string.
QCoro::Task<ClientMutationScope> SignedOutPanelSession::identityScopeSnapshot() {
  std::string deviceId = (co_await store_.read("device_id")).value_or("");
  ClientMutationScope scope = preAuthScopeSnapshot();
  scope.deviceId = std::move(deviceId);
  co_return scope;
}

QCoro::Task<ClientAuthority> SignedOutPanelSession::requestSessionCredentials(ClientMutationRoute /*route*/) {
  ClientAuthority authority;
  authority.key = co_await keys_.currentKey();
  // Without a record, keyId keeps its default.
  if (const auto& record = keys_.currentKeyRecord()) authority.keyId = record->keyId;
  co_return authority;
}

// An exception from the single attempt reaches the awaiting caller unchanged.
QCoro::Task<nlohmann::ordered_json> SingleAttemptRecovery::runWithRecovery(std::string /*action*/, Attempt attempt,
                                                                          Guard /*guard*/) {
  co_return co_await attempt();
}

std::string AirportQueryScope::currentAirportId() const { return airport_.airportId(); }

std::optional<std::string> AirportQueryScope::trustedApiOrigin() const { return airport_.trustedApiOrigin(); }

}  // namespace kq
