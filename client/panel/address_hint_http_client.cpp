/*
 * Turns a URL and headers into a platform HTTP request, awaits the inner client and returns the
 * status, declared length, headers and URL; the body is left for readBody to fetch.
 */
#include "client/panel/address_hint_http_client.h"

namespace kq {

PlatformAddressHintHttpClient::PlatformAddressHintHttpClient(const PlatformHttpClientDefaults& defaults)
    : inner_(defaults) {}

QCoro::Task<AddressHintResponse> PlatformAddressHintHttpClient::get(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) {
  PlatformHttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  const PlatformHttpResponse answer = co_await inner_.send(std::move(request));
  co_return AddressHintResponse{answer.status, answer.contentLength, answer.headers, answer.url};
}

}  // namespace kq
