#pragma once
// Opening a payment page in the user's browser: only addresses parsePaymentUrl accepts; the
// launcher's external mode, then its default mode, then the platform's last resort (xdg-open here,
// rundll32's protocol handler on Windows), each giving way to the next when it fails or says no.
#include <functional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class UrlLauncher;

// Runs the last-resort opener with the address; its exit code.
using PaymentLastResort = std::function<QCoro::Task<int>(std::string url)>;
using PaymentDebugLog = std::function<void(const std::string&)>;

// The checkout's opening order: true when one of the ways reported success. `lastResort` may be
// empty (the order history uses only the two launcher modes).
QCoro::Task<bool> launchPaymentPage(std::string address, UrlLauncher& launcher, PaymentLastResort lastResort,
                                    PaymentDebugLog debugLog);

// The Windows last resort's arguments to "rundll32": the handler and the address, two arguments,
// so the address is never split or re-quoted by a shell.
std::vector<std::string> rundll32PaymentArguments(const std::string& url);

}  // namespace kq
