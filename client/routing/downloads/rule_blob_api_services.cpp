// The rule blob requests of this process, over its process-wide instances.
#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/net/api_domain_manager.h"
#include "client/net/middleware_manager.h"
#include "client/net/net_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

// Built at each call: the middleware nodes change while the process runs.
std::vector<std::string> tokenHostUrls() {
  // The list may hold the same URL more than once: the active node is added by itself and can come
  // again from the snapshot, and nothing here removes duplicates.
  std::vector<std::string> urls{std::string(net_settings::kDefaultApiEndpoint)};
  for (std::string& url : ApiDomainManager::defaultBaseUrls()) urls.push_back(std::move(url));
  const MiddlewareManager& middleware = MiddlewareManager::instance();
  if (auto active = middleware.currentUrl()) urls.push_back(std::move(*active));
  for (const MiddlewareNode& node : middleware.nodesSnapshot()) urls.push_back(node.url);
  return urls;
}

}  // namespace

RuleBlobApi& RuleBlobApi::production() {
  // Made on the first call and never deleted, so the returned reference stays valid even while
  // static objects are destroyed at exit. The transport mode is copied from the airport service at
  // that moment and stays as it was then, whereas the hosts are stored as a function and gathered
  // afresh.
  static RuleBlobApi* const api = new RuleBlobApi{
      Clock::system(),
      ApiConfig::instance(),
      SessionDataCache::instance(),
      AirportService::instance(),
      SecureStorage::instance(),
      KeyManager::instance(),
      AirportService::instance().transportMode(),
      tokenHostUrls,
      PlatformHttpClientDefaults::instance(),
  };
  return *api;
}

}  // namespace kq
