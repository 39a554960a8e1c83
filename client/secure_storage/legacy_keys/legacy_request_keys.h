#pragma once
// The request key of the legacy transport: registration of the client's RSA public key with the
// panel over the candidate base URLs (the answer carries the key sealed to that RSA key), the
// stored key, the local fallback key, the refresh credential, and the server clock read from the
// registration's Date header. Only the legacy transport mode uses it; in every V3 mode each entry
// refuses with "v3_key_lifecycle_unavailable" before anything is read or sent.
//
// Registration goes over https only: a base URL of another scheme is never sent to, so neither the
// key nor the device id nor the refresh credential travels in the clear. Errors reach the log only
// through the log redactor; no key, credential or answer body is ever logged. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/build_config.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/classify/request_ids.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/key_record.h"
#include "client/telemetry/error_classification.h"

namespace kq {

class MiddlewareManager;
class SecureStorage;

// What one key request needs of the panel's request context.
class KeyRequestContext {
 public:
  virtual ~KeyRequestContext() = default;
  // A new request id under the context's scope; it becomes the request's current id.
  virtual std::string requestId() = 0;
  virtual void markSent() = 0;
  virtual ApiAttemptTrace& attemptTrace() = 0;
  // The id that went out when the request was sent, else a local id of the scope.
  virtual RequestIdRecord ridRecord() = 0;
};

// What the registration reads of the panel side, which sits above this layer.
class LegacyKeyPanelAccess {
 public:
  virtual ~LegacyKeyPanelAccess() = default;
  // The runtime airport id, the build's default id while that is empty.
  virtual std::string airportId() const = 0;
  // The airport's trusted API origin: the registration base URL of the V3 modes.
  virtual std::optional<std::string> trustedApiOrigin() const = 0;
  virtual std::shared_ptr<KeyRequestContext> createRequestContext(std::string label) = 0;
  // {"X-KQ-Envelope-Ext": "1"} when the panel supports the envelope extension, else none.
  virtual QCoro::Task<HttpHeaders> envelopeExtensionHeaders() = 0;
  // Hands a service configuration of the answer to the airport service and waits for it.
  virtual QCoro::Task<void> applyConfigMap(nlohmann::ordered_json config) = 0;
  // The desktop sign-in token bound to the running call, sent as "qr_token".
  virtual std::optional<std::string> signInToken() const = 0;
};

struct LegacyRequestKeysParts {
  KeyManager& keyManager;
  SecureStorage& store;
  RhttpClient& http;
  const MiddlewareManager& middleware;
  LegacyKeyPanelAccess& panel;
  Clock& clock;
};

// The built-in base URLs (build settings in production).
struct LegacyRequestKeysOptions {
  std::string legacyEndpoint;
  std::vector<std::string> defaultBaseUrls;
  std::string clientVersion = std::string(build::kAppVersion);
  std::string platform;
};

class LegacyRequestKeys final : public LegacyRequestKeySource {
 public:
  static constexpr std::chrono::milliseconds kFastTimeout{12000};
  static constexpr std::chrono::milliseconds kTimeout{20000};
  static constexpr int kRetries = 3;

  LegacyRequestKeys(LegacyRequestKeysParts parts, LegacyRequestKeysOptions options);

  // The field the security start-up sets (to the built-in legacy endpoint).
  void setRegistrationBaseUrl(std::optional<std::string> url) { registrationBaseUrl_ = std::move(url); }
  // Legacy mode: the field, else the selected relay node, else the built-in endpoint (each trimmed,
  // none when empty). V3 modes: the airport's trusted API origin.
  std::optional<std::string> registrationBaseUrl() const override;

  // The held key while its record allows it, else a registration, else the stored key, else a new
  // local key. A failed registration is logged and falls through.
  QCoro::Task<Bytes> obtainLegacyKey(std::optional<std::string> baseUrl, bool fast) override;
  // A registration with retries; false (logged) when it gives no key or fails.
  QCoro::Task<bool> refreshLegacyKey() override;

  QCoro::Task<std::optional<Bytes>> registerKeyOnCandidates(int retries, std::chrono::milliseconds timeout,
                                                            std::shared_ptr<KeyRequestContext> context = nullptr,
                                                            bool credentialLess = false);
  QCoro::Task<std::optional<Bytes>> registerKeyV2(std::string baseUrl, int retries, bool credentialLess,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<KeyRequestContext> context);
  // The trimmed, de-duplicated base URLs in the order they are tried.
  std::vector<std::string> candidateBaseUrls() const;

  // The stored key (undecodable: none) and, through `record`, its record; a damaged record fails.
  QCoro::Task<std::optional<Bytes>> loadStoredKey(std::optional<KeyRecord>* record = nullptr);
  QCoro::Task<Bytes> createLocalKey();
  QCoro::Task<void> storeAesKeyHash(Bytes key);
  QCoro::Task<std::optional<std::string>> readRefreshCredential();
  QCoro::Task<void> saveRefreshCredential(std::optional<std::string> credential) override;
  QCoro::Task<void> clearRefreshCredential();
  const std::optional<std::string>& keyHash() const { return keyHash_; }

 private:
  void refuseOutsideLegacyMode() const;
  bool apiReachable(const std::optional<std::string>& baseUrl) const;
  std::optional<Bytes> usableHeldKey(bool baseUrlGiven) const;
  QCoro::Task<void> storeKey(Bytes key, KeyRecord record);
  std::int64_t nowSeconds() const;

  LegacyRequestKeysParts parts_;
  LegacyRequestKeysOptions options_;
  std::optional<std::string> registrationBaseUrl_;
  std::optional<std::string> keyHash_;
};

}  // namespace kq
