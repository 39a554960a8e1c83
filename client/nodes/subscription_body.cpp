#include "client/nodes/subscription_body.h"

#include <string>

#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/clash_entries.h"
#include "client/nodes/share_links.h"

namespace kq {

void subscriptionAppLog(std::string_view line) { appLog("[Sub] " + std::string(line)); }

bool isSupportedProtocol(const ServerNode& node) { return node.isSupported(); }

bool isSubscriptionInfoNode(const ServerNode& node) {
  const std::string name = toLowerAscii(node.name());
  return containsAny(name, {"剩余流量", "套餐到期", "期至", "重置", "官网", "traffic", "expire", "reset", "website",
                            "距离下次", "防止失联"});
}

bool shouldDropNode(const ServerNode& node, const SubscriptionLog& log) {
  if (!isSupportedProtocol(node)) {
    if (log) log("dropping node \"" + node.name() + "\": unsupported protocol \"" + node.protocol() + "\"");
    return true;
  }
  return isSubscriptionInfoNode(node);
}

std::vector<ServerNode> parseSubscriptionBody(std::string_view body, const SubscriptionLog& log) {
  const std::string_view trimmed = trimBlank(body);
  if (trimmed.empty()) return {};
  std::vector<ServerNode> candidates;
  if (trimmed.front() == '#' || body.find("proxies:") != std::string_view::npos ||
      body.find("port:") != std::string_view::npos) {
    candidates = parseClashProxies(body);
  }
  if (candidates.empty()) candidates = parseShareLinks(body);
  std::vector<ServerNode> kept;
  kept.reserve(candidates.size());
  for (auto& node : candidates) {
    if (!shouldDropNode(node, log)) kept.push_back(std::move(node));
  }
  return kept;
}

}  // namespace kq
