#pragma once
// How the shell recognises a node in a freshly loaded list, so a selection survives a reload, and
// how it tells whether a reloaded list differs enough to rebuild the screen. Pure functions.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/nodes/model/server_node.h"

namespace kq {

// The same node by identity key; false when either key cannot be computed (the outbound builder
// rejects the node), since such a node is not known to be the same as anything.
bool sameNodeIdentity(const ServerNode& a, const ServerNode& b);

// The first of "node_id", "nodeId", "id" whose text form, trimmed, is not empty, as
// "<key>:<value>" (node_id:42); none when no key has a value.
std::optional<std::string> stableNodeKey(const nlohmann::ordered_json& settings);

// Two nodes that both carry a "hubrin_id" are the same when those ids are; else two that both
// have a stable key when the keys are; else when protocol, server, port and uuid are equal (and,
// without a uuid on either side, the names too).
bool nodesMatch(const ServerNode& a, const ServerNode& b);

// The only node of the list that matches; none when there is none or more than one.
const ServerNode* findUniqueMatch(const std::vector<ServerNode>& list, const ServerNode& node);

// For two non-empty lists of one length: whether the sampled positions (first, last, and n/4,
// n/2, 3n/4 strictly between them) hold different nodes (sameNodeIdentity). This only decides
// whether the screen rebuilds: the shell always keeps the new list.
bool nodeListChanged(const std::vector<ServerNode>& before, const std::vector<ServerNode>& after);

}  // namespace kq
