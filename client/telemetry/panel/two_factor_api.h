#pragma once
// The panel's 2FA check that unlocks a debug-log session.
#include <string>

#include <qcoro/qcorotask.h>

#include "client/telemetry/debug_grant.h"

namespace kq {

class ActionClient;

namespace AuthApi {

// "airport.2fa_verify" with {"code"}: the grant the panel answered. ArgumentError "code is required"
// before any request when the trimmed code does not have 6 characters.
QCoro::Task<TwoFactorGrant> verifyTwoFactor(ActionClient& actions, std::string code);

}  // namespace AuthApi
}  // namespace kq
