#pragma once
// A node's origin endpoint, the small address tests the pool and the connect path share, and the
// rewrite of a node onto an entry (ServerNode::withEntryEndpoint, declared with the node).
#include <optional>
#include <string>
#include <string_view>

#include "client/lanes/entry_address.h"
#include "client/lanes/entry_pool_snapshot.h"
#include "client/nodes/model/server_node.h"

namespace kq {

int entryPoolOriginPort(const ServerNode& node);
// None for a stored origin that is present but invalid (no fall-back to the server then).
std::optional<std::string> entryPoolOriginHost(const ServerNode& node);
bool isIpLiteral(std::string_view text);
// The member's port, or the origin port for 0.
inline int dialPortOf(const EntryAddress& entry, int originPort) { return entry.port == 0 ? originPort : entry.port; }

}  // namespace kq
