#pragma once
// The sign-in screen over the process's own services: the identity lifecycle, the credentials, the
// session data cache, the action client, the airport service and the remembered account. The
// start-up gate builds the screen with these parts.
#include <functional>
#include <optional>
#include <string>

#include "client/account/session/auth_form_actions.h"
#include "client/account/ui/auth_screen.h"

namespace kq {

// The process-wide account actions, created on the first call; automatic re-login's two hand-overs
// are taken on that call only.
AccountAuthActions& productionAuthFormActions(std::function<void(PasswordSignIn)> rememberCredentials = {},
                                              std::function<QCoro::Task<void>()> startFreshRelogin = {});

// The screen's parts over the production airport service, session data cache and remembered
// account; the two notices come from their owners.
AuthScreenParts productionAuthScreenParts(AuthFormActions& actions, ObservableValue<bool>* deviceRemoved = nullptr,
                                          ObservableValue<std::optional<std::string>>* sessionEnded = nullptr);

}  // namespace kq
