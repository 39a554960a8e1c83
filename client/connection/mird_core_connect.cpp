// MirdCore: the connect under the lifecycle lock, the entry-pool failback reconnect, the
// transactional egress gate and the connect-activity test.
#include <exception>
#include <utility>

#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/classify/request_ids.h"

namespace kq {

QCoro::Task<NodeSwitchOutcome> MirdCore::connectWithPolicy(ServerNode node, bool inPlace,
                                                           std::optional<std::string> connectionSessionId,
                                                           RouteMode routeMode, std::optional<std::string> coreSessionId,
                                                           bool recovering) {
  if (!recovering) {
    ++recovery.userDisconnectGeneration;
    session.requestedNode = node;
    setRecovering(false);
  }
  const std::uint64_t epoch = fences_->connectEpoch;
  const std::uint64_t userEpoch = fences_->userConnectEpoch;
  if (!managerListenersAttached_) {
    managerListenersAttached_ = true;
    if (attachManagerListeners_) attachManagerListeners_();
  }

  co_await acquireLifecycleLock();
  std::optional<NodeSwitchOutcome> result;
  std::exception_ptr error;
  try {
    if (fences_->userConnectEpoch != userEpoch) {
      session.lastErrorMessage = "transactional_egress_automatic_reconnect_blocked";
      result = NodeSwitchOutcome::plain(false);
    } else {
      session.lastConnectOutcome.reset();
      session.connectingNode.reset();
      session.killSwitchEngagedAtConnect = false;
      ConnectRequest request{std::move(node), inPlace, std::move(connectionSessionId), routeMode,
                             coreSessionId ? *coreSessionId : "plomtar-" + newTraceId(), recovering, epoch};
      const bool connected = co_await connect(request);
      // An in-place switch or the TUN fallback stores its own outcome; else the plain one.
      result = session.lastConnectOutcome ? *session.lastConnectOutcome : NodeSwitchOutcome::plain(connected);
      LastConnectFailure& failures = connectFailures_ ? *connectFailures_ : LastConnectFailure::instance();
      if (connected) {
        failures.markConnected();
      } else {
        failures.record(session.lastErrorMessage.value_or("connect_failed"));
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  releaseLifecycleLock();
  if (error) std::rethrow_exception(error);
  co_return *result;
}

QCoro::Task<bool> MirdCore::connect(const ConnectRequest& request) {
  if (connectAction_) co_return co_await connectAction_(request);
  session.lastErrorMessage = kConnectUnavailableText;
  log(std::string("[MirdCore] connect refused: ") + kConnectUnavailableText);
  co_return false;
}

QCoro::Task<bool> MirdCore::switchNodeAsync(ServerNode node, RouteMode routeMode,
                                            std::optional<std::string> connectionSessionId) {
  const NodeSwitchOutcome outcome =
      co_await connectWithPolicy(std::move(node), false, std::move(connectionSessionId), routeMode, std::nullopt, true);
  co_return outcome.targetConnected;
}

bool MirdCore::enqueueTransactionalEgressSwitch(const ServerNode&, RouteMode) {
  auto reject = [this](const std::string& reason) {
    log("[MirdCore] Transactional egress enqueue rejected: " + reason);
    return false;
  };
  if (!session.isRunning) return reject("engine_not_running");
  if (!core_->loaded() || !core_->hasTransactionalEgressAbi()) return reject("ffi_replay_abi_unavailable");
  // The switch itself (arm, journal, switch, commit) is not built yet: every connect restarts.
  return reject("in-place egress switching is not available yet");
}

bool MirdCore::hasConnectActivity() const {
  const bool tunnelBusy = connectsInFlight_ && connectsInFlight_() > 0;
  return tunnelBusy || lifecycleLock_.locked() || cleanup.stopTask.running() || cleanup.cleanupTask.running();
}

}  // namespace kq
