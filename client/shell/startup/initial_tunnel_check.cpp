/*
 * Runs the start-up tunnel check as two coroutines over a host of callbacks, most of which may be
 * unset. recoverAndCheckTunnel turns failures of the recovery or the status check into a false
 * result, and initialTunnelCheck uses that result to decide on scoping the entry pool before it
 * finishes the shell's start.
 */
#include "client/shell/startup/initial_tunnel_check.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_pool.h"

namespace kq {

namespace {

// An unset predicate counts as false, so a host without shown is treated as gone.
bool ask(const std::function<bool()>& test) { return test && test(); }

}  // namespace

QCoro::Task<bool> recoverAndCheckTunnel(const InitialTunnelCheckHost& host) {
  std::exception_ptr recovery;
  try {
    if (host.recoverDesktopNetwork) co_await host.recoverDesktopNetwork();
  } catch (...) {
    recovery = std::current_exception();
  }
  if (recovery) {
    const std::string text = errorText(recovery);
    appLog("[RootShell] Desktop network recovery failed: " + text);
    if (ask(host.shown) && ask(host.cleanupPending)) {
      if (host.presentCleanupPending) host.presentCleanupPending(true);
      std::optional<std::string> teardown = host.lastTeardownError ? host.lastTeardownError() : std::nullopt;
      // An empty teardown error counts as none, and the recovery error's own text is used instead.
      const std::string cause = teardown && !teardown->empty() ? *teardown : text;
      if (host.setStatusText) host.setStatusText(host.failureMessage ? host.failureMessage(cause) : cause);
    }
    co_return false;
  }
  std::exception_ptr check;
  try {
    if (host.initialStatusCheck) {
      co_await host.initialStatusCheck();
    } else if (host.showDisconnected) {
      host.showDisconnected();
    }
  } catch (...) {
    check = std::current_exception();
  }
  if (check) {
    appLog("[RootShell] Initial tunnel status check failed: " + errorText(check));
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> initialTunnelCheck(InitialTunnelCheckHost host) {
  const bool clean = co_await recoverAndCheckTunnel(host);
  // Comes before the shown test so that the pool is scoped even when the shell has gone. A clean
  // result with a cleanup still pending scopes it too.
  if ((!clean || ask(host.cleanupPending)) && host.entryPool) host.entryPool->setScope(true);
  if (!ask(host.shown)) co_return;
  if (host.markCheckDone) host.markCheckDone();
  if (host.startForegroundOnce) host.startForegroundOnce();
}

}  // namespace kq
