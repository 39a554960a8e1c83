/*
 * Offers a payment address to up to three openers in turn and stops at the first that reports
 * success. The openers get the encoded form of the parsed URL, not the caller's text. A thrown
 * error counts as a refusal: it is kept, logged after the handler, and the next opener runs.
 */
#include "client/shop/payment_launch.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/url_launcher.h"
#include "client/shop/payment_url.h"

namespace kq {

// The launcher is held by reference across suspensions, so it must outlive the task.
QCoro::Task<bool> launchPaymentPage(std::string address, UrlLauncher& launcher, PaymentLastResort lastResort,
                                    PaymentDebugLog debugLog) {
  auto debug = [&](const std::string& line) {
    if (debugLog) debugLog(line);
  };
  const auto url = parsePaymentUrl(address);
  if (!url) {
    debug("[Payment] refusing non-http(s) payment URL");
    co_return false;
  }
  const std::string text = url->toString(QUrl::FullyEncoded).toStdString();
  std::exception_ptr error;
  try {
    if (co_await launcher.openExternal(text)) co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) debug("[Payment] launchUrl(external) error: " + errorText(error));
  // Cleared so that an opener that merely says no is not logged with the previous one's error.
  error = nullptr;
  try {
    if (co_await launcher.openDefault(text)) co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) debug("[Payment] launchUrl(default) error: " + errorText(error));
  if (!lastResort) co_return false;
  error = nullptr;
  try {
    // This opener answers with an exit code, so 0 means success here.
    if (co_await lastResort(text) == 0) co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) debug("[Payment] Process.run fallback error: " + errorText(error));
  co_return false;
}

std::vector<std::string> rundll32PaymentArguments(const std::string& url) {
  return {"url.dll,FileProtocolHandler", url};
}

}  // namespace kq
