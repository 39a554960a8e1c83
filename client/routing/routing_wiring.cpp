/*
 * Registers CoreOutboundBuilder::buildForNode with the node model through its setter.
 */
#include "client/routing/routing_wiring.h"

#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_builder.h"

namespace kq {

void wireRouting() { setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode); }

}  // namespace kq
