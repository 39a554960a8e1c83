/*
 * Signs the device in with the token a confirmed QR login delivers, and takes that sign-in back on
 * request. The login generation in the session data cache ties the steps together: adopt takes a
 * new number, writes the token, account information and user id under it, and gives up at the next
 * check once the cache shows another. The adoption record keeps that number and the user id for
 * revokeAdopted, whose work runs detached, so the services it uses must outlive it.
 */
#include "client/account/desktop_qr_sign_in.h"

#include <utility>

#include "client/account/session/api_config.h"
#include "client/account/session/identity_auth_operations.h"
#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/core/zuvavoroz.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/net/middleware_manager.h"
#include "client/nodes/subscription_service.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/secure_storage/auth_answer.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

// The key and device singletons are looked up at each call, not when the login service is built.
QCoro::Task<std::string> deviceName() { return DeviceManager::instance().getDeviceName(); }
QCoro::Task<std::string> deviceId() { return DeviceManager::instance().getDeviceId(); }
QCoro::Task<bool> refreshKey() { return KeyManager::instance().tryRefreshKey(); }

// The session token in the key bundle goes (with the identity it signs in), unless the login
// generation moves on meanwhile; the transaction then puts it back.
QCoro::Task<void> signOutAdopted(SessionDataCache& cache, ApiConfig& api, std::int64_t generation) {
  std::function<QCoro::Task<std::optional<std::string>>()> read = [&api] { return api.getSessionToken(); };
  std::function<std::optional<std::string>(const std::optional<std::string>&)> none =
      [](const std::optional<std::string>&) { return std::optional<std::string>(); };
  std::function<QCoro::Task<void>(std::optional<std::string>)> write = [&api](std::optional<std::string> token) {
    return saveV2SessionToken(api, std::move(token));
  };
  co_await cache.serialize<std::optional<std::string>>(generation, std::move(read), std::move(none), std::move(write));
}

}  // namespace

DesktopQrLoginService& desktopQrLoginService() {
  // Built at the first call and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit.
  static auto* service = new DesktopQrLoginService(
      DesktopQrLoginServiceParts{EncryptedHttpClient::instance(), AirportService::instance(), ZuvavOroz::instance(),
                                 SecureStorage::instance(), Clock::system(),
                                 [] { return SessionDataCache::instance().generation(); }},
      QrLoginDependencies{refreshKey, deviceId, deviceName, [] { return std::string("linux"); },
                          [] { return MiddlewareManager::instance().middlewareBaseUrl(); }});
  return *service;
}

DesktopQrSignInParts DesktopQrSignInParts::production() {
  return {KeyManager::instance(), SessionDataCache::instance(), ApiConfig::instance(), DeviceManager::instance(),
          [] { return SubscriptionService::instance().clearCache(false, true); }};
}

QCoro::Task<void> DesktopQrSignIn::clientKeyLoaded() { (void)co_await parts_.keys.currentKey(); }

QCoro::Task<bool> DesktopQrSignIn::adopt(DesktopQrLoginStatus status) {
  const nlohmann::ordered_json userInfo = parseAuthUserInfo(status.userInfo);
  const std::string userId = extractUserId(userInfo).value_or("");
  SessionDataCache& cache = parts_.cache;
  const std::int64_t generation = cache.nextGeneration();
  auto adoption = adoption_;
  // Recorded before the first wait, so revokeAdopted can also undo a sign-in that is still under
  // way or failed at the token. If the generation was 7, this stores 8; a later move to 9 makes
  // the checks below return false.
  adoption->loginGeneration = generation;
  IdentityCommit commit;
  commit.owner = userId;
  co_await IdentityAuthOperations::execute(parts_.keys, true, generation, status.sessionToken, std::move(commit));
  if (cache.generation() != generation) co_return false;
  try {
    co_await parts_.clearSubscriptionCache();
  } catch (...) {
    // The next fetch replaces what stayed; the line says why an old plan may show until then.
    appLog("[DesktopQrPanel] Subscription cache not cleared: " + errorText(std::current_exception()));
  }
  // The generation may have moved during the clearing, so the information is passed with its own
  // number, and the check after it ends an overtaken adoption before a user id is recorded.
  cache.setUserInfo(userInfo, generation);
  if (cache.generation() != generation) co_return false;
  // Set before the call below, so an undo during that wait finds the id.
  adoption->provisionalUserId = userId;
  try {
    // The callback reads the live generation whenever it is asked. An exception here is only
    // logged, so the sign-in still succeeds if the generation has not moved.
    const bool bound = co_await parts_.device.adoptUserIdIfCurrent(
        userId, [&cache, generation] { return cache.generation() == generation; });
    if (!bound) co_return false;
  } catch (...) {
    appLog("[DesktopQrPanel] Failed to persist user id: " + errorText(std::current_exception()));
  }
  co_return cache.generation() == generation;
}

void DesktopQrSignIn::revokeAdopted() {
  const std::optional<std::int64_t> generation = std::exchange(adoption_->loginGeneration, std::nullopt);
  const std::optional<std::string> userId = std::exchange(adoption_->provisionalUserId, std::nullopt);
  if (userId) {
    // The device and id are parameters, not captures: a coroutine keeps its parameters in its
    // frame, while captures would go with the temporary lambda.
    spawnDetached(
        [](DeviceManager& device, std::string id) -> QCoro::Task<void> {
          try {
            (void)co_await device.revokeProvisionalUserId(std::move(id));
          } catch (...) {
            appLog("[DesktopQrPanel] Failed to revoke provisional device identity: " +
                   errorText(std::current_exception()));
          }
        }(parts_.device, *userId),
        "QR provisional user id");
  }
  SessionDataCache& cache = parts_.cache;
  if (!generation || cache.generation() != *generation) return;
  // Moving the generation before the detached work starts makes a running adopt return false at
  // its next check. With 8 adopted this gives 9, and the sign-out is tied to 9.
  const std::int64_t next = cache.nextGeneration();
  spawnDetached(
      [](SessionDataCache& cache, ApiConfig& api, std::int64_t n) -> QCoro::Task<void> {
        try {
          co_await signOutAdopted(cache, api, n);
        } catch (...) {
          appLog("[DesktopQrPanel] Failed to revoke cancelled login: " + errorText(std::current_exception()));
        }
      }(cache, parts_.api, next),
      "QR cancelled login");
}

}  // namespace kq
