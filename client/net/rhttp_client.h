#pragma once
// The application's own HTTP/1.1 client for plain HTTPS requests. Each request is first offered to
// the API route through the native core; when that declines, the client sends it itself over a
// pooled connection (own DNS, TLS against our roots with pinning) within one time budget shared by
// all redirect hops. A request that may have been sent is never written twice unless idempotent.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/net/connection_pool.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/net/http_uri.h"

namespace kq {

class CertificatePinning;
class NameResolver;
class SecureSocketContextProvider;
class SocketException;

// Header lists keep their order; a name occurs once (exact comparison, as the callers' maps do).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value);

struct HttpResponseData {
  int status = 0;
  std::string body;
  HttpHeaderLines headers;
};

struct RedirectPlan {
  std::string method;
  std::optional<std::string> body;
  std::optional<HttpHeaders> headers;
};

class RequestBudget {
 public:
  RequestBudget(Clock& clock, std::chrono::microseconds total);
  // Throws TimeoutException "HTTP request deadline expired" once spent.
  std::chrono::microseconds remaining() const;

 private:
  Clock& clock_;
  std::chrono::microseconds total_;
  std::chrono::steady_clock::time_point start_;
};

struct ApiRealityResponse {
  int status = 0;
  std::string body;
  HttpHeaderLines headers;
};

class ApiTransportDocument;

// What a caller adds to a request offered to the API route.
struct ApiRealityRequestOptions {
  std::string body;
  std::function<bool()> isCancelled;  // polled at the route's stop points
  bool preferFallbackWhenSuppressed = false;
};

// The API transport through the native core. nullopt: declined, the caller sends the request
// itself; an error: no other path is tried. The connect budget is what may be spent before the
// core is handed the request (the whole timeout when none or larger).
class ApiRealityRoute {
 public:
  virtual ~ApiRealityRoute() = default;
  virtual QCoro::Task<std::optional<ApiRealityResponse>> request(HttpUri url, std::string method,
                                                                 std::optional<std::chrono::microseconds> connectBudget,
                                                                 HttpHeaders headers, std::chrono::microseconds timeout,
                                                                 ApiRealityRequestOptions options) = 0;
  // The accepted transport document, when there is one.
  virtual std::shared_ptr<const ApiTransportDocument> currentDocument() const = 0;
};

// Declines every request to the caller's own HTTPS path.
class NoApiRealityRoute : public ApiRealityRoute {
 public:
  QCoro::Task<std::optional<ApiRealityResponse>> request(HttpUri, std::string, std::optional<std::chrono::microseconds>,
                                                         HttpHeaders, std::chrono::microseconds,
                                                         ApiRealityRequestOptions) override;
  std::shared_ptr<const ApiTransportDocument> currentDocument() const override { return nullptr; }
};

class RhttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};
  static constexpr std::chrono::milliseconds kConnectTimeout{15000};
  static constexpr int kMaxRedirects = 5;

  RhttpClient(Clock& clock, NameResolver& resolver, SecureSocketContextProvider& tls, CertificatePinning& pinning,
              ApiRealityRoute& reality);
  static RhttpClient& instance();

  void initialize();
  void ensureInitialized();
  static HttpHeaders userAgentHeaders(const HttpHeaders& extra);

  QCoro::Task<HttpResponseData> postJson(std::string url, nlohmann::ordered_json body, HttpHeaders extra = {},
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same POST with the document already printed (a large one is printed off the UI thread).
  QCoro::Task<HttpResponseData> postJsonText(std::string url, std::string text, HttpHeaders extra = {},
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<HttpResponseData> get(std::string url, HttpHeaders extra = {});
  QCoro::Task<HttpResponseData> send(std::string url, HttpHeaders headers, std::string method,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                     std::optional<std::string> body = std::nullopt);

  // The connect step the pool runs: resolve, try each address (one jittered retry of an address on
  // a transient error), TLS for "https" with the pin check.
  QCoro::Task<std::unique_ptr<NetSocket>> connect(HttpUri uri);
  QCoro::Task<std::vector<std::string>> resolveAddresses(HttpUri uri);
  QCoro::Task<std::unique_ptr<NetSocket>> connectAddress(HttpUri uri, std::string address);
  ConnectionPool& pool() { return pool_; }
  // As the application quits: every request in flight fails with RequestCancelledException before
  // this returns, and later ones are refused with it, so no caller stays suspended on an answer
  // nobody will read.
  void abortForQuit();

  static std::string hostHeaderValue(const HttpUri& uri);
  static HttpHeaders sanitizeHeaderValues(const HttpHeaders& headers);
  static bool isSameOrigin(const HttpUri& a, const HttpUri& b);
  static RedirectPlan planRedirect(const std::optional<std::string>& body, const std::optional<HttpHeaders>& headers,
                                   const std::string& method, const HttpUri& from, const HttpUri& to, int status);
  static bool isTransientSocketError(const SocketException& e);
  static bool isStaleConnectionError(const std::exception_ptr& e);
  static bool isConnectOrTlsError(const std::exception_ptr& e);

 private:
  QCoro::Task<HttpResponseData> sendHttp11(std::string url, std::optional<std::string> body,
                                           std::optional<HttpHeaders> headers, std::string method,
                                           std::shared_ptr<RequestBudget> budget, int redirectsLeft,
                                           std::shared_ptr<std::set<std::string>> visited);

  Clock& clock_;
  NameResolver& resolver_;
  SecureSocketContextProvider& tls_;
  CertificatePinning& pinning_;
  ApiRealityRoute& reality_;
  ConnectionPool pool_;
  std::mt19937 jitter_{std::random_device{}()};
  bool initialized_ = false;
  bool initializing_ = false;
};

}  // namespace kq
