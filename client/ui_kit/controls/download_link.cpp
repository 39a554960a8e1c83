/*
 * Checks a download link and hands it to an opener, which callers can replace. The check returns
 * the parsed URL, and that same object is what gets opened. A refused link, a false answer and an
 * exception from the opener all end as a notice, the exception also in the log.
 */
#include "client/ui_kit/controls/download_link.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QWidget>

#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/ui_language.h"
#include "client/foundation/platform/platform_profile.h"

namespace kq {

std::optional<QUrl> checkDownloadLink(const QString& link, const std::vector<std::string>& allowedHosts) {
  if (link.isEmpty() || link != link.trimmed()) return std::nullopt;
  for (QChar c : link)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return std::nullopt;
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https")) return std::nullopt;
  if (url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  // port() is -1 when the link names none.
  if (url.port() != -1 && url.port() != 443) return std::nullopt;
  // Hosts are compared whole and in lower case, so list entries must be lower case and a subdomain
  // needs its own entry.
  const std::string host = url.host().toLower().toStdString();
  if (std::find(allowedHosts.begin(), allowedHosts.end(), host) == allowedHosts.end()) return std::nullopt;
  return url;
}

bool openUrlExternally(const QUrl& url) { return QDesktopServices::openUrl(url); }

void openDownloadLink(QWidget* context, const QString& link, const UrlOpener& open) {
  const bool chinese = isChineseUi(context);
  const std::optional<QUrl> url = checkDownloadLink(link, PlatformProfile::instance().downloadHosts());
  if (!url) {
    showErrorWithDiagnosticCode(context, chinese ? "下载链接无效" : "The download link is invalid.");
    return;
  }
  // Turns null if the widget is destroyed while the opener runs; the notice is then skipped.
  QPointer<QWidget> screen(context);
  bool opened = false;
  try {
    opened = open(*url);
  } catch (const std::exception& e) {
    appLog(std::string("[DownloadLink] open failed: ") + e.what());
  } catch (...) {
    appLog("[DownloadLink] open failed");
  }
  if (!opened && screen) showErrorWithDiagnosticCode(screen, chinese ? "无法打开下载链接" : "Could not open the download link.");
}

}  // namespace kq
