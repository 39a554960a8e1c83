/*
 * Sends one GET and hands out its body piece by piece, each wait ending at a limit on the caller's
 * clock. The client is shared between RequestClient and the coroutine frames that wait on it, so
 * send comes first, then read until it gives none, and close may come at any point. The header
 * helpers work on the head that send returned.
 */
#include "client/routing/downloads/rule_blob_http.h"

#include "client/foundation/async/timeout.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/http_header_lines.h"

namespace kq::rule_blob_http {
namespace {

// The frames below keep the client alive for as long as a wait that was given up on still runs.
QCoro::Task<PlatformHttpResponse> sendOn(std::shared_ptr<PlatformHttpClient> client, PlatformHttpRequest request) {
  auto sending = client->send(std::move(request));
  co_return co_await std::move(sending);
}

QCoro::Task<std::optional<std::string>> readOn(std::shared_ptr<PlatformHttpClient> client) {
  auto reading = client->readBody();
  co_return co_await std::move(reading);
}

}  // namespace

RequestClient::RequestClient(const PlatformHttpClientDefaults& defaults)
    : client_(std::make_shared<QtPlatformHttpClient>(defaults)) {}

RequestClient::~RequestClient() { close(); }

void RequestClient::close() { client_->close(); }

QCoro::Task<PlatformHttpResponse> RequestClient::send(PlatformHttpRequest request, std::chrono::milliseconds limit,
                                                      Clock& clock) {
  // Overwrites whatever the caller set. With redirects off, a 3xx answer comes back as the
  // response itself.
  request.method = "GET";
  request.followRedirects = false;
  auto bounded = withTimeout(sendOn(client_, std::move(request)), limit, clock);
  co_return co_await std::move(bounded);
}

QCoro::Task<std::optional<std::string>> RequestClient::read(std::chrono::milliseconds limit, Clock& clock) {
  // The limit covers this one piece, so a bound on the whole body must come from the limits passed
  // in.
  auto bounded = withTimeout(readOn(client_), limit, clock);
  co_return co_await std::move(bounded);
}

std::optional<std::string> header(const PlatformHttpResponse& response, std::string_view name) {
  return firstHeaderLineAnyCase(response.headers, name);
}

bool isGzipEncoded(const PlatformHttpResponse& response) {
  const auto encoding = header(response, "content-encoding");
  if (!encoding) return false;
  // " GZIP " becomes "gzip" and matches; the whole value is compared, not a list of codings.
  const std::string value = toLowerAscii(trimmed(*encoding));
  return value == "gzip" || value == "x-gzip";
}

}  // namespace kq::rule_blob_http
