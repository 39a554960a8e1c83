#pragma once
// The two-hop chain's pieces that do not hold state: what the loaded core says about chaining,
// and the identity of a node as a chain exit.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/nodes/model/server_node.h"

namespace kq {

// The "outbound_chain" block of the core's capability document.
struct OutboundChainCapability {
  std::string schemaVersion;
  bool supported = false;
  std::string configField;
  std::int64_t maxHops = 0;
  bool tcp = false;
  bool udp = false;
  bool failClosed = false;
  std::vector<std::string> udpExitProtocols;

  // Every field at its default when the document or its block is missing.
  static OutboundChainCapability parse(const std::optional<nlohmann::ordered_json>& capabilities);
  // An integer unchanged, another number truncated, else its text as a decimal integer (0 when not one).
  static std::int64_t readInt(const nlohmann::ordered_json& value);
  // The list's text elements, trimmed and lower-cased; anything else gives none.
  static std::vector<std::string> readProtocolList(const nlohmann::ordered_json& value);

  // Fail-closed chaining of TCP only, over at least two hops, through "proxySettings.tag". A core
  // that would carry UDP over every chain does not qualify.
  bool supportsTcpChain() const;
};

// Lower-case hex SHA-256 of the canonical compact JSON of the node's core outbound. None when the
// builder rejects the node or its outbound nests deeper than a document may.
std::optional<std::string> chainExitKey(const ServerNode& node);

}  // namespace kq
