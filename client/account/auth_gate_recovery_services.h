#pragma once
// The gate's recovery parts over the process's own services: the secure store's waits and waiver,
// the retry triggers (connectivity, the window shown again, focus), the start-up report.
#include "client/account/auth_gate.h"

namespace kq {

class WindowManager;

// `window` gives the focus trigger; without it focus is not watched.
AuthGate::RecoveryParts productionRecoveryParts(WindowManager* window = nullptr);

}  // namespace kq
