#include "client/connection/connection_wiring.h"

#include "client/connection/mird_core.h"
#include "client/routing/rules/routing_rules_store.h"

namespace kq {

void wireConnection() {
  MirdCore& manager = MirdCore::instance();
  manager.setManagerListenersAttach([&manager] { manager.attachRoutingRules(RoutingRules::instance()); });
}

}  // namespace kq
