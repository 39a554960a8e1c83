#pragma once
// The API route through the native core. It keeps the signed API transport document (built in,
// stored, refreshed from the panel), and carries requests to the panel's "/api/v3/client/"
// endpoints over one of the document's relay entries: the core opens the camouflaged TLS
// connection and performs the HTTP exchange. Answers: a response, none (the caller uses its own
// HTTPS path) or an error after which the caller must not try HTTPS (fallback forbidden, or the
// request may have reached the panel). One per process, on the UI thread's event loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/net/api_transport_document.h"
#include "client/net/change_counter.h"
#include "client/net/http_uri.h"
#include "client/net/platform_http_client.h"
#include "client/net/rhttp_client.h"

namespace kq {

class ZuvavOroz;

// Everything the service works with, given at construction so tests bring their own.
struct ApiRealityServiceParts {
  Clock& clock;
  ZuvavOroz& core;
  std::string airportId;        // the build's default airport: the document is bound to it
  std::string transportBundle;  // base64 of {"document", "public_key"}; empty when none is built in
  // Addresses of a host, without a limit of their own (errors count as none).
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> resolveHost;
  // Drops what is cached for a host whose entry failed.
  std::function<void(const std::string& host)> forgetHost;
  // The secure store's JSON values.
  std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(std::string key)> readStored;
  std::function<QCoro::Task<void>(std::string key, nlohmann::ordered_json value)> writeStored;
  // The platform HTTP client for the fetch's HTTPS attempt.
  PlatformHttpClientFactory httpClients;
};

// One request as the route sees it. Ordinary requests refresh the document when due and use the
// current one; the refresh fetch gives its carrier document and refreshes nothing.
struct ApiRealityCall {
  HttpUri url;
  std::string method = "GET";
  HttpHeaders headers;
  std::string body;
  std::chrono::microseconds timeout{0};
  std::optional<std::chrono::microseconds> connectBudget;
  std::function<bool()> isCancelled;
  bool preferFallbackWhenSuppressed = false;
  bool allowRefresh = true;
  std::shared_ptr<const ApiTransportDocument> explicitDocument;
};

class ApiRealityService : public ApiRealityRoute {
 public:
  static constexpr std::chrono::seconds kSuppression{60};
  static constexpr std::chrono::hours kRefreshAfterSuccess{6};
  static constexpr std::chrono::seconds kFetchTimeout{8};

  explicit ApiRealityService(ApiRealityServiceParts parts);
  static ApiRealityService& instance();

  // --- the route (the public form: refresh allowed, the current document) ---
  QCoro::Task<std::optional<ApiRealityResponse>> request(HttpUri url, std::string method,
                                                         std::optional<std::chrono::microseconds> connectBudget,
                                                         HttpHeaders headers, std::chrono::microseconds timeout,
                                                         ApiRealityRequestOptions options) override;
  QCoro::Task<std::optional<ApiRealityResponse>> request(ApiRealityCall call);
  std::shared_ptr<const ApiTransportDocument> currentDocument() const override { return current_; }

  // --- the document store ---
  // The core's check of a signature over the payload text exactly as held.
  QCoro::Task<bool> verifySignature(std::vector<std::uint8_t> key, std::string payload,
                                    std::vector<std::uint8_t> signature);
  // False when the document is not taken; a format error of the payload or of the signature's
  // base64, and a failed store write, are raised (and then nothing changes).
  QCoro::Task<bool> acceptDocument(nlohmann::ordered_json signedDocument, bool requireCurrent);
  // The built-in document, then the stored one; runs once, every caller awaits the same run, and
  // never fails.
  QCoro::Task<void> loadBuiltInDocument();
  // One refresh from the panel when due; never fails.
  QCoro::Task<void> fetchTransportConfig();
  std::optional<std::chrono::system_clock::time_point> nextRefreshAt() const { return nextRefreshAt_; }
  // The store's secure-store key.
  std::string storageKey() const { return "api_transport_" + airportId_; }

  // Counts changes of the accepted payload; listeners hear the new count.
  const ChangeCounter& documentChanges() const { return documentChanges_; }

  // --- route helpers ---
  bool isFallbackAllowed(const HttpUri& url, const ApiTransportDocument* document, const HttpHeaders& headers) const;
  // None when fallback is allowed, else throws ApiRealityFallbackDisabledException.
  std::optional<ApiRealityResponse> declineOrRefuse(const HttpUri& url, const ApiTransportDocument* document,
                                                    const HttpHeaders& headers) const;
  void markEntryFailed(const ApiTransportEntry& entry);
  bool isSuppressed() const;
  // The core's reply object, or none when the core offers no entry point.
  QCoro::Task<std::optional<nlohmann::ordered_json>> nativeRequest(nlohmann::ordered_json request);

 private:
  struct Stopwatch;

  // The connect budget of the attempt at entry `index` of `count`: `connectRemaining` of the
  // call's `connectBudget` left, after `attempts` attempts out of at most `maxAttempts`.
  static std::chrono::microseconds attemptBudget(std::chrono::microseconds connectRemaining,
                                                 std::chrono::microseconds connectBudget, std::size_t count,
                                                 std::size_t index, int attempts, std::size_t maxAttempts);

  QCoro::Task<bool> loadCore();
  QCoro::Task<void> runBuiltInLoad();
  QCoro::Task<void> runRefresh();
  QCoro::Task<bool> fetchOverReality(std::string url, std::shared_ptr<const ApiTransportDocument> carrier);
  QCoro::Task<bool> fetchOverHttps(std::string url);
  QCoro::Task<bool> acceptFetched(std::string body);
  void noteRefreshFailure();
  bool routeConditions(const HttpUri& url, const ApiTransportDocument& document, const HttpHeaders& headers) const;
  bool airportHeaderMatches(const HttpHeaders& headers) const;
  bool isTransportConfigFetch(const ApiRealityCall& call) const;
  std::string transportConfigPath() const;
  std::vector<std::string> hintAddresses(const ApiTransportEntry& entry, const ApiTransportDocument* document) const;
  QCoro::Task<std::vector<std::string>> resolveWithin(std::string host, std::chrono::microseconds limit);
  void setCurrent(std::shared_ptr<const ApiTransportDocument> document, std::string payload);

  Clock& clock_;
  ZuvavOroz& core_;
  std::string airportId_;
  std::string transportBundle_;
  std::function<QCoro::Task<std::vector<std::string>>(std::string)> resolveHost_;
  std::function<void(const std::string&)> forgetHost_;
  std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>(std::string)> readStored_;
  std::function<QCoro::Task<void>(std::string, nlohmann::ordered_json)> writeStored_;
  PlatformHttpClientFactory httpClients_;

  // The document store.
  std::vector<std::uint8_t> signingKey_;
  std::shared_ptr<const ApiTransportDocument> current_;
  std::string currentPayload_;
  std::int64_t currentRevision_ = 0;
  std::shared_ptr<const ApiTransportDocument> builtIn_;
  std::vector<std::string> builtInOrigins_;
  std::shared_ptr<const ApiTransportDocument> lastWithEntries_;
  ChangeCounter documentChanges_;
  bool refreshInFlight_ = false;
  std::optional<std::chrono::system_clock::time_point> nextRefreshAt_;
  int refreshFailures_ = 0;
  std::optional<SharedTask<void>> pendingRefresh_;
  std::optional<SharedTask<void>> builtInLoad_;
  std::mt19937 jitter_{std::random_device{}()};

  // The route's memory.
  std::map<std::string, std::string> stickyEntries_;
  std::optional<std::chrono::steady_clock::time_point> suppressedUntil_;
};

}  // namespace kq
