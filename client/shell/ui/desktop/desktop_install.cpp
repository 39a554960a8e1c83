/*
 * Builds the desktop shell and wires its parts together: one tunnel teardown and one window
 * manager are shared by the quit sequence, the start-up tray and the DesktopWindow, which gets
 * them through its Services. The pieces are made in order of need, the DesktopWindow last, because
 * it holds pointers and callbacks into the others. Nothing here deletes them, so the callbacks can
 * keep the raw shell pointer. The title bar is a separate step that needs the finished shell.
 */
#include "client/shell/ui/desktop/desktop_install.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QBoxLayout>

#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/detached.h"
#include "client/shell/desktop/desktop_notifications.h"
#include "client/shell/desktop/desktop_window.h"
#include "client/shell/desktop/app_lifecycle_observers.h"
#include "client/foundation/platform/background_reasons.h"
#include "client/shell/desktop/signal_quit.h"
#include "client/shell/desktop/tray.h"
#include "client/shell/desktop/tray_quit.h"
#include "client/shell/desktop/tunnel_teardown.h"
#include "client/shell/desktop/window_geometry_client.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/wiring/diag_production.h"
#include "client/ui_kit/theme/airport_branding_feed.h"
#include "client/shell/ui/desktop/desktop_title_bar.h"
#include "client/shell/ui/desktop/qt_tray_plugin.h"
#include "client/shell/ui/desktop/qt_window_manager.h"
#include "runner/embedding/app_entry.h"

namespace kq {

namespace {

// A clean exit leaves no running marker, so the next start does not take it for a killed run.
void exitApp() {
  DiagProduction::deleteRunningMarker();
  // exit() only tells the event loop to end and then returns, so code after a call to exitApp()
  // still runs.
  QCoreApplication::exit(0);
}

// The loaded airport configuration's "app_name"; empty without one, and the callers say "bramo".
std::string airportAppName() {
  // Looked up at each call, so branding that loads after the shell was built is seen the next time
  // the name is asked for.
  const auto& branding = AirportBrandingFeed::instance().current();
  return branding ? branding->appName : std::string();
}

// Quitting and closing take the app's own connection down.
class ConnectionTeardown : public TunnelTeardown {
 public:
  QCoro::Task<bool> disconnect() override { return Tunnel::instance().disconnect(); }
  bool nativeCleanupPending() const override { return MirdCore::instance().cleanup.cleanupPending; }
  QCoro::Task<bool> waitForStop(std::chrono::milliseconds timeout) override {
    return MirdCore::instance().waitForStop(timeout);
  }
};

}  // namespace

DesktopShell& installDesktopWindow(const AppEntryContext& context, SettingsService& settings,
                                   StartupIssueReport submitStartupIssue) {
  // Set just before the final return, so a later call stops here and its arguments, a new
  // submitStartupIssue included, are dropped.
  static DesktopShell* installed = nullptr;
  if (installed) return *installed;
  auto* shell = new DesktopShell();
  const std::filesystem::path executableDir = QCoreApplication::applicationDirPath().toStdString();
  const std::filesystem::path workingDir = QDir::currentPath().toStdString();

  shell->windowManager = new QtWindowManager(context.hostWindow);
  shell->geometry = new WindowGeometryClient(*context.messenger);
  shell->tunnel = new ConnectionTeardown();
  shell->trayPlugin = new QtTrayPlugin();
  shell->tray = new Tray(Clock::system(), executableDir, workingDir, airportAppName);
  shell->notifications = &DesktopNotifications::instance();
  // Dereferences the tunnel and the window manager, so both must exist by now; SignalQuit below
  // needs this object in the same way.
  shell->quit = new TrayQuit(TrayQuit::operationsFor(*shell->tunnel, *shell->windowManager, exitApp));
  shell->signalQuit = new SignalQuit(*context.messenger, *shell->quit, exitApp);
  BackgroundReasons::instance().install(*shell->windowManager);
  // A hidden or suspended application is in the background; an active or merely unfocused one
  // is not.
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
    // ApplicationInactive gives false, so losing the focus clears the lifecycle reason, while the
    // broadcast below still reports that change.
    const bool away = state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended;
    BackgroundReasons::instance().setReason(UiHiddenSource::lifecycle, away);
    AppLifecycleBroadcast::instance().report(lifecycleStateOf(state));
  });

  DesktopWindow::Services services;
  services.window = shell->windowManager;
  services.geometry = shell->geometry;
  services.settings = &settings;
  services.timeline = &StartupTimeline::instance();
  services.tunnel = shell->tunnel;
  services.brandName = airportAppName;
  services.messenger = context.messenger;
  services.submitStartupIssue = std::move(submitStartupIssue);
  services.setupNotifications = [shell](std::string appName) -> QCoro::Task<void> {
    co_await shell->notifications->setup(std::move(appName));
  };
  services.startupTray = [shell]() -> QCoro::Task<void> {
    // Runs when the DesktopWindow asks for the start-up tray, not at install. The quit callback
    // cannot await, so the quit coroutine is spawned detached.
    shell->tray->init(
        *shell->trayPlugin,
        [shell] { spawnDetached(startupTrayQuit(*shell->tunnel, *shell->windowManager, exitApp), "start-up tray quit"); },
        [shell] { showAndFocusMainWindow(*shell->windowManager); }, {}, {}, /*showConnectItem=*/false);
    co_return;
  };
  services.trayAvailable = [shell] { return shell->trayPlugin->iconReachable(); };
  services.expediteLivenessProbe = [] { MirdCore::instance().expediteLivenessOnWake(); };
  services.executableDir = executableDir;
  services.workingDir = workingDir;
  shell->window = new DesktopWindow(std::move(services));

  // Comes after the DesktopWindow exists, since that object is what turns a prevented close into
  // hiding or minimising.
  shell->windowManager->setPreventClose(true);
  shell->window->startSavingBounds();
  installed = shell;
  return *shell;
}

DesktopTitleBar* addDesktopTitleBar(DesktopShell& shell, const AppEntryContext& context) {
  DesktopWindow* window = shell.window;
  auto* bar = new DesktopTitleBar(*shell.windowManager, [window] { window->hideMainWindow(); }, context.hostWindow);
  // qobject_cast gives null both for a host without a layout and for a layout that is no
  // QBoxLayout; either way the bar is placed by hand. Index 0 puts it ahead of the content already
  // in the layout.
  if (auto* layout = qobject_cast<QBoxLayout*>(context.hostWindow->layout())) {
    layout->insertWidget(0, bar);
  } else {
    bar->setGeometry(0, 0, context.hostWindow->width(), DesktopTitleBar::kHeight);
  }
  return bar;
}

}  // namespace kq
