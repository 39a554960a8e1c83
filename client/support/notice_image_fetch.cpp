/*
 * Turns a refused address, an empty body and a thrown download error alike into nullopt, so the
 * caller has one outcome to handle; of these, just the thrown error is logged.
 */
#include "client/support/notice_image_fetch.h"

#include <exception>
#include <utility>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/net/bounded_download.h"

namespace kq {

// The clock is held by reference while the coroutine is suspended, so it must outlive the task;
// the other arguments live in its frame.
QCoro::Task<std::optional<std::string>> fetchNoticeImage(PlatformHttpClientFactory http, std::string url,
                                                         NoticeImageHosts hosts, Clock& clock) {
  if (!isAllowedNoticeImage(url, hosts)) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    QCoro::Task<std::string> fetching =
        fetchBoundedBody(std::move(http), std::move(url), kMaxNoticeImageBytes, kNoticeImageLimit, clock, "notice image");
    std::string body = co_await std::move(fetching);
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
