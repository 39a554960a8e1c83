#pragma once
// The one way a notice's picture reaches the screen: an https image of the operator's own hosts,
// fetched once over the app's TLS clients without following redirects, within 20 s and at most
// 5 MiB as declared and as read. Anything else gives nothing: the notice shows without it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/net/platform_http_client.h"
#include "client/support/notice_sanitizer.h"

namespace kq {

class Clock;

inline constexpr std::size_t kMaxNoticeImageBytes = 5 * 1024 * 1024;
inline constexpr std::chrono::seconds kNoticeImageLimit{20};

QCoro::Task<std::optional<std::string>> fetchNoticeImage(PlatformHttpClientFactory http, std::string url,
                                                         NoticeImageHosts hosts, Clock& clock);

}  // namespace kq
