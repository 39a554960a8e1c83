/*
 * Quits from the tray only once the tunnel teardown is confirmed. run() disconnects, and if that
 * is not confirmed it shows the window and waits for the retained cleanup within a budget; it then
 * either exits or reports that the quit was deferred. runTrayQuitOnce lets callers share one
 * running attempt, remembered in running_ until it finishes. The start-up variant at the end is
 * simpler and exits whatever the disconnect gives.
 */
#include "client/shell/desktop/tray_quit.h"

#include <string>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/shell/desktop/tunnel_teardown.h"
#include "client/foundation/platform/window_manager.h"

namespace kq {

TrayQuit::TrayQuit(Operations operations) : ops_(std::move(operations)) {}

TrayQuit::Operations TrayQuit::operationsFor(TunnelTeardown& tunnel, WindowManager& window,
                                             std::function<void()> exitApp) {
  Operations ops;
  ops.disconnectTunnel = [&tunnel]() { return tunnel.disconnect(); };
  ops.joinRetainedCleanup = [&tunnel](std::chrono::milliseconds limit) -> QCoro::Task<bool> {
    // Nothing pending counts as confirmed, so a disconnect that returned false can still lead to
    // an exit without a wait.
    if (!tunnel.nativeCleanupPending()) co_return true;
    co_return co_await tunnel.waitForStop(limit);
  };
  ops.showWindow = [&window]() -> QCoro::Task<void> {
    showAndFocusMainWindow(window);
    co_return;
  };
  ops.clearPreventClose = [&window]() -> QCoro::Task<void> {
    window.setPreventClose(false);
    co_return;
  };
  ops.exitProcess = [exitApp = std::move(exitApp)]() -> QCoro::Task<void> {
    exitApp();
    co_return;
  };
  return ops;
}

QCoro::Task<TrayQuitOutcome> TrayQuit::run() {
  bool confirmed = false;
  try {
    confirmed = co_await ops_.disconnectTunnel();
  } catch (...) {
    // A throw leaves confirmed false, so it takes the same path as a disconnect that timed out.
    appLog("[TrayQuit] disconnect threw: " + errorText(std::current_exception()));
  }
  if (!confirmed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ops_.joinBudget).count();
    appLog("[TrayQuit] teardown not confirmed within the disconnect budget; showing the window and joining the "
           "retained cleanup for " +
           std::to_string(seconds) + "s rather than exiting mid-teardown");
    try {
      co_await ops_.showWindow();
    } catch (...) {
      // Failing to show the window must not skip the join, which decides whether the quit may go
      // on.
      appLog("[TrayQuit] could not show the window: " + errorText(std::current_exception()));
    }
    try {
      confirmed = co_await ops_.joinRetainedCleanup(ops_.joinBudget);
    } catch (...) {
      appLog("[TrayQuit] joining the retained cleanup threw: " + errorText(std::current_exception()));
      confirmed = false;
    }
  }
  if (confirmed) {
    try {
      // Close prevention is lifted before the exit, so that it cannot hold the window back; a
      // failure here is logged and the exit still follows.
      co_await ops_.clearPreventClose();
    } catch (...) {
      appLog("[TrayQuit] clearing preventClose failed: " + errorText(std::current_exception()));
    }
    co_await ops_.exitProcess();
    co_return TrayQuitOutcome::exited;
  }
  appLog("[TrayQuit] refusing to exit: the tunnel teardown is still unconfirmed and exit(0) would abandon it "
         "half-finished. The window is showing the disconnecting/retry state; quit again once it clears.");
  // Deferred is a finished run: it is forgotten like any other, so the next quit starts a new
  // disconnect.
  co_return TrayQuitOutcome::deferredTeardownUnfinished;
}

QCoro::Task<TrayQuitOutcome> TrayQuit::runAndForget(std::uint64_t id) {
  const TrayQuitOutcome outcome = co_await run();
  // Only the quit that is still remembered is forgotten; a newer one stays.
  if (runId_ == id) running_.reset();
  co_return outcome;
}

SharedTask<TrayQuitOutcome> TrayQuit::runTrayQuitOnce() {
  if (running_) {
    appLog("[TrayQuit] quit already waiting on the running teardown; joining it instead of starting a second one");
    return *running_;
  }
  // The id ties a run to its place in running_: run 1 clears the slot only while runId_ is still
  // 1.
  const std::uint64_t id = ++runId_;
  SharedTask<TrayQuitOutcome> quit(runAndForget(id));
  // A quit that finished at once has already run its clean-up; only a running one is kept.
  if (!quit.isDone()) running_ = quit;
  return quit;
}

// Used with the start-up tray. The disconnect's result is ignored and a throw only logged, so
// unlike TrayQuit this never defers the exit.
QCoro::Task<void> startupTrayQuit(TunnelTeardown& tunnel, WindowManager& window, std::function<void()> exitApp) {
  try {
    co_await tunnel.disconnect();
  } catch (...) {
    appLog("[Main] startup tray quit disconnect failed: " + errorText(std::current_exception()));
  }
  try {
    window.setPreventClose(false);
  } catch (...) {
  }
  exitApp();
}

}  // namespace kq
