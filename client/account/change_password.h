#pragma once
// The signed-in account's password change ("user.change_pwd", a journaled client mutation). Once
// the panel has accepted the new password, the client forgets what still holds the old one: the
// password remembered for the sign-in form (while the login is still the one that asked) and the
// credentials saved for automatic re-login. The session stays signed in. Neither password is ever
// logged or put into an error text. UI thread only.
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class ActionClient;
class ReloginCredentialStore;
class RememberedCredentialsStore;
class SessionDataCache;

namespace AuthApi {

enum class PasswordChangeOutcome {
  completed,
  // The panel took the new password, but the secure store would not delete the remembered old one
  // yet; it is owed (RememberedCredentialsStore) and never filled in meanwhile.
  rememberedPasswordOwed,
};

struct PasswordChangeParts {
  ActionClient& actions;
  SessionDataCache& cache;
  RememberedCredentialsStore& remembered;
  ReloginCredentialStore& relogin;
};

// Sends both passwords exactly as typed. Raises the request's failure as it comes out of the action
// client (a login that moved on meanwhile ends it as superseded, with the remembered password left
// alone), and the remembered-password error when not even its owed removal could be recorded; the
// panel's operation then stays reserved, so the same change sent again is matched to it.
QCoro::Task<PasswordChangeOutcome> changePassword(PasswordChangeParts parts, std::string currentPassword,
                                                  std::string newPassword);
// Over the process's services.
QCoro::Task<PasswordChangeOutcome> changePassword(std::string currentPassword, std::string newPassword);

}  // namespace AuthApi
}  // namespace kq
