#pragma once
// Opening a download link in the browser. Only links that pass checkDownloadLink are handed to the
// platform: https, written exactly (no surrounding blanks, no control characters), no user
// information, port 443 when one is written, and a host on the build's download list.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QUrl>

class QWidget;

namespace kq {

std::optional<QUrl> checkDownloadLink(const QString& link, const std::vector<std::string>& allowedHosts);

// Asks the platform to open a link in an external application; false when it could not.
using UrlOpener = std::function<bool(const QUrl& url)>;
bool openUrlExternally(const QUrl& url);

// Never throws: a refused link gives "The download link is invalid.", a failed launch "Could not
// open the download link." (in Chinese for a Chinese interface); nothing once the screen has gone.
void openDownloadLink(QWidget* context, const QString& link, const UrlOpener& open = openUrlExternally);

}  // namespace kq
