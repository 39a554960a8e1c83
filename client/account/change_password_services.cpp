// The password change over the process's action client, session data, remembered account and
// automatic re-login.
#include "client/account/change_password.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_data_cache.h"
#include "client/panel/action_client.h"

namespace kq::AuthApi {

QCoro::Task<PasswordChangeOutcome> changePassword(std::string currentPassword, std::string newPassword) {
  PasswordChangeParts parts{ActionClient::instance(), SessionDataCache::instance(), RememberedCredentialsStore::instance(),
                            SessionAutoRelogin::instance().credentialStore()};
  QCoro::Task<PasswordChangeOutcome> changing = changePassword(parts, std::move(currentPassword), std::move(newPassword));
  co_return co_await std::move(changing);
}

}  // namespace kq::AuthApi
