/*
 * Builds the legacy request keys out of the panel's services and gives them to the key manager.
 * Two adapters let the key code reach the panel through its own interfaces: one forwards to the
 * airport service and the encrypted HTTP client, the other wraps a panel request context. The
 * install function binds the first adapter, sets the registration base URL and only then hands the
 * keys over.
 */
#include "client/panel/services/legacy_key_wiring.h"

#include <memory>

#include "client/foundation/async/clock.h"
#include "client/net/api_domain_manager.h"
#include "client/net/middleware_manager.h"
#include "client/net/net_settings.h"
#include "client/net/rhttp_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/request_scope.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/legacy_keys/legacy_request_keys.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

// Shares ownership of the panel's context and forwards every call to it, so a sent mark or attempt
// trace lands in that same context.
class PanelKeyRequestContext : public KeyRequestContext {
 public:
  explicit PanelKeyRequestContext(std::shared_ptr<RequestContext> context) : context_(std::move(context)) {}
  std::string requestId() override { return context_->requestId(); }
  void markSent() override { context_->markSent(); }
  ApiAttemptTrace& attemptTrace() override { return context_->attemptTrace(); }
  RequestIdRecord ridRecord() override { return context_->ridRecord(); }

 private:
  std::shared_ptr<RequestContext> context_;
};

class PanelLegacyKeyAccess : public LegacyKeyPanelAccess {
 public:
  PanelLegacyKeyAccess(EncryptedHttpClient& http, AirportService& airport) : http_(http), airport_(airport) {}

  std::string airportId() const override { return airport_.airportId(); }
  std::optional<std::string> trustedApiOrigin() const override { return airport_.trustedApiOrigin(); }
  // Each call creates a new context under the given label; none is reused between requests.
  std::shared_ptr<KeyRequestContext> createRequestContext(std::string label) override {
    return std::make_shared<PanelKeyRequestContext>(RequestContext::create(std::move(label)));
  }
  QCoro::Task<HttpHeaders> envelopeExtensionHeaders() override { return http_.envelopeExtensionHeaders(); }
  QCoro::Task<void> applyConfigMap(nlohmann::ordered_json config) override {
    return airport_.applyConfigMap(std::move(config));
  }
  // The key is asked for without the caller's request scope, so no sign-in token is bound here.
  std::optional<std::string> signInToken() const override { return zoneOperationLabel(nullptr); }

 private:
  EncryptedHttpClient& http_;
  AirportService& airport_;
};

}  // namespace

void installLegacyRequestKeys(KeyManager& keys, EncryptedHttpClient& http, AirportService& airport) {
  // Static because the keys keep using it after this function returns. It is bound on the first
  // call only, so the http and airport passed then must outlive the keys, and those of a later
  // call are not taken up.
  static PanelLegacyKeyAccess access(http, airport);
  LegacyRequestKeysOptions options{.legacyEndpoint = std::string(net_settings::kLegacyApiEndpoint),
                                   .defaultBaseUrls = ApiDomainManager::defaultBaseUrls(),
                                   .platform = std::string(net_settings::kPlatformName)};
  auto legacy = std::make_unique<LegacyRequestKeys>(
      LegacyRequestKeysParts{keys, SecureStorage::instance(), RhttpClient::instance(), MiddlewareManager::instance(),
                             access, Clock::system()},
      std::move(options));
  // Has to come before the hand-over below, which moves the pointer away and leaves legacy empty.
  legacy->setRegistrationBaseUrl(std::string(net_settings::kLegacyApiEndpoint));
  keys.setLegacyRequestKeys(std::move(legacy));
}

}  // namespace kq
