// The start-up auto-connect over the process-wide settings, subscriptions, tunnel, connection
// manager, entry pool, connect intents and claims; the administrator pause is the bundle runtime's
// kill switch, its status refreshed first.
#include <string>

#include "client/account/startup_auto_connect.h"
#include "client/bundles/bundle_runtime.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/subscription_service.h"
#include "client/settings/settings_service.h"

namespace kq {

namespace {

QCoro::Task<bool> administratorPaused() { co_return BundleRuntime::instance().isKillSwitchEngaged(); }

QCoro::Task<std::vector<ServerNode>> fetchNodes() { co_return co_await SubscriptionService::instance().fetchNodes(false); }

QCoro::Task<bool> connectAutomatically(ServerNode node, std::string intentId, RouteMode routeMode) {
  const NodeSwitchOutcome outcome = co_await Tunnel::instance().connect(std::move(node), std::move(intentId), false, routeMode);
  co_return outcome.targetConnected;
}

// Until the event report is part of the build: the session, the event and its reason, never the
// node.
void logConnectionSession(ConnectionSessionEvent event) {
  std::string line = "[StartupAutoConnect] connection session " + event.intent.id + " " +
                     std::string(enumName(event.type)) + " reason=" + event.reason;
  if (event.durationMs) line += " duration_ms=" + std::to_string(*event.durationMs);
  appLog(line);
}

}  // namespace

StartupAutoConnectParts productionStartupAutoConnectParts() {
  return {
      [] { return SettingsService::instance().autoConnect(); },
      [] { return SettingsService::instance().lastUsedNode(); },
      [] { return SettingsService::instance().isGlobalRoute() ? RouteMode::global : RouteMode::rule; },
      [] { return SettingsService::instance().tunnelMode(); },
      administratorPaused,
      fetchNodes,
      [](std::vector<ServerNode> nodes) { return Tunnel::instance().recoverEgress(std::move(nodes)); },
      [] { return Tunnel::instance().isTunnelActive(); },
      [] { return MirdCore::instance().hasConnectActivity(); },
      [](bool active) { EntryPool::instance().setTunnelActive(active); },
      [](bool skip) { return EntryPool::instance().connectPreflight(skip); },
      connectAutomatically,
      ConnectIntentRegistry::instance(),
      logConnectionSession,
      AutoConnectClaims::instance(),
      Clock::system(),
  };
}

}  // namespace kq
