/*
 * Connects the account services to the panel, the egress core and the tunnel. The panel receives
 * the session and recovery objects first; the other two receive callbacks that look up the current
 * account, airport and device when they are invoked, so a later change of sign-in needs no second
 * wiring.
 */
#include "client/account/account_wiring.h"

#include "client/account/account_panel_session.h"
#include "client/account/session/session_data_cache.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/device/device_manager.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/subscription_service.h"
#include "client/panel/airport_service.h"
#include "client/panel/services/panel_session_sources.h"

namespace kq {

namespace {

QCoro::Task<std::vector<ServerNode>> fastLoadNodes() {
  const FastLoadResult loaded = co_await SubscriptionService::instance().fastLoad();
  co_return loaded.nodes.value_or(std::vector<ServerNode>{});
}

// The egress scope follows the sign-in: the account's scope digest, the airport and the device.
void wireEgressScope() {
  EgressIdentitySources identity;
  identity.accountScopeDigest = []() -> std::optional<std::string> {
    // No signed-in user yields no digest, rather than the digest of an empty id.
    const auto account = SessionDataCache::instance().userId();
    if (!account) return std::nullopt;
    return accountScopeDigest(*account);
  };
  identity.airportId = [] { return AirportService::instance().airportId(); };
  identity.deviceId = [] { return DeviceManager::instance().getDeviceId(); };
  MirdCore::instance().setEgressAccountSources([] { return std::optional<std::int64_t>(SessionDataCache::instance().generation()); },
                                               std::move(identity));
  Tunnel::instance().setFastLoadNodes(fastLoadNodes);
}

}  // namespace

void wireAccount() {
  // Static, so both objects outlive this call and a second call installs the same pair.
  static AccountPanelSession session;
  static AccountSessionRecovery recovery;
  installPanelAccount(session, recovery);
  wireEgressScope();
}

}  // namespace kq
