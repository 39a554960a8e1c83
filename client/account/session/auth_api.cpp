#include "client/account/session/auth_api.h"

#include <utility>

#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_info.h"
#include "client/panel/action_client.h"

namespace kq::AuthApi {

using Json = nlohmann::ordered_json;

QCoro::Task<Json> AccountReads::fetchUserInfo(std::int64_t generation) {
  QCoro::Task<Json> request = actions_.query("user.info");
  const Json answer = co_await std::move(request);
  cache_.expectGeneration(generation);
  Json user = userDataOfAnswer(answer);
  // Checked before anything is kept: a malformed answer must not reach the cache or count as a
  // validation.
  (void)parseUserInfo(user);
  if (!user.empty() && cache_.setUserInfo(user, generation) && sessionValidated_) sessionValidated_(generation);
  co_return user;
}

QCoro::Task<Json> AccountReads::loadUserInfoShared() {
  const std::int64_t generation = cache_.generation();
  if (userInfoLoadGeneration_ != generation) {
    // The older generation's request goes on for its own awaiters and clears nothing of this one.
    userInfoLoad_.clear();
    userInfoLoadGeneration_ = generation;
  }
  SharedTask<Json> load =
      InFlightFuture<Json>::run(userInfoLoad_, [this, generation] { return fetchUserInfo(generation); });
  co_return co_await load;
}

}  // namespace kq::AuthApi
