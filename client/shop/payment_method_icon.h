#pragma once
// A payment method's icon, as the order history's chooser shows it. The address comes from the
// panel, so only an http(s) image is fetched, over the platform's HTTP client, within 20 s and at
// most 256 KiB; anything else leaves the row its generic mark.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/net/platform_http_client.h"

namespace kq {

class Clock;

inline constexpr std::size_t kMaxPaymentIconBytes = 256 * 1024;
inline constexpr std::chrono::seconds kPaymentIconLimit{20};

// The image's bytes for an address; none when it is not to be shown.
using PaymentIconLoader = std::function<QCoro::Task<std::optional<std::string>>(std::string url)>;

// Whether the address is an absolute http or https address with a host.
bool isFetchablePaymentIcon(const std::string& url);
// The bytes of the icon; none for another address, a failed or over-long answer or an empty body
// (the failure is logged, the address is not).
QCoro::Task<std::optional<std::string>> fetchPaymentMethodIcon(PlatformHttpClientFactory http, std::string url,
                                                               Clock& clock);

}  // namespace kq
