#pragma once
// The one client through which every panel query leaves the application. For one query it checks
// the route and the caller's fences, picks the request key, seals the body afresh for every attempt,
// posts it to the panel origin, refreshes the client key once when the panel calls it invalid, and
// opens and checks the answer. Every failure after the request context exists carries the query's
// trace id and request id (request_ids.h). UI thread only.
//
// The envelope itself (sealing, opening, the relay answer check) is a set of pure functions of
// their inputs and a 32-byte key; they live in encrypted_envelope.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/in_flight_future.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {

class KeyManager;
class MiddlewareManager;
class ProviderCapabilityHeaders;
class RequestContext;
class RequestScope;
class SecureStorage;

// What the sender reads of the airport service and the login state.
class PanelQueryScope {
 public:
  virtual ~PanelQueryScope() = default;
  // The runtime airport id, or the built-in default id while it is empty.
  virtual std::string currentAirportId() const = 0;
  virtual std::int64_t loginGeneration() const = 0;
  // The only base URL of V3 panel requests: set while a configuration of the current airport is loaded.
  virtual std::optional<std::string> trustedApiOrigin() const = 0;
};

// The native core's provider-V3 answer check, as far as the envelope-extension probe asks it.
class EnvelopeExtensionCore {
 public:
  virtual ~EnvelopeExtensionCore() = default;
  virtual QCoro::Task<bool> ensureLoaded() = 0;
  virtual bool hasResponseValidator() const = 0;
  // Whether the core accepts the answer text for the action (status 200, no fallback); a
  // validator error counts as not accepted.
  virtual bool accepts(const std::string& action, const std::string& answerText) = 0;
};

struct EncryptedHttpClientParts {
  ClientBootstrapTransportMode mode;
  Clock& clock;
  KeyManager& keyManager;
  SecureStorage& secureStorage;
  RhttpClient& http;
  MiddlewareManager& middlewareManager;
  PanelQueryScope& scope;
  EnvelopeExtensionCore& core;
  // Runs the sealing of a large request body; unset, it runs on a worker thread of its own.
  std::function<QCoro::Task<std::string>(std::function<std::string()> seal)> sealLargeBody = {};
};

struct MiddlewareFailoverResult {
  std::string baseUrl;
  HttpResponseData response;
  std::int64_t affinityEpoch = 0;
  std::optional<nlohmann::ordered_json> json;  // the decoded body of a 200 answer that is a JSON object
};

// The named arguments of EncryptedHttpClient::sendQuery.
struct PanelQueryOptions {
  bool allowKeyRefresh = true;
  std::optional<std::string> traceId = std::nullopt;
  bool decodeOnWorker = false;
  std::optional<std::string> expectedDeviceId = std::nullopt;
  HttpHeaders extraHeaders = {};
  std::optional<Bytes> authorityKey = std::nullopt;
  // Called in this order with the decrypted inner answer text; either may throw to fail the query.
  // With decodeOnWorker they run on the worker too, so they must be safe there.
  std::function<void(const std::string& text)> answerTextHook = {};
  std::function<void(const std::string& text)> answerTextCheck = {};
  std::optional<std::string> expectedKeyId = std::nullopt;
  // True for a non-200 answer that is a provider decision to fall back: never retried elsewhere.
  std::function<bool(int status, const std::string& body)> statusClassifier = {};
  // The caller's request scope; a query without one gets a scope of its own.
  std::shared_ptr<RequestScope> scope = nullptr;
};

// The reasons kept for the last middleware attempt: one label per failed candidate, at most 16.
// "http_" + status for 100 to 599, else "http_other".
std::string middlewareFailureLabel(int status);
void addFailureReason(std::vector<std::string>& reasons, std::string reason);

class EncryptedHttpClient {
 public:
  static constexpr std::chrono::milliseconds kAttemptTimeout{20000};
  static constexpr std::chrono::milliseconds kKeyRefreshTimeout{30000};
  static constexpr std::size_t kIdentityAnswerLimit = 98304;
  static constexpr std::int64_t kFreshnessWindowSeconds = 300;

  using StatusClassifier = std::function<bool(int status, const std::string& body)>;

  using QueryOptions = PanelQueryOptions;

  explicit EncryptedHttpClient(EncryptedHttpClientParts parts);
  ~EncryptedHttpClient();
  // The process-wide client, made by the panel's production wiring.
  static EncryptedHttpClient& instance();

  // Told of every query response (path, HTTP status, headers) before it is read; the entry pools
  // read their announcement headers here. Set once by the wiring; UI thread.
  using ResponseHeaderHook = std::function<void(const std::string& apiPath, int status, const HttpHeaders& headers)>;
  static void setResponseHeaderHook(ResponseHeaderHook hook);

  // The inner answer {v, c, d, m, ...} of a successful query.
  QCoro::Task<nlohmann::ordered_json> sendQuery(nlohmann::ordered_json body, bool retryAllowed, std::string apiPath,
                                                std::int64_t generation, std::string airportId,
                                                QueryOptions options = {});

  // `sealBody` gives each attempt's request text, sealed anew.
  QCoro::Task<MiddlewareFailoverResult> _postJsonWithMiddlewareFailover(
      bool retryAllowed, std::string apiPath, std::function<QCoro::Task<std::string>()> sealBody, HttpHeaders headers,
      std::int64_t affinityEpoch, StatusClassifier statusClassifier, std::int64_t generation, std::string airportId,
      std::shared_ptr<RequestContext> requestContext);

  // One key refresh at a time; later callers join the running one.
  QCoro::Task<bool> refreshKeyLocked();
  // {"X-KQ-Envelope-Ext": "1"} when the native core accepts the extended answers.
  QCoro::Task<HttpHeaders> envelopeExtensionHeaders();

  // Runs or joins the one initialisation: the secure store is ready (in the legacy transport also
  // the relay nodes) and the current key installed. A failed one leaves the client uninitialised,
  // so the next caller starts anew.
  QCoro::Task<void> awaitClientTransportReady(bool fast);
  QCoro::Task<void> ensureReady() { return awaitClientTransportReady(false); }
  bool initialised() const { return initialised_; }
  // The local identity reset: the installed key zero-filled and dropped, readiness forgotten, so
  // the next request initialises again with the key of the new identity.
  void resetSession();

  // Throws RequestScopeSupersededException when the airport or the login changed.
  void ensureScopeCurrent(const std::string& airportId, std::int64_t generation) const;

  // --- the envelope ---
  static nlohmann::ordered_json encryptRequestBody(const nlohmann::ordered_json& body, const Bytes& key,
                                                   const Clock& clock = Clock::system());
  // The sealed request as it goes on the wire. A pure function of its inputs: safe on a worker.
  static std::string sealRequestText(const nlohmann::ordered_json& body, const Bytes& key, std::int64_t timestamp);
  // Whole seconds since the epoch, as the envelope's "timestamp" carries them.
  static std::int64_t envelopeTimestamp(const Clock& clock);
  static std::string decryptResponseEnvelope(const nlohmann::ordered_json& envelope, const Bytes& key,
                                             const Clock& clock = Clock::system());
  // `signature` is the answer's "signature" member, or null when it has none.
  static void verifyResponseSignature(const Bytes& signingKey, const nlohmann::ordered_json& signature,
                                      std::string_view signingText);
  static void checkRelayEnvelope(const std::string& operation, const std::string& text);
  // ASCII of the lower-case hex SHA-256 of the request key: the HMAC key of both directions.
  static Bytes signingKeyOf(const Bytes& key);
  static std::string signingText(std::string_view encryptedData, std::string_view iv, std::string_view tag,
                                 std::int64_t timestamp);

 private:
  static nlohmann::ordered_json sealEnvelope(const nlohmann::ordered_json& body, const Bytes& key,
                                             std::int64_t timestamp);
  QCoro::Task<nlohmann::ordered_json> sendPrepared(nlohmann::ordered_json body, bool retryAllowed, std::string apiPath,
                                                   std::int64_t generation, std::string airportId,
                                                   QueryOptions options, Bytes key, HttpHeaders headers,
                                                   std::int64_t affinityEpoch, std::shared_ptr<RequestContext> context);
  QCoro::Task<nlohmann::ordered_json> sendHeld(std::shared_ptr<nlohmann::ordered_json> body, bool large,
                                               bool retryAllowed, std::string apiPath, std::int64_t generation,
                                               std::string airportId, QueryOptions options, Bytes key,
                                               HttpHeaders headers, std::int64_t affinityEpoch,
                                               std::shared_ptr<RequestContext> context);
  QCoro::Task<std::string> seal(std::shared_ptr<const nlohmann::ordered_json> body, bool large, const Bytes& key);
  QCoro::Task<bool> initialize(bool fast);
  QCoro::Task<bool> runKeyRefresh();
  bool probeEnvelopeExtension();
  std::vector<std::string> middlewareCandidates() const;
  void noteDateHeader(const HttpResponseData& response) const;

  EncryptedHttpClientParts parts_;
  CryptoService crypto_;
  bool initialised_ = false;
  InFlightFuture<bool> initFlight_;
  std::optional<SharedTask<bool>> keyRefresh_;
  std::optional<bool> envelopeExtension_;
  std::unique_ptr<ProviderCapabilityHeaders> capabilityHeaders_;
};

}  // namespace kq
