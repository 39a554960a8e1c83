#include "client/connection/node_traffic_label.h"

#include <unordered_map>

#include "client/connection/home_formats.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_tag.h"

namespace kq {
namespace {

// Enough for several generations of a long subscription; emptied when full.
constexpr std::size_t kTagCacheLimit = 20000;

}  // namespace

std::optional<std::string> nodeOutboundTag(const ServerNode& node) {
  static std::unordered_map<std::string, std::string> tags;
  try {
    const std::string& identity = node.identityKey();
    if (const auto it = tags.find(identity); it != tags.end()) return it->second;
    std::string tag = outboundTagForNode(node);
    if (tags.size() >= kTagCacheLimit) tags.clear();
    tags.emplace(identity, tag);
    return tag;
  } catch (...) {
    return std::nullopt;  // a node the builder rejects has no outbound, so no rate line
  }
}

std::optional<std::string> NodeTrafficLabel::text(const ServerNode& node, const TrafficRates& rates) {
  if (rates.empty()) return std::nullopt;
  const std::optional<std::string> tag = nodeOutboundTag(node);
  if (!tag) return std::nullopt;
  const auto it = rates.find(*tag);
  if (it == rates.end() || (it->second.upload == 0 && it->second.download == 0)) return std::nullopt;
  return "↑" + formatRate(it->second.upload) + "  ↓" + formatRate(it->second.download);
}

}  // namespace kq
