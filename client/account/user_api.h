#pragma once
// The account's user information as the root shell reads it. The real account API replaces the
// default below, which answers that account data is not available yet.
#include <cstdint>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

struct UserInfo {
  std::string email;
  std::string uuid;
  std::int64_t balanceCents = 0;
  bool operator==(const UserInfo&) const = default;
};

class UserApi {
 public:
  virtual ~UserApi() = default;
  virtual QCoro::Task<UserInfo> getUserInfo() = 0;
};

class UnavailableUserApi : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override {
    throw UnimplementedError("Account data is not available yet in this build");
    co_return {};
  }
};

}  // namespace kq
