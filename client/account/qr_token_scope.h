#pragma once
// The request scope of a token sign-in: the one-time token is bound to an explicit scope of its
// own, which the body's panel calls share, and is what `currentQrToken` answers while the body
// runs, so a client-key registration made meanwhile carries it. UI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/panel/request_scope.h"

namespace kq {

namespace detail {
// Makes `scope` the active token scope; answers the one it replaced.
std::shared_ptr<RequestScope> enterQrTokenScope(std::shared_ptr<RequestScope> scope);
// Closes `scope`; when it is still the active one, the one it replaced (if still open) is again.
void leaveQrTokenScope(const std::shared_ptr<RequestScope>& scope, std::shared_ptr<RequestScope> previous);
}  // namespace detail

// The token of the active token sign-in scope; none outside one.
std::optional<std::string> currentQrToken();

// Runs the body in a new request scope bound to `token`, closed (and no longer active) once the
// body settles; an empty token runs the body without a scope.
template <typename T>
QCoro::Task<T> runWithQrTokenScope(std::string token, std::function<QCoro::Task<T>(std::shared_ptr<RequestScope>)> body,
                                   Clock& clock = Clock::system()) {
  if (token.empty()) co_return co_await body(nullptr);
  auto scope = RequestScope::create(clock);
  scope->bindSignInToken(std::move(token));
  auto previous = detail::enterQrTokenScope(scope);
  std::exception_ptr failure;
  try {
    T result = co_await body(scope);
    detail::leaveQrTokenScope(scope, std::move(previous));
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  detail::leaveQrTokenScope(scope, std::move(previous));
  std::rethrow_exception(failure);
}

}  // namespace kq
