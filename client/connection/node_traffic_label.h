#pragma once
// A node's live upload and download rate as its card shows it, read from the local daemon's
// per-outbound rate table under the node's outbound tag.
#include <optional>
#include <string>

#include "client/core/hubrin_traffic_rate.h"

namespace kq {

class ServerNode;

// outboundTagForNode, kept for each node: computed once per node identity (the identity key the
// node object holds), so the cards of a long list hash only the nodes they show. None when the
// node's outbound cannot be built. UI thread only.
std::optional<std::string> nodeOutboundTag(const ServerNode& node);

struct NodeTrafficLabel {
  // "↑" + up + "  ↓" + down, each by formatRate; none without an entry for the node's tag or with
  // both rates 0 (the line then takes no room).
  static std::optional<std::string> text(const ServerNode& node, const TrafficRates& rates);
};

}  // namespace kq
