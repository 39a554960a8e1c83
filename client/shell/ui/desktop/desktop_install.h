#pragma once
// Puts the desktop window behaviour on the runner's host window: the window-management seam, the
// geometry channel client, background reasons, the tray with its quit sequence (which a signal to
// the process runs as well) and the desktop notifications, all living until the process ends. The
// caller then awaits `window->initDesktopWindow()` after the first frame.
#include "client/shell/desktop/desktop_window.h"

namespace kq {

struct AppEntryContext;
class DesktopNotifications;
class DesktopTitleBar;
class QtTrayPlugin;
class QtWindowManager;
class SettingsService;
class SignalQuit;
class Tray;
class TrayQuit;
class TunnelTeardown;
class WindowGeometryClient;

struct DesktopShell {
  QtWindowManager* windowManager = nullptr;
  WindowGeometryClient* geometry = nullptr;
  DesktopWindow* window = nullptr;
  QtTrayPlugin* trayPlugin = nullptr;
  Tray* tray = nullptr;
  TrayQuit* quit = nullptr;
  SignalQuit* signalQuit = nullptr;  // the same quit, asked for by a signal to the process
  TunnelTeardown* tunnel = nullptr;
  DesktopNotifications* notifications = nullptr;
};

// Once per process; later calls return the same pieces. Closing is prevented from here on, so the
// close button hides the window to the tray (or minimises it where there is no tray), and bounds
// are saved after every move or resize.
DesktopShell& installDesktopWindow(const AppEntryContext& context, SettingsService& settings,
                                   StartupIssueReport submitStartupIssue = {});

// The 38 px title bar across the top of the host window, for screens that draw none of their own.
DesktopTitleBar* addDesktopTitleBar(DesktopShell& shell, const AppEntryContext& context);

}  // namespace kq
