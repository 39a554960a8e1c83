#pragma once
// The quit sequence: tear the tunnel down first and end the process only once that teardown is
// confirmed, joining a retained cleanup for up to 30 s with the window shown; otherwise refuse to
// exit, so the system proxy or routes are never left half removed. Clicks during a running quit
// join it. Log tag "[TrayQuit]". UI thread only.
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/shell_enums.h"

namespace kq {

class TunnelTeardown;
class WindowManager;

class TrayQuit {
 public:
  struct Operations {
    std::function<QCoro::Task<bool>()> disconnectTunnel;
    std::function<QCoro::Task<bool>(std::chrono::milliseconds limit)> joinRetainedCleanup;
    std::function<QCoro::Task<void>()> showWindow;
    std::function<QCoro::Task<void>()> clearPreventClose;
    std::function<QCoro::Task<void>()> exitProcess;
    std::chrono::milliseconds joinBudget{30000};
  };

  explicit TrayQuit(Operations operations);

  // The quit operations over the tunnel and the window; `exitApp` ends the process.
  static Operations operationsFor(TunnelTeardown& tunnel, WindowManager& window, std::function<void()> exitApp);

  QCoro::Task<TrayQuitOutcome> run();
  // Starts a quit, or joins the one that is running.
  SharedTask<TrayQuitOutcome> runTrayQuitOnce();
  bool running() const { return running_.has_value(); }

 private:
  QCoro::Task<TrayQuitOutcome> runAndForget(std::uint64_t id);

  Operations ops_;
  std::optional<SharedTask<TrayQuitOutcome>> running_;
  std::uint64_t runId_ = 0;
};

// The early quit of the start-up tray, before the root shell exists: disconnect without waiting
// for a confirmed teardown, clear the prevent-close flag, exit.
QCoro::Task<void> startupTrayQuit(TunnelTeardown& tunnel, WindowManager& window, std::function<void()> exitApp);

}  // namespace kq
