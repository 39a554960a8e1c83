#pragma once
// Sign-out on the account side. The login generation moves on first, so every result of the old
// session is discarded from then on; automatic re-login forgets the session; the revocation
// ("auth.logout") is sent; then the local session ends: the chat's account data, the relay
// session, the entry pool's account state and the session credentials, in this order.
//
// The revocation is a journaled identity operation: one that does not reach the panel stays
// journaled (with its pending marker) and goes out before the next sign-in, and the local session
// ends all the same. A sign-in or sign-out that takes over while the revocation is on its way
// keeps its state: nothing local is touched for the old session then. UI thread only.
#include <cstdint>
#include <functional>

#include <qcoro/qcorotask.h>

namespace kq {

class ApiConfig;
class CsChatService;
class SessionDataCache;

namespace AuthApi {

struct LogoutParts {
  SessionDataCache& cache;
  // SessionAutoRelogin::forget.
  std::function<QCoro::Task<bool>()> forgetRelogin;
  // Sends "auth.logout" under the sign-out's login generation (sendAuthAction).
  std::function<QCoro::Task<void>(std::int64_t generation)> sendLogout;
  CsChatService& chat;
  // MiddlewareManager::resetSession.
  std::function<void()> resetMiddlewareSession;
  // EntryPool::clearOnLogout.
  std::function<QCoro::Task<void>()> clearEntryPool;
  ApiConfig& api;

  // Over the process-wide services of the build's transport mode.
  static LogoutParts production();
};

// A failed revocation is raised after the local session has ended (a failure to end it is raised
// instead). When the login generation moved on meanwhile, nothing local is cleared and only the
// revocation's failure, if any, is raised. In the V3 modes a failure to clear the key bundle's
// session is raised; in the legacy transport the credentials are then cleared one by one, and
// what fails of that is logged only.
QCoro::Task<void> logout(LogoutParts parts);

}  // namespace AuthApi
}  // namespace kq
