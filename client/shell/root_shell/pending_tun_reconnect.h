#pragma once
// The TUN reconnect request an elevated restart leaves behind: what it names (node, tunnel mode,
// route mode) and the node of the current list it means. The request is outside input: a field of
// the wrong type counts as absent.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

struct PendingTunReconnectRequest {
  std::string address;
  std::string protocol;  // lower case
  std::string name;
  std::optional<int> port;                 // a number, or a text holding one
  std::optional<TunnelMode> tunnelMode;    // none when the request names none
  std::optional<RouteMode> routeMode;      // none: the stored route mode is read again
};

PendingTunReconnectRequest readPendingTunReconnect(const nlohmann::ordered_json& request);

// The first node with the request's server, protocol (any case) and, when given, port; else the
// first with its name.
const ServerNode* findPendingTunNode(const std::vector<ServerNode>& nodes, const PendingTunReconnectRequest& request);

}  // namespace kq
