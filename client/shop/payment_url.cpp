/*
 * Trims and strictly parses an address, returning a URL only if it passes each test, so a caller
 * that holds a result need not repeat them.
 */
#include "client/shop/payment_url.h"

#include "client/foundation/platform/local_host.h"
#include "client/foundation/text/strings.h"

namespace kq {

std::optional<QUrl> parsePaymentUrl(const std::string& text) {
  const QString address = QString::fromStdString(trimmed(text));
  // The size is measured after trimming, in UTF-16 units.
  if (address.isEmpty() || address.size() > 4096) return std::nullopt;
  QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty())
    return std::nullopt;
  if (isLocalNetworkHost(url.host().toStdString())) return std::nullopt;
  return url;
}

}  // namespace kq
