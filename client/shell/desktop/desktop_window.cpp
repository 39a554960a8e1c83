/*
 * Drives the main window from creation to close. Start-up readies the window manager, works out
 * where the window belongs, shows it when it is ready or when the wait runs out, and then starts
 * notification and tray set-up in the background. Later window events feed a delayed save of the
 * bounds and the choice between hiding and really closing. Much of this runs in coroutines that
 * can interleave, so flags, stored tasks and a generation counter keep steps from running twice or
 * acting on stale state.
 */
#include "client/shell/desktop/desktop_window.h"

#include <system_error>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/shell/desktop/tunnel_teardown.h"
#include "client/shell/desktop/window_geometry_client.h"
#include "client/shell/startup/startup_timeline.h"
#include "runner/embedding/app_entry.h"

namespace kq {

namespace fs = std::filesystem;
using desktop::PhysicalRect;
using desktop::WindowBoundsReading;

namespace {

constexpr char kDefaultTitle[] = "bramo";

}  // namespace

DesktopWindow::DesktopWindow(Services services) : s_(std::move(services)) { s_.window->addListener(this); }

DesktopWindow::~DesktopWindow() {
  s_.window->removeListener(this);
  // The handler captures this object, so it is cleared before the members go away.
  if (powerChannel_) powerChannel_->setMethodCallHandler({});
}

std::string DesktopWindow::windowTitle() const {
  std::string name = s_.brandName ? s_.brandName() : std::string();
  return name.empty() ? kDefaultTitle : name;
}

QCoro::Task<void> DesktopWindow::prepareWindowManager() {
  co_await s_.window->ensureInitialized();
  s_.window->setTitleBarHidden(/*windowButtonVisible=*/true);
}

QCoro::Task<void> DesktopWindow::ensureWindowManagerReady() {
  // The task is stored, so preparation starts once and a later or concurrent caller awaits the
  // same run.
  if (!windowManagerReady_) windowManagerReady_.emplace(prepareWindowManager());
  co_await *windowManagerReady_;
}

QCoro::Task<void> DesktopWindow::initDesktopWindow() {
  s_.timeline->mark("desktop_window.init.start");
  // co_await is not allowed inside a catch block, so the exception is kept here and the report is
  // awaited after the handler has ended. The smaller try blocks below follow the same pattern.
  std::exception_ptr failure;
  try {
    co_await ensureWindowManagerReady();
    if (s_.messenger && !powerChannel_) {
      powerChannel_.emplace(*s_.messenger, kDesktopPowerChannel);
      powerChannel_->setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        handleDesktopPowerCall(call);
        result->success();
      });
    }
    WindowOptions options;
    options.title = windowTitle();
    const auto saved = desktop::readSavedWindowBounds(*s_.settings);
    std::vector<desktop::WorkArea> workAreas;
    std::exception_ptr lookupFailure;
    try {
      workAreas = co_await s_.geometry->getPhysicalDisplayWorkAreas();
    } catch (...) {
      // A failed lookup is only logged: start-up goes on with an empty list of work areas.
      lookupFailure = std::current_exception();
    }
    if (lookupFailure) appLog("[Main] physical display lookup failed: " + errorText(lookupFailure));
    // Saved bounds are position and size, while the rectangle takes edges: x 100, y 50, w 800, h
    // 600 becomes left 100, top 50, right 900, bottom 650. Centring is asked for only when this
    // leaves no target.
    if (saved) restoreTarget_ = desktop::fitToWorkAreas({saved->x, saved->y, saved->x + saved->w, saved->y + saved->h}, workAreas);
    options.center = !restoreTarget_;

    std::function<QCoro::Task<void>()> ready = [this]() { return onReadyToShow(); };
    QCoro::Task<void> readyToShow = s_.window->waitUntilReadyToShow(options, ready);
    bool timedOut = false;
    try {
      co_await withTimeout(std::move(readyToShow), kReadyToShowBudget, *s_.clock);
    } catch (const TimeoutException&) {
      timedOut = true;
    }
    if (timedOut) {
      appLog("[Main] waitUntilReadyToShow timed out after 5s; showing the window anyway");
      std::exception_ptr showFailure;
      try {
        // Bounds come before showing, because the restore leaves a visible window alone.
        // onReadyToShow() takes the same steps, and the Once guards keep restore and set-up to a
        // single run if both paths get here.
        co_await restoreSavedBoundsOnce();
        showAndFocusMainWindow(*s_.window);
        runPostShowSetupOnce();
      } catch (...) {
        showFailure = std::current_exception();
      }
      if (showFailure) appLog("[Main] Fallback show() error: " + errorText(showFailure));
    }
    s_.timeline->mark("desktop_window.init.ready");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  appLog("[Main] Desktop window init error: " + errorText(failure));
  if (s_.submitStartupIssue) {
    QCoro::Task<void> report =
        s_.submitStartupIssue("startup_desktop_window_failure", "Desktop window initialization failed", failure);
    co_await std::move(report);
  }
}

QCoro::Task<void> DesktopWindow::onReadyToShow() {
  co_await restoreSavedBoundsOnce();
  showAndFocusMainWindow(*s_.window);
  runPostShowSetupOnce();
  setWindowIcon();
}

void DesktopWindow::setWindowIcon() {
  const fs::path assetsRoot = s_.executableDir / "data" / "plomtar_assets";
  const fs::path relative = fs::path("assets") / "icons" / "app_icon.ico";
  fs::path candidate = assetsRoot / relative;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path counts as missing. If neither candidate exists, the icon is left as it is.
  if (!fs::exists(candidate, ec)) candidate = relative;
  // The relative fallback is the working directory's; the file tested is the file given, since
  // joining it onto the assets root would name the bundled file just found missing.
  const fs::path probe = candidate.is_absolute() ? candidate : s_.workingDir / candidate;
  if (!fs::exists(probe, ec)) return;
  try {
    s_.window->setIcon(probe.string());
  } catch (const std::exception& e) {
    appLog("[Main] Error setting icon: " + errorText(e));
  }
}

QCoro::Task<void> DesktopWindow::restoreSavedBoundsOnce() {
  if (restoreDone_) co_return;
  // A second caller that arrives while the first restore is still waiting joins it instead of
  // moving the window again.
  if (!restoreFuture_) restoreFuture_.emplace(restoreSavedBounds());
  co_await *restoreFuture_;
}

QCoro::Task<void> DesktopWindow::restoreSavedBounds() {
  if (!restoreTarget_) {
    restoreDone_ = true;
    co_return;
  }
  std::optional<WindowBoundsReading> reading;
  try {
    reading = co_await s_.geometry->getPhysicalWindowBounds();
  } catch (...) {
    reading.reset();
  }
  // A window already on screen or minimized is not moved, and the restore counts as done. If the
  // reading failed or is absent, the restore is still tried.
  if (reading && (reading->visible || reading->minimized)) {
    restoreDone_ = true;
    co_return;
  }
  std::exception_ptr failure;
  try {
    const bool applied = co_await s_.geometry->setPhysicalWindowBounds(*restoreTarget_);
    restoreDone_ = true;
    if (!applied) appLog("[Main] physical restore skipped because the window is visible");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  restoreDone_ = true;
  appLog("[Main] restore physical window bounds failed: " + errorText(failure));
  try {
    // Centring is the fallback only when a new reading confirms that the window is still hidden
    // and not minimized.
    const auto again = co_await s_.geometry->getPhysicalWindowBounds();
    if (again && !again->visible && !again->minimized) s_.window->center();
  } catch (...) {
    // The window simply stays where the runner created it.
  }
}

void DesktopWindow::runPostShowSetupOnce() {
  if (postShowDone_) return;
  // Set before the work is spawned, so a second call during the set-up starts nothing.
  postShowDone_ = true;
  spawnDetached(postShowSetup(), "desktop post-show set-up");
}

// Each step has its own try block, so a notification failure does not keep the tray from starting.
// The tray waits until the notification step has finished.
QCoro::Task<void> DesktopWindow::postShowSetup() {
  std::exception_ptr notificationFailure;
  try {
    if (s_.setupNotifications) {
      QCoro::Task<void> setup = s_.setupNotifications(windowTitle());
      co_await std::move(setup);
    }
  } catch (...) {
    notificationFailure = std::current_exception();
  }
  if (notificationFailure)
    appLog("[Main] local notification setup failed (non-fatal): " + errorText(notificationFailure));
  std::exception_ptr trayFailure;
  try {
    if (s_.startupTray) co_await s_.startupTray();
  } catch (...) {
    trayFailure = std::current_exception();
  }
  if (trayFailure) appLog("[Main] startup tray init failed (non-fatal): " + errorText(trayFailure));
}

// Until this is called, moves and resizes schedule nothing, so they do not overwrite the saved
// bounds.
void DesktopWindow::startSavingBounds() { saving_ = true; }

// Cancelling covers a save still waiting for its timer; one already reading the bounds finds the
// flag cleared when it resumes.
void DesktopWindow::stopSavingBounds() {
  saving_ = false;
  boundsSaveTimer_.cancel();
}

void DesktopWindow::scheduleBoundsSave() {
  // Each event takes a new number, so only the last of a burst is saved. If a move takes 5 and a
  // resize within the delay takes 6, a callback carrying 5 finds 6 as the current number and
  // stops.
  const std::uint64_t generation = ++boundsSaveGeneration_;
  boundsSaveTimer_ = s_.clock->singleShot(kBoundsSaveDelay, [this, generation] {
    spawnDetached(saveBoundsAfterDelay(generation), "window bounds save");
  });
}

QCoro::Task<void> DesktopWindow::saveBoundsAfterDelay(std::uint64_t generation) {
  if (!saving_ || generation != boundsSaveGeneration_) co_return;
  // The window object may be destroyed while the reading is awaited. This weak pointer is a local
  // of the coroutine, so it can be tested afterwards without touching this object.
  const std::weak_ptr<int> alive = alive_;
  std::optional<WindowBoundsReading> reading;
  try {
    reading = co_await s_.geometry->getPhysicalWindowBounds();
  } catch (...) {
    co_return;  // saving never reports
  }
  // The expiry test must come first: the other two read members, which is valid only while the
  // object exists.
  if (alive.expired() || !saving_ || generation != boundsSaveGeneration_) co_return;
  // Hidden or minimized windows are not recorded, so the last bounds saved from a visible window
  // stay in the settings.
  if (!reading || !reading->visible || reading->minimized) co_return;
  try {
    desktop::saveWindowBounds(*s_.settings, reading->rect.left, reading->rect.top, reading->rect.width(),
                              reading->rect.height());
  } catch (...) {
    // An unusable reading (below 100 pixels) or a refused write is simply not saved.
  }
}

void DesktopWindow::onWindowMove() {
  if (saving_) scheduleBoundsSave();
}

void DesktopWindow::onWindowResize() {
  if (saving_) scheduleBoundsSave();
}

// The event handler returns at once; the close runs on its own because it may have to wait for the
// tunnel.
void DesktopWindow::onWindowClose() { spawnDetached(onMainWindowClose(), "main window close"); }

void DesktopWindow::hideMainWindow() {
  // With no callback set, the tray counts as available. Without a tray the window is minimized,
  // not hidden, so that it can still be brought back.
  if (!s_.trayAvailable || s_.trayAvailable()) {
    s_.window->hide();
  } else {
    s_.window->minimize();
  }
}

QCoro::Task<void> DesktopWindow::onMainWindowClose() {
  // When closing is prevented, the request only puts the window away, and the tunnel stays
  // connected.
  if (s_.window->isPreventClose()) {
    hideMainWindow();
    co_return;
  }
  const std::weak_ptr<int> alive = alive_;
  try {
    // The disconnect is awaited before the window is destroyed, so the teardown gets to finish or
    // fail first. Without a tunnel the window is destroyed straight away.
    if (s_.tunnel) co_await s_.tunnel->disconnect();
  } catch (...) {
    // The close goes on; a failed teardown is the connection's to report.
  }
  if (!alive.expired()) s_.window->destroy();
}

// Sleep is only logged, while waking triggers the probe and then the network change notice, each
// if set. Other method names do nothing here, and the channel handler still answers them with
// success.
void DesktopWindow::handleDesktopPowerCall(const MethodCall& call) {
  if (call.method == "systemWillSleep") {
    appLog("[Main] system will sleep");
  } else if (call.method == "systemDidWake") {
    appLog("[Main] system did wake \xE2\x80\x94 expediting liveness probe");
    if (s_.expediteLivenessProbe) s_.expediteLivenessProbe();
    if (s_.entryPoolNetworkChanged) s_.entryPoolNetworkChanged();
  }
}

}  // namespace kq
