/*
 * Fetches one small body under a deadline and a byte limit. fetchBoundedBody() makes a client,
 * runs download() on it inside withTimeout(), and closes the client on the way out, whether the
 * body arrived or an error was thrown.
 */
#include "client/net/bounded_download.h"

#include <memory>
#include <optional>
#include <utility>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

QCoro::Task<std::string> download(std::shared_ptr<PlatformHttpClient> client, std::string url, std::size_t maxBytes,
                                  std::string what) {
  PlatformHttpRequest request;
  request.url = std::move(url);
  request.followRedirects = false;
  request.persistentConnection = false;
  const PlatformHttpResponse answer = co_await client->send(std::move(request));
  if (answer.status != 200) throw StateError(what + " answered HTTP " + std::to_string(answer.status));
  // A missing length is no error; the limit then rests on the read loop.
  if (answer.contentLength && *answer.contentLength > static_cast<std::int64_t>(maxBytes))
    throw StateError(what + " declared over its limit");
  std::string body;
  while (std::optional<std::string> piece = co_await client->readBody()) {
    // Checked before appending, so `body` stays within the limit: with maxBytes 10 and 8 bytes
    // held, a piece of 2 fits and one of 3 throws.
    if (body.size() + piece->size() > maxBytes) throw StateError(what + " over its limit");
    body += *piece;
  }
  co_return body;
}

}  // namespace

QCoro::Task<std::string> fetchBoundedBody(PlatformHttpClientFactory http, std::string url, std::size_t maxBytes,
                                          std::chrono::milliseconds limit, Clock& clock, std::string what) {
  const std::shared_ptr<PlatformHttpClient> client = http();
  // Closing ends a download still running past the deadline.
  struct Close {
    std::shared_ptr<PlatformHttpClient> client;
    ~Close() { client->close(); }
  } closeOnExit{client};
  // download() gets its own share of the client, so the object outlives this frame if needed.
  QCoro::Task<std::string> bounded =
      withTimeout(download(client, std::move(url), maxBytes, std::move(what)), limit, clock);
  std::string body = co_await std::move(bounded);
  co_return body;
}

}  // namespace kq
