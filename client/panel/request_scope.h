#pragma once
// The request scope of one user-level call and the context of one transport request. All panel
// traffic of a call shares the scope id, so its request ids share their first 10 digits. The scope
// is handed explicitly to nested calls and to the sender (a handle, not a thread-local: awaits
// would carry a thread-local into unrelated calls); a request without an open one gets a scope of
// its own.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/classify/request_ids.h"
#include "client/net/rhttp_client.h"
#include "client/telemetry/error_classification.h"

namespace kq {

class RequestScope {
 public:
  static constexpr std::chrono::seconds kRotateAfter{600};

  // A new open scope that no call has opened.
  static std::shared_ptr<RequestScope> create(Clock& clock = Clock::system());
  // The given scope while its call runs; none when there is none or its call has settled.
  static std::shared_ptr<RequestScope> current(const std::shared_ptr<RequestScope>& scope);

  const std::string& scopeId() const { return scopeId_; }
  bool closed() const { return closed_; }
  // Set once the call that opened the scope settles; later calls open scopes of their own.
  void close() { closed_ = true; }
  std::string requestId();
  // A scope that served another label draws a new scope id first.
  std::string requestIdFor(const std::string& label);
  // The desktop sign-in token of a deep-link sign-in, bound for the whole of its call.
  void bindSignInToken(std::string token) { signInToken_ = std::move(token); }
  const std::optional<std::string>& signInToken() const { return signInToken_; }

  explicit RequestScope(Clock& clock);

 private:
  void rotate();
  void rotateIfStale();

  Clock& clock_;
  std::string scopeId_;
  std::chrono::system_clock::time_point startedAt_;
  std::optional<std::string> lastLabel_;
  bool closed_ = false;
  std::optional<std::string> lastIssued_;
  std::optional<std::string> signInToken_;
};

// The sign-in token bound to the open scope of the running call; none outside a deep-link sign-in
// or when the bound token is empty.
std::optional<std::string> zoneOperationLabel(const std::shared_ptr<RequestScope>& scope);

// Runs the body in the given scope while it is open (nested calls share their outer call's scope),
// else in a new scope that is closed when the body settles, by its result or its failure.
template <typename T>
QCoro::Task<T> runInRequestScope(std::shared_ptr<RequestScope> scope,
                                 std::function<QCoro::Task<T>(std::shared_ptr<RequestScope>)> body,
                                 Clock& clock = Clock::system()) {
  if (auto open = RequestScope::current(scope)) co_return co_await body(std::move(open));
  auto own = RequestScope::create(clock);
  std::exception_ptr failure;
  try {
    T result = co_await body(own);
    own->close();
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  own->close();
  std::rethrow_exception(failure);
}

class RequestContext {
 public:
  // Binds the given scope while it is open, else a new one of its own.
  static std::shared_ptr<RequestContext> create(std::string label, std::shared_ptr<RequestScope> scope = nullptr,
                                                Clock& clock = Clock::system());

  // A new id from the scope under this request's label; it becomes the request's current id.
  std::string requestId();
  // A copy of the headers with "X-KQ-Request-Id" set to a new request id.
  HttpHeaders withRequestIdHeader(const HttpHeaders& headers);
  bool markSent() {
    sent_ = true;
    return true;
  }
  // The id that went out when the request was sent, else a local id of the scope.
  RequestIdRecord ridRecord();
  const std::shared_ptr<RequestScope>& scope() const { return scope_; }
  // The failed attempts of this request, and whether one of them reached a server.
  ApiAttemptTrace& attemptTrace() { return attemptTrace_; }

  RequestContext(std::string label, std::shared_ptr<RequestScope> scope);

 private:
  std::shared_ptr<RequestScope> scope_;
  std::string label_;
  std::optional<std::string> sentRequestId_;
  bool sent_ = false;
  ApiAttemptTrace attemptTrace_;
};

}  // namespace kq
