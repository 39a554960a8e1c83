// The root shell's side of the connection: its first look at the tunnel, the cleanup-pending and
// failure presentations, the end of a disconnect, connectivity changes and the pending TUN
// reconnect of an elevated restart.
#include <nlohmann/json.hpp>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/shell/root_shell/pending_tun_reconnect.h"
#include "client/shell/root_shell/root_shell.h"
#include "client/shell/startup/initial_tunnel_check.h"

namespace kq {

void RootShell::presentCleanupPending(bool pending) {
  if (!*life_) return;
  if (pending) {
    cleanupShown_ = true;
    busy_ = true;
    status_ = ShellStatus::disconnecting;
    changed();
    return;
  }
  if (!cleanupShown_) return;
  cleanupShown_ = false;
  busy_ = false;
  if (status_ == ShellStatus::disconnecting) {
    showDisconnected();
  } else {
    changed();
  }
}

QCoro::Task<void> RootShell::initialTunnelCheck() {
  Life life = life_;
  InitialTunnelCheckHost host;
  host.recoverDesktopNetwork = parts_.recoverDesktopNetwork;
  host.initialStatusCheck = parts_.initialStatusCheck;
  host.showDisconnected = [this, life] {
    if (*life) showDisconnected();
  };
  host.cleanupPending = [this] { return parts_.cleanupPendingStream && parts_.cleanupPendingStream->value(); };
  host.lastTeardownError = [this] { return parts_.lastCoreError ? parts_.lastCoreError() : std::nullopt; };
  host.shown = [life] { return *life; };
  host.presentCleanupPending = [this](bool pending) { presentCleanupPending(pending); };
  host.setStatusText = [this](const std::string& text) {
    statusText_ = text;
    changed();
  };
  host.failureMessage = parts_.connectFailureMessage;
  host.entryPool = parts_.entryPool;
  host.markCheckDone = [this] { initialCheckDone_ = true; };
  host.startForegroundOnce = [this] {
    if (onInitialTunnelCheckDone) onInitialTunnelCheckDone();
  };
  co_await kq::initialTunnelCheck(std::move(host));
}

void RootShell::showConnectFailure(const std::function<std::string(const std::string&)>& kindMessage,
                                   const std::exception_ptr& error) {
  std::optional<std::string> core = parts_.lastCoreError ? parts_.lastCoreError() : std::nullopt;
  const std::string detail = core && !core->empty() ? *core : errorText(error);
  statusText_ = kindMessage ? kindMessage(detail) : detail;
  changed();
}

QCoro::Task<void> RootShell::finishDisconnect() {
  Life life = life_;
  std::exception_ptr historyError;
  try {
    if (parts_.recordHistory) {
      QCoro::Task<void> recording = parts_.recordHistory();
      co_await std::move(recording);
    }
  } catch (...) {
    historyError = std::current_exception();
  }
  if (historyError && parts_.appLog) parts_.appLog("[RootShell] Connection history not recorded: " + errorText(historyError));
  if (parts_.cancelStatusTimer) parts_.cancelStatusTimer();
  // A retained native cleanup keeps its own presentation until it settles.
  if (parts_.cleanupPendingStream && parts_.cleanupPendingStream->value()) co_return;
  if (parts_.recordSessionEnded) parts_.recordSessionEnded("disconnected");
  if (!*life) co_return;
  showDisconnected();
  spawnDetached(reloadUserData(), "root shell user data after disconnect");
}

QCoro::Task<void> RootShell::toggleFromTray() {
  Life life = life_;
  std::exception_ptr error;
  try {
    QCoro::Task<void> toggling = parts_.toggleConnection();
    co_await std::move(toggling);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && *life && parts_.showWarning) parts_.showWarning(errorText(error));
}

void RootShell::observeConnectivity() {
  if (!parts_.watchConnectivity) return;
  connectivitySubscription_ = parts_.watchConnectivity(
      [this](std::vector<ConnectivityResult> results) {
        if (lastConnectivity_ && *lastConnectivity_ == results) return;
        onConnectivityChanged(results);
      },
      [this](const std::string& error) {
        if (parts_.appLog) parts_.appLog("[MobileReconnect] connectivity stream error: " + error);
      });
}

void RootShell::onConnectivityChanged(const std::vector<ConnectivityResult>& results) {
  if (!*life_) return;
  lastConnectivity_ = results;
  if (parts_.entryPool) parts_.entryPool->onNetworkChange();
}

bool RootShell::scopeCurrent(const Life& life, const ShellWatchScope& scope) const {
  return *life && parts_.loginGeneration() == scope.loginGeneration && airportId_ == scope.airportId;
}

QCoro::Task<bool> RootShell::restorePendingTunReconnect(ShellWatchScope scope) {
  if (pendingTunReconnectHandled_) co_return false;
  Life life = life_;
  const auto log = [this](const std::string& line) {
    if (parts_.appLog) parts_.appLog(line);
  };
  if (scopeCurrent(life, scope)) {
    if (busy_ || status_ == ShellStatus::connected) {
      pendingTunReconnectHandled_ = true;
      log("[RootShell] Skipping pending TUN reconnect because shell is already connecting/connected");
      co_return false;
    }
    bool active = false;
    try {
      QCoro::Task<bool> asking = parts_.tunnelActive();
      active = co_await std::move(asking);
    } catch (...) {
      // Not known to be active: the request is honoured.
    }
    if (!scopeCurrent(life, scope)) co_return false;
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
  if (!nodes_ || nodes_->empty()) co_return false;
  const ServerNode* match = findPendingTunNode(*nodes_, request);
  if (!match) {
    log("[RootShell] Pending TUN reconnect node not found in current node list");
    co_return false;
  }
  if (!scopeCurrent(life, scope)) co_return false;
  ServerNode node = *match;
  selected_ = node;
  changed();
  log("[RootShell] Reconnecting pending TUN node: " + node.name());
  std::exception_ptr connectError;
  try {
    QCoro::Task<void> connect = parts_.connectNode(node, false);
    co_await std::move(connect);
  } catch (...) {
    connectError = std::current_exception();
  }
  if (connectError) log("[RootShell] Pending TUN reconnect failed: " + errorText(connectError));
  co_return true;
}

QCoro::Task<void> RootShell::changeTunnelMode(TunnelMode mode) {
  if (mode == parts_.tunnelMode()) co_return;
  Life life = life_;
  if (parts_.storeTunnelMode) {
    QCoro::Task<void> store = parts_.storeTunnelMode(mode);
    co_await std::move(store);
  }
  if (!*life) co_return;
  RouteModeController& routes = routeModeController();
  routes.setRouteMode(routes.routeMode());
  changed();
  if (!selected_ || status_ != ShellStatus::connected) co_return;
  ServerNode node = *selected_;
  QCoro::Task<void> connect = parts_.connectNode(node, true);
  co_await std::move(connect);
}

QCoro::Task<void> RootShell::applyLocalProxyPorts() {
  if (busy_ || !selected_ || status_ != ShellStatus::connected) co_return;
  Life life = life_;
  ServerNode node = *selected_;
  if (parts_.showInfo)
    parts_.showInfo(text("Restarting connection to apply proxy ports...", "正在重启连接以应用本地代理端口..."));
  std::exception_ptr error;
  try {
    QCoro::Task<bool> disconnecting = parts_.disconnectTunnel();
    (void)co_await std::move(disconnecting);
    if (*life) {
      if (parts_.cancelStatusTimer) parts_.cancelStatusTimer();
      status_ = ShellStatus::disconnected;
      statusText_ = text("Disconnected", "已断开");
      changed();
      co_await clock_.sleep(kPortRestartPause);
    }
    if (*life) {
      QCoro::Task<void> connect = parts_.connectNode(node, false);
      co_await std::move(connect);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && *life && parts_.showError)
    parts_.showError(text("Failed to apply proxy ports: ", "应用本地代理端口失败: ") + errorText(error));
}

}  // namespace kq
