#pragma once
// The one desktop window after the first frame: the hidden system title bar, the window options
// (1000 x 720, at least 800 x 600, the brand title), the saved bounds fitted into today's monitors
// through the geometry channel while the window is hidden, showing it within 5 s, the post-show
// set-up (notifications, the start-up tray), the 300 ms debounced save of every move or resize,
// the close request, and the runner's sleep and wake calls. UI thread only.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/shell/desktop/window_bounds.h"
#include "client/foundation/platform/window_manager.h"
#include "runner/embedding/method_channel.h"

namespace kq {

class SettingsService;
class StartupTimeline;
class TunnelTeardown;
class WindowGeometryClient;

// A start-up issue report: kind, message and the error.
using StartupIssueReport =
    std::function<QCoro::Task<void>(std::string kind, std::string message, std::exception_ptr error)>;

class DesktopWindow : public WindowListener {
 public:
  static constexpr std::chrono::milliseconds kReadyToShowBudget{5000};
  static constexpr std::chrono::milliseconds kBoundsSaveDelay{300};

  struct Services {
    WindowManager* window = nullptr;
    WindowGeometryClient* geometry = nullptr;
    SettingsService* settings = nullptr;
    StartupTimeline* timeline = nullptr;
    TunnelTeardown* tunnel = nullptr;
    Clock* clock = &Clock::system();
    // The airport's branding name, empty without a loaded configuration ("bramo" then).
    std::function<std::string()> brandName;
    StartupIssueReport submitStartupIssue;
    // Post-show set-up: local notifications with the application name, then the start-up tray.
    std::function<QCoro::Task<void>(std::string appName)> setupNotifications;
    std::function<QCoro::Task<void>()> startupTray;
    // False where the desktop has no tray: closing then minimises, so the window stays reachable.
    std::function<bool()> trayAvailable;
    // The runner's "com.kindelvar.app/desktop_power" calls arrive here when set.
    BinaryMessenger* messenger = nullptr;
    // After a system wake: hurry the connection's next liveness probe, and tell the entry pool
    // the network changed. Absent while those services do not exist.
    std::function<void()> expediteLivenessProbe;
    std::function<void()> entryPoolNetworkChanged;
    std::filesystem::path executableDir;
    std::filesystem::path workingDir;
  };

  explicit DesktopWindow(Services services);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Once per process, after the first frame; reports its own failure as a start-up issue.
  QCoro::Task<void> initDesktopWindow();
  // The window-management set-up, run once; every caller gets the same outcome.
  QCoro::Task<void> ensureWindowManagerReady();
  QCoro::Task<void> restoreSavedBoundsOnce();
  void runPostShowSetupOnce();

  // Saving lasts from start until stop (the root shell's mounted span).
  void startSavingBounds();
  void stopSavingBounds();
  void scheduleBoundsSave();

  // A held-back close request: hides to the tray (minimises without one) while closing is
  // prevented, otherwise disconnects and lets the window close.
  QCoro::Task<void> onMainWindowClose();
  void hideMainWindow();
  void handleDesktopPowerCall(const MethodCall& call);

  std::string windowTitle() const;
  const std::optional<desktop::PhysicalRect>& restoreTarget() const { return restoreTarget_; }
  bool restoreDone() const { return restoreDone_; }

  void onWindowMove() override;
  void onWindowResize() override;
  void onWindowClose() override;

 private:
  QCoro::Task<void> prepareWindowManager();
  QCoro::Task<void> onReadyToShow();
  QCoro::Task<void> restoreSavedBounds();
  QCoro::Task<void> postShowSetup();
  QCoro::Task<void> saveBoundsAfterDelay(std::uint64_t generation);
  void setWindowIcon();

  Services s_;
  std::optional<SharedTask<void>> windowManagerReady_;
  std::optional<desktop::PhysicalRect> restoreTarget_;
  bool restoreDone_ = false;
  std::optional<SharedTask<void>> restoreFuture_;
  bool postShowDone_ = false;
  bool saving_ = false;
  std::uint64_t boundsSaveGeneration_ = 0;
  TimerHandle boundsSaveTimer_;
  std::optional<MethodChannel> powerChannel_;
  // Coroutines that outlive a wait check this before touching the object again.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kq
