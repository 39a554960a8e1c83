#pragma once
// The egress journal's records: one switch in progress (EgressIntent) and the node the last
// completed switch made current (DurableSelectedNode). Both are read back from files that another
// run (or a crash) left behind, so their readers are strict and fail with FormatException only.
// Pure values; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/system_route_enums.h"

namespace kq {

class ServerNode;
struct EgressIdentity;

inline constexpr std::string_view kEgressProtocolScope = "xray_outbound@1";
// Generations are exchanged as JSON numbers, so they stay within the exactly representable range.
inline constexpr std::int64_t kMaxEgressGeneration = 9007199254740991;

// True for 64 lower-case hexadecimal digits.
bool isEgressDigest(std::string_view text);

class EgressIntent {
 public:
  TransactionalEgressHostPhase phase = TransactionalEgressHostPhase::pending;
  std::string operationId;
  std::string stableNodeId;
  std::string accountScope;
  std::string airportScope;
  std::string scopeId;            // "sha256:" + 64 hex
  std::string configFingerprint;  // "hmac-sha256:" + 64 hex
  std::string protocolScope{kEgressProtocolScope};
  std::optional<std::int64_t> generationId;  // absent exactly while pending
  std::optional<std::string> dialAddress;    // an address literal; none when the node's own address is dialled

  // Always the current schema (2); an absent dial address is written as "".
  nlohmann::ordered_json toJson() const;
  // Throws FormatException with the rule's text.
  static EgressIntent fromJson(const nlohmann::ordered_json& value);
  // The JSON form read back: every reading rule applied to a value built in code.
  EgressIntent normalized() const { return fromJson(toJson()); }

  // May a stored `old` be overwritten by `next` (same operation id assumed)? Only forward by one
  // phase with the generation kept (pending may take any generation), or an identical restatement.
  static bool canReplace(const EgressIntent& old, const EgressIntent& next);

  // Pending becomes armed; other phases keep theirs. The generation is set either way.
  EgressIntent armedWith(std::int64_t generation) const;
  EgressIntent committed() const;
  EgressIntent applied() const;

  friend bool operator==(const EgressIntent&, const EgressIntent&) = default;
};

class DurableSelectedNode {
 public:
  std::string stableNodeId;
  std::string accountScope;
  std::string airportScope;
  std::string scopeId;

  nlohmann::ordered_json toJson() const;
  // Throws FormatException with the rule's text.
  static DurableSelectedNode fromJson(const nlohmann::ordered_json& value);
  DurableSelectedNode normalized() const { return fromJson(toJson()); }

  static DurableSelectedNode fromIntent(const EgressIntent& intent);
  static DurableSelectedNode fromNode(const ServerNode& node, const EgressIdentity& identity);

  friend bool operator==(const DurableSelectedNode&, const DurableSelectedNode&) = default;
};

// The node's panel id (the first of settings "hubrin_id", "node_id", "id" whose trimmed text form
// is not empty), else its protocol, address, port and name, digested under the device id: the
// same node on the same installation always gets the same value, another installation another one.
// Deliberately not ServerNode::stableNodeId, whose key list differs and whose values are already
// stored in the connect records. Throws ArgumentError for an empty device id.
std::string egressStableNodeId(const ServerNode& node, std::string_view deviceId);

// The panel id egressStableNodeId uses, if any (numbers by their decimal text).
std::optional<std::string> egressPanelNodeId(const ServerNode& node);

// The compact UTF-8 text the journal files hold.
std::string encodeEgressJson(const nlohmann::ordered_json& value);

}  // namespace kq
