#include "client/shell/errors/global_error_handlers.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_report.h"

namespace kq {

namespace {

ErrorHandlerContext& context() {
  static auto* ctx = new ErrorHandlerContext{};
  return *ctx;
}

bool crashReportsOn() { return !context().crashReportsOn || context().crashReportsOn(); }

CrashReport& crashReport() { return context().crashReport ? context().crashReport() : CrashReport::instance(); }

bool socketTransient(const SocketException& e) {
  const std::string text = toLowerAscii(e.toString());
  if (containsAny(text, {"operation not permitted", "failed host lookup", "no address associated with hostname",
                         "temporary failure in name resolution", "name or service not known", "nodename nor servname",
                         "network is unreachable", "host is unreachable", "no route to host", "connection refused",
                         "network is down", "host is down"}))
    return true;
  if (!e.osError()) return false;
  switch (e.osError()->code) {
    // Windows: port unreachable, net down/unreachable, not connected, refused, host down/unreachable.
    case 1234: case 10050: case 10051: case 10057: case 10061: case 10064: case 10065:
    // Linux: ENETDOWN, ENETUNREACH, ENOTCONN, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH.
    case 100: case 101: case 107: case 111: case 112: case 113:
      return true;
    default:
      return false;
  }
}

std::string transientErrorText(const std::exception_ptr& error) { return cutWithEllipsis(errorText(error), 160); }

// A crash capture nobody waits for; its own failure must not loop back into the handlers.
QCoro::Task<void> captureQuietly(CrashCapture report) {
  try {
    co_await crashReport().capture(std::move(report));
  } catch (...) {
  }
}

void startCapture(std::string type, std::string message, std::string stack) {
  try {
    spawnDetached(captureQuietly({std::move(type), std::move(message), std::move(stack),
                                  nlohmann::ordered_json::object(), std::nullopt}),
                  "crash capture");
  } catch (...) {
  }
}

}  // namespace

bool isTransientNetworkError(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    const std::string text = toLowerAscii(e.toString());
    return e.clockSkew() || e.code() == 0 || e.code() == 2001 ||
           containsAny(text, {"failed host lookup", "no address associated with hostname",
                              "temporary failure in name resolution", "name or service not known",
                              "all middleware attempts failed", "no middleware available", "subscription",
                              "订阅内容失败", "获取订阅"});
  } catch (const RhttpNetworkException& e) {
    return e.transient() || socketTransient(e.cause());
  } catch (const ArgumentError& e) {
    const std::string text = toLowerAscii(e.toString());
    return text.find("close code") != std::string::npos && text.find("1000") != std::string::npos &&
           text.find("3000-4999") != std::string::npos;
  } catch (const RequestCancelledException&) {
    return true;  // ended by the quit: no fault of anyone's
  } catch (const SocketException& e) {
    return socketTransient(e);
  } catch (...) {
    return false;
  }
}

std::string cutWithEllipsis(const std::string& text, int n) {
  if (n <= 0 || utf16Length(text) <= static_cast<std::size_t>(n)) return text;
  return truncateUtf16(text, static_cast<std::size_t>(n)) + "…";
}

void zoneErrorHandler(const std::exception_ptr& error, const std::string& stack) noexcept {
  try {
    appLog("[Main] Zone-level uncaught error: " + errorText(error));
    if (isTransientNetworkError(error)) {
      DiagBreadcrumbs::instance().add("network", "Suppressed transient zone error: " + transientErrorText(error));
      return;
    }
    DiagBreadcrumbs::instance().add("error", "ZoneError: " + cutWithEllipsis(errorText(error), 120),
                                    BreadcrumbLevel::error);
    if (crashReportsOn()) startCapture("zone_error", errorText(error), stack);
  } catch (...) {
  }
}

void frameworkErrorHandler(const std::exception_ptr& error, const std::string& rendering,
                           const std::string& stack) noexcept {
  try {
    if (isTransientNetworkError(error)) {
      const auto text = transientErrorText(error);
      appLog("[Main] Suppressed transient Plomtar error: " + text);
      DiagBreadcrumbs::instance().add("network", "Suppressed transient Plomtar error: " + text);
      return;
    }
    DiagBreadcrumbs::instance().add("error", "PlomtarError: " + cutWithEllipsis(errorText(error), 120),
                                    BreadcrumbLevel::error);
    if (crashReportsOn()) startCapture("plomtar_error", rendering, stack);
  } catch (...) {
  }
}

bool platformErrorHandler(const std::exception_ptr& error, const std::string& stack) noexcept {
  try {
    if (isTransientNetworkError(error)) {
      const auto text = transientErrorText(error);
      appLog("[Main] Suppressed transient platform error: " + text);
      DiagBreadcrumbs::instance().add("network", "Suppressed transient platform error: " + text);
      return true;
    }
    appLog("[Main] Platform error: " + errorText(error));
    DiagBreadcrumbs::instance().add("error", "PlatformError: " + cutWithEllipsis(errorText(error), 120),
                                    BreadcrumbLevel::error);
    if (crashReportsOn()) startCapture("platform_error", errorText(error), stack);
  } catch (...) {
  }
  return true;
}

void installErrorHandlers(ErrorHandlerContext ctx) {
  context() = std::move(ctx);
  setDetachedErrorHandler([](std::exception_ptr error, const std::string&) { zoneErrorHandler(error); });
}

std::string secureStorageEventId(const std::string& launchId, const std::string& id, const std::string& reason) {
  std::string input = "tessoran/storage-diag/event/v1";
  for (const auto* part : {&launchId, &id, &reason}) {
    input.push_back('\0');
    input += *part;
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string h;
  for (unsigned char b : digest) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    h += buf;
  }
  const int d16 = std::stoi(h.substr(16, 1), nullptr, 16);
  const char variant = "0123456789abcdef"[(d16 & 3) | 8];
  return "event-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" + variant + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

}  // namespace kq
