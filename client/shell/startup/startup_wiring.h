#pragma once
// The start-up's production wiring: the ordered prerequisites over this process's preferences,
// settings and secure store, and the start-up body's hooks that need no window: the diagnostic
// hooks, the error handlers, the HTTP client and the prerequisites. Services are reached on first
// use, so none of them reads the preferences before the preferences recovery has run.
#include "client/shell/startup/app_startup.h"
#include "client/shell/startup/prefs_recovery.h"
#include "client/shell/startup/security_startup.h"
#include "client/telemetry/diag_pack_sources.h"

namespace kq {

// The body's hooks without a window, the post-frame maintenance among them; the desktop adds
// those of the window.
AppStartupHooks wireStartup();

// Reports a start-up issue through the process's prerequisites, waiting at most 2 s.
StartupIssueSubmitter startupIssueSubmitter();

// The parts of a diagnostic pack over this process's services, for production diagnostics. Parts
// whose service is not part of the build yet are left empty.
DiagPackSources diagPackSources();

// The process's security start-up, for the start-up gate.
Security& securityStartup();

// Runs the start-up body once; the body and its hooks live until the process ends.
void runAppStartup(AppStartupHooks hooks);

}  // namespace kq
