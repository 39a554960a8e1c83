#pragma once
// Clash-style proxy entries: one entry map to one node (the ServerNode::fromClashConfig builder),
// and a YAML document's "proxies" list to its nodes. The settings keep every key of the entry and
// gain the canonical keys the core outbound builder reads.
#include <string_view>
#include <vector>

#include "client/nodes/model/server_node.h"

namespace kq {

// Never gives nothing: an entry of unknown type keeps its type as protocol and the entry as
// settings (the subscription filter drops it). `entry` must be an object.
ServerNode fromClashConfig(const nlohmann::ordered_json& entry);

// The nodes of the document's "proxies" list in order (maps, or texts holding a JSON object);
// elements that cannot be read are skipped; a document that cannot be read gives none. Never throws.
std::vector<ServerNode> parseClashProxies(std::string_view yaml);

}  // namespace kq
