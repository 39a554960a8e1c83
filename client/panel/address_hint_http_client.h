#pragma once
// The HTTP client of the airport's bootstrap: one fresh instance per request. For now it sends over
// the platform HTTP client only; the API transport through the native core and the race over
// alternative origins come with the address hints of the network transport, behind this interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/net/platform_http_client.h"

namespace kq {


struct AddressHintResponse {
  int status = 0;
  std::optional<std::int64_t> declaredLength;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string url;                                           // of the request that answered
};

class AddressHintHttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{8000};
  virtual ~AddressHintHttpClient() = default;
  virtual void setTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void setAlternativeOrigins(std::vector<std::string> origins) = 0;
  // A GET that follows no redirect; completes once the status and headers are in. Network
  // failures are thrown; a closed client refuses with "Client closed".
  virtual QCoro::Task<AddressHintResponse> get(std::string url, std::vector<std::pair<std::string, std::string>> headers) = 0;
  // The next piece of the answer's body; none once it has ended.
  virtual QCoro::Task<std::optional<std::string>> readBody() = 0;
  // Releases the request; a read or request still waiting fails.
  virtual void close() = 0;
};

using AddressHintHttpClientFactory = std::function<std::shared_ptr<AddressHintHttpClient>()>;

class PlatformAddressHintHttpClient : public AddressHintHttpClient {
 public:
  explicit PlatformAddressHintHttpClient(const PlatformHttpClientDefaults& defaults);

  void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
  void setAlternativeOrigins(std::vector<std::string> origins) override { alternatives_ = std::move(origins); }
  QCoro::Task<AddressHintResponse> get(std::string url, std::vector<std::pair<std::string, std::string>> headers) override;
  QCoro::Task<std::optional<std::string>> readBody() override { return inner_.readBody(); }
  void close() override { inner_.close(); }

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::vector<std::string>& alternativeOrigins() const { return alternatives_; }

 private:
  QtPlatformHttpClient inner_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::vector<std::string> alternatives_;
};

}  // namespace kq
