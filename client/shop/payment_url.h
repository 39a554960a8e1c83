#pragma once
// Which payment addresses the client opens: https with a host and without user information, at
// most 4096 characters; plain http and everything else are refused. A host on this machine is
// refused too: a page there is whatever listens on it, not the panel's payment provider.
#include <optional>
#include <string>

#include <QUrl>

namespace kq {

std::optional<QUrl> parsePaymentUrl(const std::string& text);

}  // namespace kq
