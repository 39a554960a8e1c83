#pragma once
// One rule blob GET on a Qt client of its own: every wait bounded on the request's clock, the
// client closed on every way out, and gzip asked for explicitly so that Qt hands over the bytes
// as sent (its own decompression would hide the raw size from the limits).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/net/platform_http_client.h"

namespace kq {

class Clock;
class PlatformHttpClientDefaults;

namespace rule_blob_http {

inline constexpr const char* kAcceptEncoding = "gzip, identity";

// Closes the client when it goes out of scope. A wait that timed out may still run on the
// client; it holds its own reference, so the close only makes it fail.
class RequestClient {
 public:
  explicit RequestClient(const PlatformHttpClientDefaults& defaults);
  ~RequestClient();
  RequestClient(const RequestClient&) = delete;
  RequestClient& operator=(const RequestClient&) = delete;

  // TimeoutException(limit) when the head has not arrived within `limit` on the clock.
  QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request, std::chrono::milliseconds limit, Clock& clock);
  // The next piece of the body, none at its end; TimeoutException(limit) when none came in time.
  QCoro::Task<std::optional<std::string>> read(std::chrono::milliseconds limit, Clock& clock);
  void close();

 private:
  std::shared_ptr<PlatformHttpClient> client_;
};

// The first value of the header (case-insensitive name), as received.
std::optional<std::string> header(const PlatformHttpResponse& response, std::string_view name);
// "Content-Encoding" names gzip.
bool isGzipEncoded(const PlatformHttpResponse& response);

}  // namespace rule_blob_http
}  // namespace kq
