#pragma once
// Failures of the network transport: the own HTTP client, the API transport through the native core
// and the system certificate store.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// A socket failure of the own HTTP client, with the address it was trying and whether the failure
// is transient (the same address is tried once more).
class RhttpNetworkException : public AppException {
 public:
  RhttpNetworkException(std::string target, std::string operation, SocketException cause, bool transient)
      : AppException(format(target, operation, cause, transient)), target_(std::move(target)),
        operation_(std::move(operation)), cause_(std::move(cause)), transient_(transient) {}
  const std::string& target() const { return target_; }
  const std::string& operation() const { return operation_; }
  const SocketException& cause() const { return cause_; }
  bool transient() const { return transient_; }

 private:
  static std::string format(const std::string& target, const std::string& operation, const SocketException& cause,
                            bool transient) {
    const auto& os = cause.osError();
    return "RhttpNetworkException(" + operation + " " + target + ", errno=" + (os ? std::to_string(os->code) : "null") +
           ", transient=" + (transient ? "true" : "false") + "): " + cause.toString();
  }
  std::string target_;
  std::string operation_;
  SocketException cause_;
  bool transient_;
};

// The own HTTP client lost a request whose method is not GET, HEAD or OPTIONS.
class HttpRequestUncertainException : public AppException {
 public:
  HttpRequestUncertainException() : AppException(std::string(kText)) {}
  static constexpr std::string_view kText = "HTTP request may have been sent; its outcome is unknown";
};

// The API request through the native core failed after it may have been sent.
class ApiRealityRequestUncertain : public AppException {
 public:
  ApiRealityRequestUncertain() : AppException("ApiRealityRequestUncertain") {}
};

// The API transport could not use the core and may not fall back to HTTPS: the server was never
// contacted, hence a socket failure.
class ApiRealityFallbackDisabledException : public SocketException {
 public:
  ApiRealityFallbackDisabledException() : SocketException("REALITY API unavailable; HTTPS fallback disabled") {}
};

// A request of the own HTTP client ended, or refused before it was sent, because the application
// is quitting: its answer will never be read, and nobody retries it. A socket failure, so the error
// handlers keep it as a breadcrumb at most.
class RequestCancelledException : public SocketException {
 public:
  RequestCancelledException() : SocketException("Request cancelled: the application is quitting") {}
};

inline bool isRequestCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

class WindowsCertStoreException : public AppException {
 public:
  explicit WindowsCertStoreException(const std::string& message)
      : AppException("WindowsCertStoreException: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace kq
