#pragma once
// The desktop's production wiring: the start-up body's hooks that need the runner's host window.
// The desktop window behaviour goes on the window in the body's background-reasons step; the
// root app then fills the window under the title bar, with the overlay for notices; after the
// first frame the window takes its saved bounds and shows.
#include "client/shell/desktop/desktop_window.h"
#include "client/shell/startup/app_startup.h"

namespace kq {

struct AppEntryContext;

// Adds the window's hooks to the body's. `context` outlives the process's event loop.
void wireDesktop(AppStartupHooks& hooks, const AppEntryContext& context, StartupIssueReport submitStartupIssue);

}  // namespace kq
