#pragma once
// One proxy server node as the rest of the client sees it: built by the share-link parsers and the
// clash-style entry reader, kept in subscription lists and snapshots, turned into a core outbound by
// the routing layer. Plain data, so a list built on a worker can be handed to the UI thread whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

class ServerNode;
struct EntryAddress;

// Builds the compact core outbound of a node (CoreOutboundBuilder::buildForNode). The routing layer
// depends on this model, so it hands its builder in here; the identity key needs it.
using NodeOutboundBuilder = nlohmann::ordered_json (*)(const ServerNode& node);
void setNodeOutboundBuilder(NodeOutboundBuilder builder) noexcept;

class ServerNode {
 public:
  // The twelve protocol names a usable node carries, compared exactly.
  static const std::vector<std::string>& supportedProtocols();
  static bool isSupportedProtocolName(std::string_view protocol);

  // `caps`, when given (even as an empty list), wins over settings["kqCaps"]; either passes through
  // the caps normalisation (a list of 0-16 distinct texts of 1-64 UTF-16 units, in order).
  ServerNode(std::string server, std::string name, int port, std::string protocol, nlohmann::ordered_json settings,
             std::optional<std::string> uuid = std::nullopt, std::optional<std::string> alterId = std::nullopt,
             std::optional<std::string> network = std::nullopt, std::optional<std::string> security = std::nullopt,
             std::optional<nlohmann::ordered_json> caps = std::nullopt);

  const std::string& name() const { return name_; }
  const std::string& server() const { return server_; }
  int port() const { return port_; }
  const std::string& protocol() const { return protocol_; }
  const std::optional<std::string>& uuid() const { return uuid_; }
  const std::optional<std::string>& alterId() const { return alterId_; }
  const std::optional<std::string>& network() const { return network_; }
  const std::optional<std::string>& security() const { return security_; }
  // Always an object (possibly empty).
  const nlohmann::ordered_json& settings() const { return settings_; }
  const std::vector<std::string>& caps() const { return caps_; }

  bool isSupported() const { return isSupportedProtocolName(protocol_); }

  // settings "ip-version" / "ipVersion" / "ip_version" (first non-null), trimmed and lower-cased;
  // nothing for an empty text or "dual".
  std::optional<std::string> ipVersion() const;

  // Canonical JSON of {"hubrin_id", "ip_version", "outbound"}: computed on first read, then held.
  // Throws when the outbound builder rejects the node (or none is installed); nothing is kept then.
  const std::string& identityKey() const;

  // The node's id in connect intent records: "<key>:<panel id>" for the first of the settings
  // "hubrin_id", "node_id", "nodeId", "id" whose trimmed text form has 1 to 112 characters of
  // [A-Za-z0-9-.:_]; else "sha256:" and the hex SHA-256 of the identity key (or, when that fails, of
  // the node's plain fields). Never throws.
  std::string stableNodeId() const;

  // A copy that dials the given entry endpoint instead. Transports that carry a host name (ws, h2,
  // xhttp, splithttp) keep presenting the original host as the server name when none is set.
  static ServerNode withEntryEndpoint(const ServerNode& node, const std::string& address, int port);
  // The node dialled through an entry of its entry pool: the origin name kept for TLS ("sni") and the
  // HTTP transports ("host"), the origin recorded under "entry_pool_origin_host" and
  // "entry_pool_origin_port" (a node rewritten twice keeps the first origin). Built with the entry
  // pools (client/lanes).
  static ServerNode withEntryEndpoint(const ServerNode& node, const EntryAddress& entry);

  // The stored clash-style form: the settings with name, type, server, port, uuid and kqCaps filled in.
  nlohmann::ordered_json toClashMap() const;

  // Same identity key; names and latency results play no part. May throw as identityKey does.
  bool operator==(const ServerNode& other) const;

  // Latency results of the last test, written in place on the UI thread; not part of the identity,
  // the clash map or the snapshot.
  std::optional<int> latencyMs;  // none: never tested; -1: the last test failed
  std::optional<int> coldMs;
  std::optional<int> warmMs;
  std::optional<bool> usedColdFallback;
  std::optional<bool> usedFallbackTarget;
  std::optional<std::string> probeTarget;
  std::optional<std::string> probeTargetLabel;
  std::optional<bool> latencyDegraded;
  bool targetSideFailure = false;

 private:
  std::string name_;
  std::string server_;
  int port_;
  std::string protocol_;
  std::optional<std::string> uuid_;
  std::optional<std::string> alterId_;
  std::optional<std::string> network_;
  std::optional<std::string> security_;
  nlohmann::ordered_json settings_;
  std::vector<std::string> caps_;
  mutable std::optional<std::string> identityKey_;
};

// The capability rule of ServerNode: not a list, or a list with a non-text element, gives no caps;
// otherwise texts of 1-64 UTF-16 units, first occurrence only, at most 16, untrimmed.
std::vector<std::string> normalizeNodeCaps(const nlohmann::ordered_json& value);

// A copy whose object keys are in ascending UTF-16 code-unit order, recursively (lists keep order).
nlohmann::ordered_json canonicalizeJson(const nlohmann::ordered_json& value);

// Compact JSON text, non-ASCII written as itself; invalid UTF-8 becomes U+FFFD rather than failing.
std::string encodeCompactJson(const nlohmann::ordered_json& value);

}  // namespace kq

template <>
struct std::hash<kq::ServerNode> {
  std::size_t operator()(const kq::ServerNode& node) const { return std::hash<std::string>{}(node.identityKey()); }
};
