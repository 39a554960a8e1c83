#pragma once
// The account's user information as the root shell and the start-up gate read it. PanelUserApi is
// the real one, over the account reads of the panel API; UnavailableUserApi answers that account
// data is not available, for compositions without a panel.
#include <qcoro/qcorotask.h>

#include "client/account/session/user_info.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace AuthApi {
class AccountReads;
}

class UserApi {
 public:
  virtual ~UserApi() = default;
  virtual QCoro::Task<UserInfo> getUserInfo() = 0;
};

// The summary of the current login generation's user data object, shared with every other reader of
// that generation. A failed panel request comes out as AuthApiException carrying the request's
// trace id; every other failure (a changed session, an answer out of shape, transport) unchanged.
class PanelUserApi : public UserApi {
 public:
  explicit PanelUserApi(AuthApi::AccountReads& reads) : reads_(reads) {}
  QCoro::Task<UserInfo> getUserInfo() override;

 private:
  AuthApi::AccountReads& reads_;
};

class UnavailableUserApi : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override {
    throw UnimplementedError("Account data is not available yet in this build");
    co_return {};
  }
};

}  // namespace kq
