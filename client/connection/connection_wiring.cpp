/*
 * Gives the settings to the traffic log's record check and hands the manager a callback that
 * attaches the routing rules whenever the manager runs it.
 */
#include "client/connection/connection_wiring.h"

#include "client/connection/connection_history.h"
#include "client/connection/mird_core.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/settings/settings_service.h"

namespace kq {

void wireConnection() {
  useTrafficLogRecordCheck(SettingsService::instance());
  MirdCore& manager = MirdCore::instance();
  manager.setManagerListenersAttach([&manager] { manager.attachRoutingRules(RoutingRules::instance()); });
}

}  // namespace kq
