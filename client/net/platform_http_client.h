#pragma once
// The platform's general HTTP client (Qt's network stack): what the application uses for the
// requests that do not go through its own HTTP client, such as DNS over HTTPS, the transport
// document fetch and the bootstrap's racing GETs. One client carries one request at a time; its
// creator closes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/text/http_header_lines.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace kq {

class PlatformHttpClientDefaults;
template <typename T>
class Completer;

struct PlatformHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool followRedirects = false;
  int maxRedirects = 5;
  bool persistentConnection = true;
};

struct PlatformHttpResponse {
  int status = 0;
  std::optional<std::int64_t> contentLength;
  HttpHeaderLines headers;  // as received
  std::string url;                                           // of the request that answered
};

class PlatformHttpClient {
 public:
  virtual ~PlatformHttpClient() = default;
  // Completes once the status and headers are in. Network failures are thrown; a closed client
  // refuses with "Client closed".
  virtual QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request) = 0;
  // The next piece of the answer's body; none once it has ended.
  virtual QCoro::Task<std::optional<std::string>> readBody() = 0;
  // Releases the request; a read or request still waiting fails. Idempotent.
  virtual void close() = 0;
};

using PlatformHttpClientFactory = std::function<std::shared_ptr<PlatformHttpClient>()>;

class QtPlatformHttpClient : public PlatformHttpClient {
 public:
  explicit QtPlatformHttpClient(const PlatformHttpClientDefaults& defaults);
  ~QtPlatformHttpClient() override;

  QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request) override;
  QCoro::Task<std::optional<std::string>> readBody() override;
  void close() override;

  // A factory of clients with these defaults, which must outlive them.
  static PlatformHttpClientFactory factory(const PlatformHttpClientDefaults& defaults);

 private:
  QCoro::Task<void> nextEvent();
  void wake();
  void checkOpen() const;

  const PlatformHttpClientDefaults& defaults_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  QNetworkReply* reply_ = nullptr;
  std::shared_ptr<Completer<void>> event_;
  bool closed_ = false;
};

}  // namespace kq
