#pragma once
// The gate's recovery parts over the process's own services: the periodic session refresh, the
// tunnel's connection events, the validated sessions and the application lifecycle for the
// background verification; the secure store's waits and waiver, the retry triggers (connectivity,
// the window shown again, focus) and the start-up report for the start-up recovery; and the local
// identity reset behind "Reset sign-in on this device".
#include <optional>

#include "client/account/auth_gate.h"
#include "client/foundation/async/shared_task.h"

namespace kq {

class WindowManager;

// `window` gives the focus trigger; without it focus is not watched.
AuthGate::RecoveryParts productionRecoveryParts(WindowManager* window = nullptr);
// The process's local identity reset while one runs; the security start-up waits for it first.
std::optional<SharedTask<void>> localIdentityResetInProgress();

}  // namespace kq
