#include "client/support/notice_image_fetch.h"

#include <exception>
#include <memory>
#include <utility>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"

namespace kq {
namespace {

QCoro::Task<std::string> download(std::shared_ptr<PlatformHttpClient> client, std::string url) {
  PlatformHttpRequest request;
  request.url = std::move(url);
  request.followRedirects = false;
  request.persistentConnection = false;
  const PlatformHttpResponse answer = co_await client->send(std::move(request));
  if (answer.status != 200) throw StateError("notice image answered HTTP " + std::to_string(answer.status));
  if (answer.contentLength && *answer.contentLength > static_cast<std::int64_t>(kMaxNoticeImageBytes))
    throw StateError("notice image declared over its limit");
  std::string body;
  while (std::optional<std::string> piece = co_await client->readBody()) {
    if (body.size() + piece->size() > kMaxNoticeImageBytes) throw StateError("notice image over its limit");
    body += *piece;
  }
  co_return body;
}

}  // namespace

QCoro::Task<std::optional<std::string>> fetchNoticeImage(PlatformHttpClientFactory http, std::string url,
                                                         NoticeImageHosts hosts, Clock& clock) {
  if (!isAllowedNoticeImage(url, hosts)) co_return std::nullopt;
  const std::shared_ptr<PlatformHttpClient> client = http();
  // Closing ends a download still running past the deadline.
  struct Close {
    std::shared_ptr<PlatformHttpClient> client;
    ~Close() { client->close(); }
  } closeOnExit{client};
  std::exception_ptr failure;
  try {
    std::string body = co_await withTimeout(download(client, std::move(url)), kNoticeImageLimit, clock);
    if (!body.empty()) co_return body;
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  // The address stays out of the log: it is the operator's, not the client's, to record.
  appLog("[Notice] image not loaded: " + errorText(failure));
  co_return std::nullopt;
}

}  // namespace kq
