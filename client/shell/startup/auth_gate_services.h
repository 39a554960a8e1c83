#pragma once
// The start-up gate's parts over the process's own services: the start-up prerequisites it is
// given, the security start-up, the credential store, the session data cache, automatic re-login,
// the tunnel, the sign-out's clearing and the start-up auto-connect. The notices are the view's.
#include "client/account/auth_gate.h"

namespace kq {

AuthGateParts productionAuthGateParts(SharedTask<void> prerequisites);

}  // namespace kq
