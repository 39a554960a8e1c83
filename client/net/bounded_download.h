#pragma once
// One GET of a small file an operator's page names (a notice's picture, a payment method's icon)
// over the platform's HTTP client: no redirects, within a time limit, and at most so many bytes
// as declared and as read, so a large or slow answer cannot hold the screen that asked for it.
#include <chrono>
#include <cstddef>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/net/platform_http_client.h"

namespace kq {

class Clock;

// The body of a 200 answer. Throws StateError "<what> answered HTTP <status>", "<what> declared over
// its limit" or "<what> over its limit", the client's network failures, or the timeout's error.
QCoro::Task<std::string> fetchBoundedBody(PlatformHttpClientFactory http, std::string url, std::size_t maxBytes,
                                          std::chrono::milliseconds limit, Clock& clock, std::string what);

}  // namespace kq
