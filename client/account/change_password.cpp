#include "client/account/change_password.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "client/account/relogin_credential_store.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/account/session/session_data_cache.h"
#include "client/panel/action_client.h"

namespace kq::AuthApi {
namespace {

using Json = nlohmann::ordered_json;

// Runs after the panel accepted the change and before its operation is settled: a failure here
// keeps the operation reserved. An owed removal is no failure: the change itself went through.
QCoro::Task<void> forgetRememberedPassword(RememberedCredentialsStore& remembered, SessionDataCache& cache,
                                           std::int64_t generation, std::shared_ptr<bool> owed) {
  std::function<bool()> stillCurrent = [&cache, generation] { return cache.generation() == generation; };
  QCoro::Task<bool> dropping = remembered.dropPassword(std::move(stillCurrent));
  if (!co_await std::move(dropping)) *owed = true;
}

}  // namespace

QCoro::Task<PasswordChangeOutcome> changePassword(PasswordChangeParts parts, std::string currentPassword,
                                                  std::string newPassword) {
  const std::int64_t generation = parts.cache.generation();
  auto owed = std::make_shared<bool>(false);
  Json params = Json::object();
  params["old_password"] = std::move(currentPassword);
  params["new_password"] = std::move(newPassword);
  MutationResultCallback accepted = [&remembered = parts.remembered, &cache = parts.cache, generation,
                                     owed](Json) { return forgetRememberedPassword(remembered, cache, generation, owed); };
  QCoro::Task<Json> sending = parts.actions.query("user.change_pwd", std::move(params), std::move(accepted));
  (void)co_await std::move(sending);
  // A clear the store cannot carry out stays owed there and is logged by it.
  QCoro::Task<bool> clearing = parts.relogin.clear();
  (void)co_await std::move(clearing);
  co_return *owed ? PasswordChangeOutcome::rememberedPasswordOwed : PasswordChangeOutcome::completed;
}

}  // namespace kq::AuthApi
