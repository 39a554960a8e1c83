#pragma once
// The one entry through which the account screens and services send an identity action
// ("auth.login", "auth.register", "auth.token_login", "auth.logout"): in the V3 modes the
// journaled, idempotent operation of ClientAuthLifecycle, in the legacy transport an ordinary panel
// action of the action client. It sits above the panel and the account side, in a library of its
// own, so the store never depends on either.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

class ActionClient;
class ClientAuthLifecycle;

struct AuthActionApi {
  std::optional<ClientBootstrapTransportMode> mode;
  ActionClient& actions;
  ClientAuthLifecycle& lifecycle;

  // The build's transport mode over the production action client and lifecycle.
  static AuthActionApi production();
};

// The answer's data object.
QCoro::Task<nlohmann::ordered_json> sendAuthAction(AuthActionApi api, std::int64_t generation, std::string action,
                                                   nlohmann::ordered_json parameters = nlohmann::ordered_json::object());

}  // namespace kq
