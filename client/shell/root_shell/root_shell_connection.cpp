// The root shell's side of the connection: the start-up check, the presenter the connection model
// draws through, connectivity changes, the settings that restart a connection and the pending TUN
// reconnect of an elevated restart.
#include <nlohmann/json.hpp>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/shell/root_shell/pending_tun_reconnect.h"
#include "client/shell/root_shell/root_shell.h"
#include "client/connection/tunnel.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

// Reports the start-up check as done only when runStartup() finishes without throwing and the
// shell is still shown; an exception goes to the caller and leaves initialCheckDone_ false.
QCoro::Task<void> RootShell::initialTunnelCheck() {
  // A copy of the shared flag, since the shell may be gone when the await resumes. Reading the
  // local copy is then still valid, while reading any member would not be.
  Life life = life_;
  QCoro::Task<void> startup = connection_->runStartup();
  co_await std::move(startup);
  if (!*life) co_return;
  // Set before the callback, so a listener that asks initialTunnelCheckDone() already sees true.
  initialCheckDone_ = true;
  if (onInitialTunnelCheckDone) onInitialTunnelCheckDone();
}

// ---------------------------------------------------------------- the connection's presenter

void RootShell::showToast(ConnectionToast kind, const std::string& text) {
  const auto& show = kind == ConnectionToast::error ? parts_.showError
                     : kind == ConnectionToast::warning ? parts_.showWarning
                                                        : parts_.showInfo;
  if (show) show(text);
}

bool RootShell::windowVisible() const { return !parts_.windowVisible || parts_.windowVisible(); }

void RootShell::showDesktopNotification(const std::string& id, const std::string& title, const std::string& body) {
  // Toasts without a hook are dropped silently; a missing notification hook throws instead, so the
  // caller learns that nothing was shown.
  if (!parts_.showDesktopNotification) throw UnimplementedError("Desktop notifications are not available");
  parts_.showDesktopNotification(id, title, body);
}

QCoro::Task<void> RootShell::presentPortConflict(PortConflictPrompt prompt) {
  // Without the dialog the connect failure's own text names the port.
  if (!parts_.handlePortConflict) co_return;
  QCoro::Task<void> handling = parts_.handlePortConflict(std::move(prompt));
  co_await std::move(handling);
}

QCoro::Task<bool> RootShell::confirmTunAdministrator(TunAdministratorPrompt prompt) {
  // Without the dialog the error state's own text says what TUN needs.
  if (!parts_.confirmTunAdministrator) co_return false;
  QCoro::Task<bool> confirming = parts_.confirmTunAdministrator(std::move(prompt));
  co_return co_await std::move(confirming);
}

void RootShell::tunnelStateChanged(bool active) {
  if (parts_.trayTunnelState) parts_.trayTunnelState(active);
}

// The presenter call is synchronous, so the reload runs detached and the connection does not wait
// for it.
void RootShell::refreshAccountData() { spawnDetached(reloadUserData(), "root shell user data after disconnect"); }

// ---------------------------------------------------------------- node choice's host

void RootShell::notify(NodeNotice kind, const std::string& text) {
  const auto& show = kind == NodeNotice::error     ? parts_.showError
                     : kind == NodeNotice::warning ? parts_.showWarning
                     : kind == NodeNotice::success ? parts_.showSuccess
                                                   : parts_.showInfo;
  if (show) show(text);
}

// The node comes from the tunnel itself, not from selectedNode(), so it can differ from the one
// picked in the list.
std::optional<ServerNode> RootShell::sessionNode() const { return connection_->tunnel().currentNode(); }

// Not a coroutine: it hands back the connection's own task, so failures reach whoever awaits it.
QCoro::Task<void> RootShell::connectNode(ServerNode node, bool explicitConnect) {
  return connection_->connectNode(std::move(node), explicitConnect);
}

QCoro::Task<void> RootShell::toggleFromTray() {
  Life life = life_;
  std::exception_ptr error;
  try {
    QCoro::Task<void> toggling = connection_->toggleConnection();
    co_await std::move(toggling);
  } catch (...) {
    error = std::current_exception();
  }
  // The flag is tested before parts_ is touched, because the toggle may outlast the shell; a
  // failure after release is dropped.
  if (error && *life && parts_.showWarning) parts_.showWarning(errorText(error));
}

void RootShell::observeConnectivity() {
  if (!parts_.watchConnectivity) return;
  // Both callbacks capture `this`, so the subscription is kept as a member and ends with the
  // shell.
  connectivitySubscription_ = parts_.watchConnectivity(
      [this](std::vector<ConnectivityResult> results) {
        // Drops a report equal to the last one. The first always passes, as nothing is recorded
        // yet: A, A, B reaches the entry pool twice. The vectors are compared in order, so A+B
        // followed by B+A counts as a change.
        if (lastConnectivity_ && *lastConnectivity_ == results) return;
        onConnectivityChanged(results);
      },
      [this](const std::string& error) {
        if (parts_.appLog) parts_.appLog("[MobileReconnect] connectivity stream error: " + error);
      });
}

// Has no duplicate filter of its own: a direct call tells the entry pool about a network change
// even when the results are the same.
void RootShell::onConnectivityChanged(const std::vector<ConnectivityResult>& results) {
  if (!*life_) return;
  lastConnectivity_ = results;
  if (parts_.entryPool) parts_.entryPool->onNetworkChange();
}

bool RootShell::scopeCurrent(const Life& life, const ShellWatchScope& scope) const {
  // The order matters: once the life flag is false, the short circuit keeps the members from being
  // read.
  return *life && parts_.loginGeneration() == scope.loginGeneration && airportId_ == scope.airportId;
}

QCoro::Task<bool> RootShell::restorePendingTunReconnect(ShellWatchScope scope) {
  if (pendingTunReconnectHandled_) co_return false;
  Life life = life_;
  const auto log = [this](const std::string& line) {
    if (parts_.appLog) parts_.appLog(line);
  };
  // A scope that is already stale skips these checks but still reaches the take below, where
  // stillWanted answers false.
  if (scopeCurrent(life, scope)) {
    // A connection under way wins over the stored request. The one attempt counts as used, though
    // the request itself is not taken.
    if (busy() || status() == ShellStatus::connected) {
      pendingTunReconnectHandled_ = true;
      log("[RootShell] Skipping pending TUN reconnect because shell is already connecting/connected");
      co_return false;
    }
    bool active = false;
    try {
      // Asked separately because the tunnel can be up while the shell's status does not yet say
      // connected.
      active = connection_->tunnel().isTunnelActive();
    } catch (...) {
      // Not known to be active: the request is honoured.
    }
    if (active) {
      pendingTunReconnectHandled_ = true;
      log("[RootShell] Skipping pending TUN reconnect because tunnel service is already connected");
      co_return false;
    }
  }
  std::optional<nlohmann::ordered_json> stored;
  std::exception_ptr takeError;
  // The closure and the task are built before the await: a temporary closure inside an awaited
  // expression that throws is destroyed twice by this compiler.
  std::function<bool()> stillWanted = [this, life, scope] { return scopeCurrent(life, scope); };
  try {
    QCoro::Task<std::optional<nlohmann::ordered_json>> taking = parts_.takePendingTunReconnect(stillWanted);
    stored = co_await std::move(taking);
  } catch (...) {
    takeError = std::current_exception();
  }
  if (!*life) co_return false;
  // A take abandoned because the scope moved on leaves the request stored and the restore open.
  if (!stored && !takeError && !scopeCurrent(life, scope)) co_return false;
  // From here on the single attempt is spent, whatever follows. A take that throws or finds
  // nothing also sets this, so the next call returns false at the top.
  pendingTunReconnectHandled_ = true;
  if (takeError) {
    log("[RootShell] Pending TUN reconnect request unavailable: " + errorText(takeError));
    co_return false;
  }
  if (!stored) {
    log("[RootShell] No pending TUN reconnect request to restore");
    co_return false;
  }
  log("[RootShell] Restoring pending TUN reconnect request: " + stored->dump());
  const PendingTunReconnectRequest request = readPendingTunReconnect(*stored);
  // Done ahead of the route mode, which depends on the tunnel mode in force. A failed store is
  // only logged, and the reconnect goes on.
  if (request.tunnelMode && *request.tunnelMode != parts_.tunnelMode()) {
    std::exception_ptr storeError;
    try {
      if (parts_.storeTunnelMode) {
        QCoro::Task<void> store = parts_.storeTunnelMode(*request.tunnelMode);
        co_await std::move(store);
      }
    } catch (...) {
      storeError = std::current_exception();
    }
    if (!*life) co_return false;
    changed();
    if (storeError) {
      log("[RootShell] Tunnel mode of the pending TUN reconnect not stored: " + errorText(storeError));
    } else {
      log("[RootShell] Restored tunnelMode=" + std::string(enumWire(*request.tunnelMode)) + " before reconnect");
    }
  }
  if (request.routeMode) {
    routeModeController().setRouteMode(*request.routeMode);
  } else {
    routeModeController().syncFromSettings();
  }
  // Holding the shared list keeps `match`, a pointer into it, valid even if a load replaces the
  // shell's nodes.
  const auto list = nodes();
  // Nodes must be loaded before this method is called: with none it gives up here, and the handled
  // flag rules out a second try.
  if (!list || list->empty()) co_return false;
  const ServerNode* match = findPendingTunNode(*list, request);
  if (!match) {
    log("[RootShell] Pending TUN reconnect node not found in current node list");
    co_return false;
  }
  // Storing the tunnel mode may have suspended, so the sign-in or airport can have changed since
  // the take; the node must not be connected for another scope.
  if (!scopeCurrent(life, scope)) co_return false;
  ServerNode node = *match;
  select(node);
  changed();
  log("[RootShell] Reconnecting pending TUN node: " + node.name());
  std::exception_ptr connectError;
  try {
    QCoro::Task<void> connect = connection_->connectNode(node, false);
    co_await std::move(connect);
  } catch (...) {
    connectError = std::current_exception();
  }
  if (connectError) log("[RootShell] Pending TUN reconnect failed: " + errorText(connectError));
  // True means a reconnect was attempted, even if it failed.
  co_return true;
}

// If the store throws, the exception reaches the caller and neither the route mode nor the
// connection is touched. A connection still being set up is not restarted, only one whose status
// is connected.
QCoro::Task<void> RootShell::changeTunnelMode(TunnelMode mode) {
  if (mode == parts_.tunnelMode()) co_return;
  Life life = life_;
  if (parts_.storeTunnelMode) {
    QCoro::Task<void> store = parts_.storeTunnelMode(mode);
    co_await std::move(store);
  }
  if (!*life) co_return;
  // The stored route mode again: rule gives way to global where the new tunnel mode blocks it,
  // and comes back where it no longer does.
  routeModeController().syncFromSettings();
  changed();
  const std::optional<ServerNode>& selected = connection_->selectedNode();
  if (!selected || status() != ShellStatus::connected) co_return;
  // `selected` refers to the connection's live selection, which may change during the reconnect,
  // so the node is copied first.
  ServerNode node = *selected;
  QCoro::Task<void> connect = connection_->connectNode(node, true);
  co_await std::move(connect);
}

QCoro::Task<void> RootShell::applyLocalProxyPorts() {
  if (busy() || !selectedNode() || status() != ShellStatus::connected) co_return;
  Life life = life_;
  // Copied before the disconnect, so the same node is reconnected whatever happens to the
  // selection meanwhile.
  ServerNode node = *selectedNode();
  ConnectionMixin* connection = connection_.get();
  if (parts_.showInfo)
    parts_.showInfo(text("Restarting connection to apply proxy ports...", "正在重启连接以应用本地代理端口..."));
  std::exception_ptr error;
  try {
    // The session ends and goes to the history like any disconnect.
    QCoro::Task<bool> disconnecting = connection->disconnectAndFinish();
    (void)co_await std::move(disconnecting);
    // The flag is tested after each wait. If the shell leaves 50 ms into the 200 ms pause, the
    // second test skips the connect and the tunnel stays down.
    if (*life) co_await clock_.sleep(kPortRestartPause);
    if (*life) {
      QCoro::Task<void> connect = connection->connectNode(node, false);
      co_await std::move(connect);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // One message covers a failed disconnect and a failed reconnect, since both run inside the same
  // try.
  if (error && *life && parts_.showError)
    parts_.showError(text("Failed to apply proxy ports: ", "应用本地代理端口失败: ") + errorText(error));
}

}  // namespace kq
