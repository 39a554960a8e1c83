#pragma once
// What the crash table's helper program and the test that recovers after it share: the identity,
// the two nodes, the outbound a node is switched to, and the host's last-used node setting (a
// one-value file written atomically, as the preferences store does).
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/platform/atomic_file.h"
#include "client/nodes/model/server_node.h"
#include "client/system_route/egress/egress_scopes.h"

namespace kq::test {

inline EgressIdentity switchIdentity() { return makeEgressIdentity("device-crash", "acct-digest", "AIRPORT_0000000000C1"); }

inline ServerNode switchNode(const std::string& name) {
  return ServerNode(name + ".example", name, 443, "vless", nlohmann::ordered_json{{"id", "node-" + name}});
}

// The identity request text of a node (the host's first outbound), pinned when a dial address is given.
inline std::string switchOutboundText(const ServerNode& node,
                                      const std::optional<std::string>& dialAddress = std::nullopt) {
  return nlohmann::ordered_json{{"tag", "proxy"},
                                {"protocol", node.protocol()},
                                {"settings", {{"address", dialAddress.value_or(node.server())}, {"port", node.port()}}}}
      .dump();
}

inline std::filesystem::path lastUsedNodeFile(const std::filesystem::path& preferences) {
  return preferences / "settings_last_used_node";
}
inline void writeLastUsedNode(const std::filesystem::path& preferences, const std::string& name) {
  writeFileAtomic(lastUsedNodeFile(preferences), name);
}
inline std::optional<std::string> readLastUsedNode(const std::filesystem::path& preferences) {
  return readFileBytes(lastUsedNodeFile(preferences));
}

}  // namespace kq::test
