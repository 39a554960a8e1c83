// The built-in base URL list sits in the transport's core library: the deployment settings read
// it, and they must not pull in the domain manager's services.
#include "client/foundation/text/strings.h"
#include "client/net/api_domain_manager.h"
#include "client/net/net_settings.h"

namespace kq {

std::vector<std::string> ApiDomainManager::defaultBaseUrls() {
  return defaultBaseUrls(net_settings::kLegacyApiEndpoint, net_settings::kDefaultApiBaseUrls);
}

std::vector<std::string> ApiDomainManager::defaultBaseUrls(std::string_view legacyEndpoint,
                                                           std::string_view furtherUrls) {
  std::vector<std::string> urls;
  const auto add = [&urls](std::string_view entry) {
    std::string url = trimmed(entry);
    if (!url.empty()) urls.push_back(std::move(url));
  };
  add(legacyEndpoint);
  while (true) {
    const auto comma = furtherUrls.find(',');
    add(furtherUrls.substr(0, comma));
    if (comma == std::string_view::npos) break;
    furtherUrls.remove_prefix(comma + 1);
  }
  return urls;
}

}  // namespace kq
