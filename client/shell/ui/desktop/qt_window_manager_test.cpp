// The window-management seam on a real (offscreen) top-level widget: the notifications it turns
// the widget's changes into, the quit sequence over it, and the installer on a host window.
#include "client/shell/ui/desktop/qt_window_manager.h"

#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_service.h"
#include "client/foundation/platform/background_reasons.h"
#include "client/shell/desktop/desktop_window.h"
#include "client/shell/desktop/tray_quit.h"
#include "client/shell/desktop/tray.h"
#include "client/shell/desktop/tunnel_teardown.h"
#include "client/ui_kit/theme/airport_branding_feed.h"
#include "client/shell/ui/desktop/desktop_install.h"
#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Drives the reasons only through the manager's real notifications. `changes` gains an entry for
// each reported switch between foreground and background, and `restored` counts the returns
// reported by the time it is checked.
TEST(QtWindowManager, WindowChangesKeepTheBackgroundReasonsInStep) {
  QWidget host;
  QtWindowManager manager(&host);
  BackgroundReasons reasons;
  reasons.install(manager);
  std::vector<bool> changes;
  int restored = 0;
  reasons.addChangeListener([&](bool background) { changes.push_back(background); });
  reasons.addRestoredListener([&] { ++restored; });

  manager.show();
  manager.minimize();
  EXPECT_TRUE(reasons.has(UiHiddenSource::minimized));
  // show() first clears the minimised state, and that state change is what reaches the listeners
  // as "restore".
  manager.show();  // restores the minimised window
  EXPECT_FALSE(reasons.isBackground());
  EXPECT_EQ(restored, 1);

  manager.hide();  // the close controls hide
  EXPECT_TRUE(reasons.has(UiHiddenSource::windowHidden));
  showAndFocusMainWindow(manager);  // the tray's show
  EXPECT_FALSE(reasons.isBackground());
  // Four switches: the minimise gives true, the show after it false, the hide true and the tray's
  // show false. The very first show adds nothing, as no reason was set yet.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

// A scripted teardown: the flags are its answers and `calls` records what was asked, in order.
// disconnect() records itself before it may throw, so a failed attempt still leaves its trace. As
// it is a coroutine, the error reaches whoever awaits the task.
struct CleanupTunnel : TunnelTeardown {
  QCoro::Task<bool> disconnect() override {
    calls.push_back("disconnect");
    if (throws) throw StateError("core did not stop");
    co_return confirmed;
  }
  bool nativeCleanupPending() const override { return pending; }
  QCoro::Task<bool> waitForStop(std::chrono::milliseconds timeout) override {
    // The timeout becomes part of the recorded text, so the expected calls fix the length of the
    // wait as well: 30000 ms is 30 s.
    calls.push_back("waitForStop " + std::to_string(timeout.count()));
    co_return settles;
  }
  bool confirmed = true, pending = false, settles = true, throws = false;
  std::vector<std::string> calls;
};

// The wait is expected only when the disconnect is unconfirmed and a cleanup is still pending.
// With neither, as in "nothing retained", the quit goes straight to the exit.
TEST(TrayQuitOverTheWindow, WaitsForARetainedCleanupWithTheWindowShown) {
  struct Case {
    const char* name;
    bool confirmed, pending, settles;
    TrayQuitOutcome outcome;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"confirmed", true, false, true, TrayQuitOutcome::exited, {"disconnect"}},
      {"nothing retained", false, false, true, TrayQuitOutcome::exited, {"disconnect"}},
      {"cleanup settles", false, true, true, TrayQuitOutcome::exited, {"disconnect", "waitForStop 30000"}},
      {"cleanup hangs", false, true, false, TrayQuitOutcome::deferredTeardownUnfinished,
       {"disconnect", "waitForStop 30000"}},
  };
  for (const auto& c : cases) {
    QWidget host;
    QtWindowManager manager(&host);
    // Set beforehand so that the check below can tell the outcomes apart: an exit must release it,
    // a deferred quit must keep it.
    manager.setPreventClose(true);
    CleanupTunnel tunnel;
    tunnel.confirmed = c.confirmed;
    tunnel.pending = c.pending;
    tunnel.settles = c.settles;
    int exits = 0;
    TrayQuit quit(TrayQuit::operationsFor(tunnel, manager, [&] { ++exits; }));
    EXPECT_EQ(test::waitFor(quit.run()), c.outcome) << c.name;
    EXPECT_EQ(tunnel.calls, c.calls) << c.name;
    const bool exited = c.outcome == TrayQuitOutcome::exited;
    EXPECT_EQ(exits, exited ? 1 : 0) << c.name;
    EXPECT_EQ(manager.isPreventClose(), !exited) << c.name;
    // The host is never shown by the test itself, so being visible means the quit showed it. That
    // follows `confirmed`, not the outcome: "nothing retained" exits and still shows the window.
    EXPECT_EQ(host.isVisible(), !c.confirmed) << c.name << ": an unconfirmed teardown shows the window";
  }
}

// A disconnect that throws must neither stop the exit nor lead to a wait: the only recorded call
// is "disconnect", prevent close is released and the exit runs once.
TEST(TrayQuitOverTheWindow, StartupQuitExitsEvenWhenTheDisconnectFails) {
  QWidget host;
  QtWindowManager manager(&host);
  manager.setPreventClose(true);
  CleanupTunnel tunnel;
  tunnel.throws = true;
  int exits = 0;
  test::waitFor(startupTrayQuit(tunnel, manager, [&] { ++exits; }));
  EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"disconnect"}));
  EXPECT_FALSE(manager.isPreventClose());
  EXPECT_EQ(exits, 1);
}

TEST(InstallDesktopWindow, TheHostWindowOpensFramelessAndCloseNeverStrandsIt) {
  test::TempDir dir;
  PreferencesStore store(dir.file("prefs.json"));
  // The callback captures the store by reference, so the store has to be declared before the
  // service and outlive it; the directory comes before both for the same reason.
  SettingsService settings([&]() -> PreferencesStore& { return store; });
  QWidget host;
  new QVBoxLayout(&host);
  LocalMessenger messenger;  // no runner answers the geometry channel here
  AppEntryContext context;
  context.messenger = &messenger;
  context.hostWindow = &host;

  DesktopShell& shell = installDesktopWindow(context, settings);
  // Installing again with the same context must hand back the existing shell rather than build a
  // second one on the host.
  EXPECT_EQ(&installDesktopWindow(context, settings), &shell);
  addDesktopTitleBar(shell, context);
  test::waitFor(shell.window->initDesktopWindow());
  EXPECT_TRUE(host.isVisible());
  EXPECT_TRUE(host.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(host.minimumSize(), QSize(800, 600));
  ASSERT_TRUE(host.findChild<QWidget*>(QStringLiteral("desktop_title_bar")));

  // The title and the tray carry the airport's name once its configuration is loaded.
  EXPECT_EQ(shell.tray->toolTip(), "bramo - Disconnected");
  // No events are run between publishing and the checks, so the tray and the title have to follow
  // within the publish call itself.
  AirportBrandingFeed::instance().publish(
      std::make_shared<const AirportBranding>(AirportBranding::fromJson({{"app_name", "Skyport"}})));
  EXPECT_EQ(shell.tray->toolTip(), "Skyport - Disconnected");
  EXPECT_EQ(shell.window->windowTitle(), "Skyport");
  // A configuration without a name reads the branding's default, as the root app's title does.
  AirportBrandingFeed::instance().publish(std::make_shared<const AirportBranding>());
  EXPECT_EQ(shell.window->windowTitle(), "App");

  // The offscreen desktop has no tray: closing minimises and the process keeps its window.
  host.close();
  // Handling the close may leave work queued, so the event loop runs before the window's state is
  // read.
  test::drainEvents();
  // Qt counts a minimised widget as visible, so this and the next check hold together; a window
  // that had been hidden would fail here.
  EXPECT_TRUE(host.isVisible());
  EXPECT_TRUE(host.isMinimized());
  EXPECT_TRUE(BackgroundReasons::instance().has(UiHiddenSource::minimized));

  // The application's own state: hidden or suspended counts, inactive (unfocused) does not.
  for (const auto& [state, away] : std::vector<std::pair<Qt::ApplicationState, bool>>{
           {Qt::ApplicationHidden, true},
           {Qt::ApplicationInactive, false},
           {Qt::ApplicationSuspended, true},
           {Qt::ApplicationActive, false}}) {
    // The signal is emitted by hand and qGuiApp's own state stays as it was, so a listener has to
    // use the argument. Each state that counts as away is followed by one that does not, which
    // would expose a reason that is never cleared.
    Q_EMIT qGuiApp->applicationStateChanged(state);
    EXPECT_EQ(BackgroundReasons::instance().has(UiHiddenSource::lifecycle), away) << state;
  }
}

}  // namespace
}  // namespace kq
