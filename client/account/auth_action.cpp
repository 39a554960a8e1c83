/*
 * Routes an identity action to the action client or to the identity lifecycle, depending on the
 * transport mode it is given.
 */
#include "client/account/auth_action.h"

#include "client/account/session/client_auth_lifecycle.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"

namespace kq {

AuthActionApi AuthActionApi::production() {
  return {clientBootstrapTransportModeFromBuild(), ActionClient::instance(), ClientAuthLifecycle::instance()};
}

QCoro::Task<nlohmann::ordered_json> sendAuthAction(AuthActionApi api, std::int64_t generation, std::string action,
                                                   nlohmann::ordered_json parameters) {
  // An unset mode compares unequal to legacy, so it takes the lifecycle route, the one that uses
  // the generation.
  if (api.mode == ClientBootstrapTransportMode::legacy)
    co_return co_await api.actions.query(std::move(action), std::move(parameters));
  co_return co_await api.lifecycle.run(std::move(action), std::move(parameters), generation);
}

}  // namespace kq
