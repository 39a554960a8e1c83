// ConnectionMixin's node and route-mode switching: connectNode for the node list, the tray's node
// items, the settings that reconnect and the pending TUN reconnect; the global/rule switch with its
// TUN rule-mode gate.
#include "client/connection/connection_mixin.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/error_text.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

const char* kShuttingDownText = "Previous tunnel session is still shutting down";

}  // namespace

// Connects to node, or switches to it. An automatic call gives up while a cleanup is retained or
// another connect is running. An explicit one takes over by raising connectGeneration_, and an
// older call that finds its own number outdated after a wait records itself as superseded. A
// cleanup left by the last session is waited for before connectWithNode does the work. An
// exception from connectWithNode is held until busy_ is settled and then rethrown, so callers have
// to expect it.
QCoro::Task<void> ConnectionMixin::connectNode(ServerNode node, bool explicitConnect) {
  Life life = life_;
  if (explicitConnect && setup_.supersedeStartupAutoConnect) setup_.supersedeStartupAutoConnect();
  const bool pending = cleanupPending();
  if (pending && !explicitConnect) {
    presentCleanupPending(true);
    co_return;
  }
  if (busy_ && !explicitConnect) co_return;

  // Read before busy_ is set below: the connected branch further down has to know whether a
  // connect was already running when this call came in.
  const bool wasBusy = busy_;
  const std::int64_t generation = ++connectGeneration_;
  if (!lastConnectedNode_) lastConnectedNode_ = selectedNode_;
  busy_ = true;
  activeConnectGeneration_ = generation;
  // Clears only its own number. If this call holds 7 and a newer one has stored 8, the 8 stays.
  const auto clearActive = [this, generation] {
    if (activeConnectGeneration_ == generation) activeConnectGeneration_.reset();
  };
  // The local copy of life is tested first, since live() and connectGeneration_ are reached
  // through this and must not be touched once *life is false.
  const auto stillCurrent = [this, life, generation] { return *life && live() && generation == connectGeneration_; };

  std::optional<ConnectIntent> intent;
  try {
    intent = registerIntent(&node);
    recordEvent(ConnectionSessionEventType::start, *intent, explicitConnect ? "explicit_connect" : "automatic_connect");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log("[ConnectionMixin] connection session setup failed: " + LogRedactor::redact(error));
    // intent is still empty when registerIntent itself threw, and then there is no outcome to
    // record.
    if (intent) recordConnectOutcome(*intent, "session_setup_failed");
    clearActive();
    if (generation == connectGeneration_) {
      busy_ = false;
      if (live()) {
        PresentOptions options;
        options.context = "connect-session";
        const UserVisibleError presented = presentError(error, std::nullopt, options);
        status_ = ConnectionStatus::error;
        statusText_ = withDiagnosticCode(failureMessage(errorText(error)), presented.traceId);
        redraw();
        toast(ConnectionToast::error, statusText_);
      }
    }
    co_return;
  }
  // Dereferences intent, so it may run only after the setup above succeeded. It also uses this,
  // which is why each wait below tests *life and returns before calling it.
  const auto superseded = [this, &intent, &clearActive] {
    recordConnectOutcome(*intent, "superseded_or_cancelled");
    clearActive();
  };

  if (pending) {
    if (!live()) {
      superseded();
      co_return;
    }
    busy_ = true;
    showConnectingTo(node);
    const std::chrono::milliseconds budget = storedTunnelMode() == TunnelMode::tun ? kTunCleanupWait : kCleanupWait;
    QCoro::Task<bool> waiting = manager().waitForStop(budget);
    const bool settled = co_await std::move(waiting);
    if (!*life) co_return;
    if (!stillCurrent()) {
      superseded();
      co_return;
    }
    // The wait budget ran out while the old session was still stopping. The connect ends as an
    // error and releases busy_, so another press is possible.
    if (!settled) {
      PresentOptions options;
      options.context = "connect-cleanup-pending";
      const UserVisibleError presented =
          presentError(std::make_exception_ptr(AppException(kShuttingDownText)), std::nullopt, options);
      recordConnectOutcome(*intent, "cleanup_pending", presented.traceId);
      clearActive();
      busy_ = false;
      status_ = ConnectionStatus::error;
      statusText_ = withDiagnosticCode(failureMessage(kShuttingDownText), presented.traceId);
      redraw();
      toast(ConnectionToast::error, statusText_);
      co_return;
    }
  }
  if (!stillCurrent()) {
    superseded();
    co_return;
  }

  // A switch from an established session writes that session's history before the new connect
  // begins. When wasBusy is set another connect was already under way, and the step is skipped.
  if (status_ == ConnectionStatus::connected && !wasBusy) {
    log("[ConnectionMixin] connectNode(" + node.name() +
        ") requested while connected; in-place swap will be attempted by MirdCoreService");
    QCoro::Task<void> history = recordHistory();
    co_await std::move(history);
    if (!*life) co_return;
    if (!stillCurrent()) {
      superseded();
      co_return;
    }
  }

  busy_ = true;
  showConnectingTo(node);
  std::exception_ptr error;
  try {
    QCoro::Task<void> connecting = connectWithNode(node, *intent, explicitConnect, generation);
    co_await std::move(connecting);
    co_await clock_.sleep(kConnectNodeSettle);
  } catch (...) {
    error = std::current_exception();
  }
  if (!*life || !live()) {
    if (error) std::rethrow_exception(error);
    co_return;
  }
  // With a newer generation busy_ belongs to that call, so a superseded one leaves it alone. A
  // cleanup still pending keeps the controls disabled instead of releasing them.
  if (generation == connectGeneration_) {
    if (cleanupPending()) {
      presentCleanupPending(true);
    } else {
      busy_ = false;
      redraw();
    }
  }
  if (error) std::rethrow_exception(error);
}

// Rule mode that TUN cannot serve is refused with a toast and not stored; the resync runs only
// when the controller is not already on global. An accepted mode is set before the reconnect
// starts, and the reconnect is explicit so that a set busy_ does not drop it.
void ConnectionMixin::switchRouteMode(RouteMode mode) {
  if (mode == RouteMode::rule && isTunRuleModeUnsupported()) {
    if (routeMode() != RouteMode::global) {
      resyncRouteMode();
      redraw();
    }
    toast(ConnectionToast::info, "当前内核不支持 TUN 规则模式，请更新客户端后重试");
    return;
  }
  if (routeMode() == mode) return;
  setRouteMode(mode);
  redraw();
  if (status_ == ConnectionStatus::connected && selectedNode_)
    spawnDetached(connectNode(*selectedNode_, true), "route mode reconnect");
}

void ConnectionMixin::setRouteMode(RouteMode mode) {
  routeModes().setRouteMode(mode);
  // The requested mode is stored even when rule mode gives way to global for now.
  spawnDetached(setup_.storeRouteMode(routeModeName(mode)), "route mode setting");
}

void ConnectionMixin::resyncRouteMode() { routeModes().syncFromSettings(); }

// Matters only while the stored tunnel mode is TUN. Without a probe rule mode counts as
// unsupported. A stale probe is refreshed in the background, and the answer comes from its last
// value without waiting for that refresh.
bool ConnectionMixin::isTunRuleModeUnsupported() {
  if (storedTunnelMode() != TunnelMode::tun) return false;
  if (!probe_) return true;
  if (probe_->stale()) spawnDetached(probe_->refresh(), "tun rule routing probe");
  return !probe_->lastValue();
}

// Builds the controller on first use. Its callback reads the stored tunnel mode and the probe
// directly; going through routeModes() there would risk re-entering this function during the first
// sync.
RouteModeController& ConnectionMixin::routeModes() {
  if (!routeModes_) {
    routeModes_ = std::make_unique<RouteModeController>(setup_.storedRouteMode, [this] { return isTunRuleModeUnsupported(); });
    routeModes_->syncFromSettings();
  }
  return *routeModes_;
}

}  // namespace kq
