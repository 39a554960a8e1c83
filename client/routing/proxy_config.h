#pragma once
// The compact core configuration document and its sections. The pure section builders are static;
// the operations that report to the entry lanes take them from the instance.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/nodes/server_node.h"
#include "client/routing/entry_lanes.h"
#include "client/routing/lane_types.h"

namespace kq {

// True when the node may serve as either hop of a two-hop TCP chain.
bool isChainSafeTcpOutbound(const ServerNode& node);

class ProxyConfig {
 public:
  explicit ProxyConfig(EntryLanes& lanes);
  static ProxyConfig& instance();

  // [p0, chain-entry, p2, d0, x0] without the entries that do not apply. StateError for an
  // unsupported node, a chain that is not chain-safe, or a lane plan together with a chained exit.
  nlohmann::ordered_json buildOutbounds(const ServerNode& node, const ServerNode* chainExit,
                                        const LaneSplitPlan* laneSplit) const;

  // Domain strategy and socket-option defaults of one node outbound, in place; returns it.
  static nlohmann::ordered_json& finishOutbound(const ServerNode& node, nlohmann::ordered_json& outbound);
  // Writes "ds" (UseIPv4, PreferIPv4, UseIPv6, PreferIPv6) into "s" from the node's IP version.
  static void applyIpStrategy(const ServerNode& node, nlohmann::ordered_json& outbound);

 private:
  [[noreturn]] void failLaneWithChain() const;

  EntryLanes& lanes_;
};

}  // namespace kq
