/*
 * Turns a "quit" call from the runner, carrying the signal's name as a string, into the shared
 * tray quit. The handler answers at once and a detached coroutine waits for the outcome, calling
 * exitApp_ only if that quit declined to exit.
 */
#include "client/shell/desktop/signal_quit.h"

#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/shell/desktop/tray_quit.h"
#include "runner/embedding/app_entry.h"

namespace kq {

SignalQuit::SignalQuit(BinaryMessenger& messenger, TrayQuit& quit, std::function<void()> exitApp)
    : channel_(messenger, kProcessSignalChannel), quit_(quit), exitApp_(std::move(exitApp)) {
  channel_.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    const auto* signal = call.arguments.getIf<std::string>();
    if (call.method != "quit" || !signal) {
      result->notImplemented();
      return;
    }
    // Answered before the quit starts, so the runner's reply does not wait for the teardown.
    result->success();
    spawnDetached(quitOn(*signal), "signal quit");
  });
}

SignalQuit::~SignalQuit() { channel_.setMethodCallHandler({}); }

QCoro::Task<void> SignalQuit::quitOn(std::string signal) {
  appLog("[TrayQuit] " + signal + " received; quitting once the tunnel teardown is done");
  SharedTask<TrayQuitOutcome> quit = quit_.runTrayQuitOnce();
  const TrayQuitOutcome outcome = co_await quit.get();
  // Here the quit has already run its own exit step; going on would exit a second time.
  if (outcome == TrayQuitOutcome::exited) co_return;
  appLog("[TrayQuit] exiting on " + signal +
         " with the tunnel teardown unconfirmed; the stored proxy record stays for the next start");
  exitApp_();
}

}  // namespace kq
