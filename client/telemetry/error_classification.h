#pragma once
// The diagnostic classification of a failure: its display code and, for a network failure, the
// kind of network trouble. Panel clients read the kind to say how a request failed; the attempt
// trace reads it to tell whether a request reached a server.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/foundation/enums/foundation_enums.h"

namespace kq {

struct ErrorClassification {
  std::string displayCode;
  // dns, connectFailed, connectionLost, tls, timeout, offline or another request fact; none when
  // the failure is not a request failure (a panel business code, an HTTP status) or no known kind.
  std::optional<RequestFailureFact> networkKind;
  bool operator==(const ErrorClassification&) const = default;
};

// None when the failure is not classified.
std::optional<ErrorClassification> classifyErrorCode(const std::exception_ptr& failure) noexcept;

// The integer "code" of a JSON map body; none for an empty or undecodable body or another type.
std::optional<std::int64_t> extractBodyCode(std::string_view body) noexcept;

// The provider's list; empty when there is no provider or it fails.
template <typename List>
List safeListFromProvider(const std::function<List()>& provider) noexcept {
  if (!provider) return {};
  try {
    return provider();
  } catch (...) {
    return {};
  }
}

// The failed attempts of one panel request.
class ApiAttemptTrace {
 public:
  // Records the failure; a DNS failure or a refused connection never reached a server.
  static void noteError(ApiAttemptTrace& trace, const std::exception_ptr& error) noexcept;

  int failedAttempts() const { return failedAttempts_; }
  bool reachedServer() const { return reachedServer_; }
  const std::optional<ErrorClassification>& lastFailure() const { return lastFailure_; }

 private:
  int failedAttempts_ = 0;
  bool reachedServer_ = false;
  std::optional<ErrorClassification> lastFailure_;
};

}  // namespace kq
