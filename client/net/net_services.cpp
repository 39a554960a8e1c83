// The network transport's production services, one of each for the process, built on first use
// over the lower layers' instances.
#include <QtCore/QCoreApplication>

#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/net/anomaly_detection_initializer.h"
#include "client/net/api_dns_resolver.h"
#include "client/net/api_guard_service.h"
#include "client/net/api_domain_manager.h"
#include "client/net/api_reality_service.h"
#include "client/net/certificate_pinning.h"
#include "client/net/deployment_settings.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/platform_http_client.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

RhttpClient& RhttpClient::instance() {
  static RhttpClient client(Clock::system(), NameResolver::instance(), SecureSocketContextProvider::instance(),
                            CertificatePinning::instance(), ApiRealityService::instance());
  // The requests in flight end with the event loop, whichever way the application quits.
  static const bool quitHooked = [] {
    QCoreApplication* app = QCoreApplication::instance();
    if (app) QObject::connect(app, &QCoreApplication::aboutToQuit, [] { client.abortForQuit(); });
    return app != nullptr;
  }();
  (void)quitHooked;
  return client;
}

ApiDnsResolver& ApiDnsResolver::instance() {
  static ApiDnsResolver resolver(Clock::system(), NameResolver::instance(),
                                 QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance()),
                                 DeploymentSettings::current().dohEndpoint);
  return resolver;
}

ApiGuardService& ApiGuardService::instance() {
  static ApiGuardService guard(Clock::system());
  return guard;
}

AnomalyDetectionInitializer& AnomalyDetectionInitializer::instance() {
  static AnomalyDetectionInitializer initializer([] { ApiGuardService::instance(); }, [] {
    return std::make_unique<AnomalyEventService>(Clock::system(), AnomalyEventService::unavailableDelivery());
  });
  return initializer;
}

ApiRealityService& ApiRealityService::instance() {
  static ApiRealityService service(ApiRealityServiceParts{
      .clock = Clock::system(),
      .core = ZuvavOroz::instance(),
      .airportId = DeploymentSettings::current().defaultAirportId,
      .transportBundle = DeploymentSettings::current().transportBundle,
      .resolveHost = [](std::string host) { return ApiDnsResolver::instance().lookup(std::move(host)); },
      .forgetHost = [](const std::string& host) { ApiDnsResolver::instance().invalidate(host); },
      .readStored = [](std::string key) { return SecureStorage::instance().readJsonMap(std::move(key)); },
      .writeStored = [](std::string key, nlohmann::ordered_json value) {
        return SecureStorage::instance().writeJson(std::move(key), std::move(value));
      },
      .httpClients = QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance())});
  return service;
}

// The legacy transport's domains and relays, never destroyed: their timers may run until the
// process ends. The shell does not feed the lifecycle yet, and the panel installs its access to
// the relay manager when its own services are made.
ApiDomainManager& ApiDomainManager::instance() {
  static NoAppLifecycleSource lifecycle;
  static auto* manager = new ApiDomainManager(SecureStorage::instance(), RhttpClient::instance(), Clock::system(),
                                              lifecycle);
  return *manager;
}

MiddlewareManager& MiddlewareManager::instance() {
  static auto* manager = [] {
    auto* made = new MiddlewareManager(
        {SecureStorage::instance(), RhttpClient::instance(), Clock::system(), ApiDomainManager::instance()});
    made->setDocumentChangesSource([] { return ApiRealityService::instance().documentChanges().value(); });
    return made;
  }();
  return *manager;
}

}  // namespace kq
