// The process-wide subscription service over the production parts.
#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/lanes/entry_pool.h"
#include "client/net/rhttp_client.h"
#include "client/nodes/subscription_service.h"
#include "client/nodes/uri_parts.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

// Skips text that does not parse or has no host, and drops scheme and port, because the download
// code compares host names alone.
void addHost(std::vector<std::string>& hosts, const std::string& origin) {
  if (const auto uri = parseUri(origin); uri && !uri->host.empty()) hosts.push_back(uri->host);
}

// The panel's own origins: the trusted API origin and the airport's API domains.
std::vector<std::string> panelHosts() {
  // Built anew on each call, so a changed trusted origin or airport config takes effect at the
  // next download. Without an origin or a config the list is shorter or empty, and then no URL
  // counts as the panel's.
  const AirportService& airport = AirportService::instance();
  std::vector<std::string> hosts;
  if (const auto origin = airport.trustedApiOrigin()) addHost(hosts, *origin);
  if (const auto& config = airport.config()) {
    for (const std::string& domain : config->apiDomains) addHost(hosts, domain);
  }
  return hosts;
}

}  // namespace

SubscriptionService& SubscriptionService::instance() {
  // The language runs this initialiser once, even with concurrent first calls. The object is not
  // deleted, so no destructor runs at exit while other singletons are going away.
  static SubscriptionService* service = [] {
    // The airport id is a callback and read on each use, whereas the transport mode is read once,
    // here.
    return new SubscriptionService({
        Clock::system(),
        SessionDataCache::instance(),
        SecureStorage::instance(),
        KeyManager::instance(),
        ApiConfig::instance(),
        []() -> PreferencesStore& { return PreferencesStore::instance(); },
        RhttpClient::instance(),
        [] { return ActionClient::instance().query("user.sub"); },
        [] { return AirportService::instance().airportId(); },
        AirportService::instance().transportMode(),
        panelHosts,
        [] { EntryPool::instance().spawnRefresh("subscription"); },
        appSupportDir(),
    });
  }();
  return *service;
}

}  // namespace kq
