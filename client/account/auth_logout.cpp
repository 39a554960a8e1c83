#include "client/account/auth_logout.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/account/session/api_config.h"
#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/support/cs_chat_service.h"

namespace kq::AuthApi {
namespace {

using Text = std::optional<std::string>;

// One credential cleared in a transaction of its own under the sign-out's generation; a failure is
// logged with `failureLine` and its type, never raised.
QCoro::Task<void> clearInTransaction(SessionDataCache& cache, std::int64_t generation,
                                     std::function<QCoro::Task<Text>()> read,
                                     std::function<QCoro::Task<void>(Text)> write, std::string failureLine) {
  std::function<Text(const Text&)> cleared = [](const Text&) -> Text { return std::nullopt; };
  std::exception_ptr failure;
  try {
    QCoro::Task<void> clearing = cache.serialize<Text>(generation, std::move(read), std::move(cleared), std::move(write));
    co_await std::move(clearing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) appLog("[AuthApi] " + failureLine + " (" + errorTypeName(failure) + ")");
}

// The session credentials of a sign-out: all at once, and in the legacy transport one by one when
// that fails.
QCoro::Task<void> clearCredentials(ApiConfig& api, SessionDataCache& cache, std::int64_t generation) {
  std::exception_ptr failure;
  try {
    QCoro::Task<void> clearing = applySessionCredentials(api, generation, std::nullopt, std::nullopt, true, std::nullopt);
    co_await std::move(clearing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (api.mode() != ClientBootstrapTransportMode::legacy) std::rethrow_exception(failure);
  appLog("[AuthApi] Atomic credential clear failed (" + errorTypeName(failure) + ")");

  std::function<QCoro::Task<Text>()> readToken = [&api] { return api.getSessionToken(); };
  std::function<QCoro::Task<void>(Text)> writeToken = [&api](Text token) {
    return saveV2SessionToken(api, std::move(token));
  };
  QCoro::Task<void> token =
      clearInTransaction(cache, generation, std::move(readToken), std::move(writeToken), "Failed to clear session token");
  co_await std::move(token);

  std::function<QCoro::Task<Text>()> readRefresh = [&api] { return api.store().read(kRefreshCredentialEntry); };
  std::function<QCoro::Task<void>(Text)> writeRefresh = [&api](Text credential) {
    return api.keys().saveRefreshCredential(std::move(credential));
  };
  QCoro::Task<void> refresh = clearInTransaction(cache, generation, std::move(readRefresh), std::move(writeRefresh),
                                                 "Failed to clear refresh credential");
  co_await std::move(refresh);
}

QCoro::Task<void> endLocalSession(LogoutParts& parts, std::int64_t generation) {
  co_await parts.chat.resetForAccountChange();
  parts.resetMiddlewareSession();
  QCoro::Task<void> pool = parts.clearEntryPool();
  co_await std::move(pool);
  co_await clearCredentials(parts.api, parts.cache, generation);
}

}  // namespace

QCoro::Task<void> logout(LogoutParts parts) {
  const std::int64_t generation = parts.cache.nextGeneration();
  // A clear the store could not carry out stays owed there; the credentials count as gone.
  QCoro::Task<bool> forgetting = parts.forgetRelogin();
  (void)co_await std::move(forgetting);

  std::exception_ptr revocation;
  try {
    QCoro::Task<void> sending = parts.sendLogout(generation);
    co_await std::move(sending);
  } catch (...) {
    revocation = std::current_exception();
  }
  // A newer sign-in or sign-out took over meanwhile: the local state is its own now.
  if (parts.cache.generation() == generation) co_await endLocalSession(parts, generation);
  if (revocation) std::rethrow_exception(revocation);
}

}  // namespace kq::AuthApi
