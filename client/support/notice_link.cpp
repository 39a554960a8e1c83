/*
 * Opens a notice link through the launcher when it is a strictly valid http, https or mailto URL.
 */
#include "client/support/notice_link.h"

#include <QtCore/QUrl>

#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/url_launcher.h"

namespace kq {

QCoro::Task<bool> openNoticeLink(std::string text, UrlLauncher& launcher) {
  if (text.empty()) co_return false;
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) co_return false;
  const auto scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto")) {
    co_return false;
  }
  try {
    co_await launcher.openExternal(url.toString(QUrl::FullyEncoded).toStdString());
  } catch (const std::exception& e) {
    // A launcher failure is only logged: the result says that opening was tried, not that it
    // worked.
    appLog(std::string("[Notice] link open failed: ") + e.what());
  }
  co_return true;
}

}  // namespace kq
