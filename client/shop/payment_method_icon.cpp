/*
 * Fetches a payment icon's bytes under a size and time limit and turns each failure into an empty
 * result. The address is checked before the HTTP factory is used, so a refused one causes no
 * request. Errors from the download are caught here, logged, and not passed to the caller.
 */
#include "client/shop/payment_method_icon.h"

#include <exception>
#include <utility>

#include <QtCore/QUrl>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/net/bounded_download.h"

namespace kq {

bool isFetchablePaymentIcon(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

// The clock is held by reference while the download is suspended, so it must outlive the task.
QCoro::Task<std::optional<std::string>> fetchPaymentMethodIcon(PlatformHttpClientFactory http, std::string url,
                                                               Clock& clock) {
  if (!isFetchablePaymentIcon(url)) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    QCoro::Task<std::string> fetching = fetchBoundedBody(std::move(http), std::move(url), kMaxPaymentIconBytes,
                                                         kPaymentIconLimit, clock, "payment icon");
    std::string body = co_await std::move(fetching);
    // An empty body gives none without a log line, since nothing failed.
    if (!body.empty()) co_return body;
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  appLog("[Shop] payment icon not loaded: " + errorText(failure));
  co_return std::nullopt;
}

}  // namespace kq
