/*
 * Checks the code while building the parameters, so a malformed one throws before any query is
 * sent; the answer becomes the grant.
 */
#include "client/telemetry/panel/two_factor_api.h"

#include "client/panel/action_client.h"

namespace kq::AuthApi {

QCoro::Task<TwoFactorGrant> verifyTwoFactor(ActionClient& actions, std::string code) {
  nlohmann::ordered_json params{{"code", checkedTwoFactorCode(code)}};
  const nlohmann::ordered_json answer = co_await actions.query("airport.2fa_verify", std::move(params));
  co_return parseTwoFactorGrant(answer);
}

}  // namespace kq::AuthApi
