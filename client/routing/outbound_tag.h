#pragma once
// The outbound tag of a node: the key under which the local daemon reports the node's traffic
// and the home screen looks its rate up. The core lists every proxy outbound of a session also
// under this tag, recovering the node's outbound from the session document.
#include <string>

namespace kq {

class ServerNode;

// "p_" + the first 16 lower-case hex digits of the SHA-256 of the JSON text of
// CoreOutboundBuilder::buildForNode(node). Raises what the builder raises for a bad node.
std::string outboundTagForNode(const ServerNode& node);

}  // namespace kq
