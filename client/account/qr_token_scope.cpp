/*
 * Keeps one process-wide active token scope, swapped on entry and restored on leaving, and reads
 * the current token from it.
 */
#include "client/account/qr_token_scope.h"

namespace kq {
namespace {

std::shared_ptr<RequestScope>& activeScope() {
  static std::shared_ptr<RequestScope> scope;
  return scope;
}

}  // namespace

std::shared_ptr<RequestScope> detail::enterQrTokenScope(std::shared_ptr<RequestScope> scope) {
  activeScope().swap(scope);
  return scope;
}

void detail::leaveQrTokenScope(const std::shared_ptr<RequestScope>& scope, std::shared_ptr<RequestScope> previous) {
  scope->close();
  // A scope entered later stays active: after entering A then B, leaving A only closes A.
  if (activeScope() == scope) activeScope() = RequestScope::current(previous);
}

std::optional<std::string> currentQrToken() { return zoneOperationLabel(activeScope()); }

}  // namespace kq
