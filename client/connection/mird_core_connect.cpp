// MirdCore: the connect under the lifecycle lock, the entry-pool failback reconnect, the connect
// gate of the egress journal and the connect-activity test.
#include <chrono>
#include <exception>
#include <utility>

#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/connection/records/core_values.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

// Runs one connect attempt from queueing to result and answers for the gate on the egress journal.
// connectWithPolicy samples the epoch counters, waits for the lifecycle lock, clears the session
// fields of the last attempt, awaits connect and turns its bool into a NodeSwitchOutcome, telling
// LastConnectFailure how it went. switchNodeAsync takes the same path as a recovering attempt. The
// gate methods share connectGate_: armConnectGate lets concurrent callers wait on one
// runConnectGateCheck, and an armed gate counts only for the airport id and login generation it
// was recorded with.
QCoro::Task<NodeSwitchOutcome> MirdCore::connectWithPolicy(ServerNode node, bool inPlace,
                                                           std::optional<std::string> connectionSessionId,
                                                           RouteMode routeMode, std::optional<std::string> coreSessionId,
                                                           bool recovering) {
  // A recovering connect, such as one from switchNodeAsync, leaves requestedNode and the
  // disconnect generation as they were.
  if (!recovering) {
    ++recovery.userDisconnectGeneration;
    session.requestedNode = node;
    setRecovering(false);
  }
  // Both epochs are sampled before the wait for the lock. Read after it, userConnectEpoch would
  // match itself and the check below could not notice a change made while this attempt was queued.
  const std::uint64_t epoch = fences_->connectEpoch;
  const std::uint64_t userEpoch = fences_->userConnectEpoch;
  if (!managerListenersAttached_) {
    // Set before the callback runs, so a nested connect or a throwing callback does not attach the
    // listeners twice.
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
      session.effectiveNode.reset();
      session.killSwitchEngagedAtConnect = false;
      routingUpdateDeferred = false;  // this connect builds the whole configuration, routing included
      const std::string attemptId = coreSessionId ? *coreSessionId : "plomtar-" + newTraceId();
      const auto started = clock_->monotonicNow();
      // Copied before node is moved into the request, because the failure record further down
      // still needs it.
      const ServerNode requested = node;
      ConnectRequest request{std::move(node), inPlace, std::move(connectionSessionId), routeMode, attemptId, recovering,
                             epoch};
      const bool connected = co_await connect(request);
      // An in-place switch or the TUN fallback stores its own outcome; else the plain one.
      result = session.lastConnectOutcome ? *session.lastConnectOutcome : NodeSwitchOutcome::plain(connected);
      LastConnectFailure& failures = connectFailures_ ? *connectFailures_ : LastConnectFailure::instance();
      if (connected) {
        failures.markConnected();
      } else {
        // A connect the remote kill switch refused is not the entry's fault.
        if (!session.killSwitchEngagedAtConnect && hooks_.recordEntryAttempt) {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonicNow() - started);
          // effectiveNode may be empty here, when the attempt failed before a node was settled on.
          hooks_.recordEntryAttempt(EntryAttempt{elapsed.count(), attemptId, session.lastErrorMessage,
                                                 std::string(enumWire(hooks_.storedTunnelMode())), "connect_failed",
                                                 session.effectiveNode, coreVersionLabel(), requested});
        }
        failures.record(session.lastErrorMessage.value_or("connect_failed"));
      }
    }
  } catch (...) {
    // Held until the lock is released. Nothing between the acquire and the release returns early,
    // so success, refusal and exception all give the lock back.
    error = std::current_exception();
  }
  releaseLifecycleLock();
  if (error) std::rethrow_exception(error);
  co_return *result;
}

QCoro::Task<bool> MirdCore::connect(const ConnectRequest& request) {
  // When set, connectAction_ replaces the whole staged connect.
  if (connectAction_) co_return co_await connectAction_(request);
  co_return co_await runConnectStages(request);
}

QCoro::Task<bool> MirdCore::switchNodeAsync(ServerNode node, RouteMode routeMode,
                                            std::optional<std::string> connectionSessionId) {
  const NodeSwitchOutcome outcome =
      co_await connectWithPolicy(std::move(node), false, std::move(connectionSessionId), routeMode, std::nullopt, true);
  co_return outcome.targetConnected;
}

bool MirdCore::hasConnectActivity() const {
  // The stop and cleanup tasks are asked separately from the lock, so one that runs on after a
  // connect has returned still counts as activity.
  const bool tunnelBusy = connectsInFlight_ && connectsInFlight_() > 0;
  return tunnelBusy || lifecycleLock_.locked() || cleanup.stopTask.running() || cleanup.cleanupTask.running();
}


// --- connect policy ---

nlohmann::ordered_json EntryAttemptFailure::toJson() const {
  return {{"stage", stage}, {"reason", reason}, {"scope", scope}};
}

std::optional<std::string> MirdCore::coreVersionLabel() {
  if (!core_->loaded()) return std::nullopt;
  try {
    auto version = stringOrNull(json(core_->coreVersion()));
    // A missing version, the word "unknown" and a throwing query all end as nullopt.
    if (!version || *version == "unknown") return std::nullopt;
    return version;
  } catch (...) {
    log("[MirdCore] query core binary version error: " + errorText(std::current_exception()));
    return std::nullopt;
  }
}

QCoro::Task<bool> MirdCore::refreshPolicyBundlesNow() {
  if (!hooks_.kickPolicyBundlesAfterConnect) co_return false;
  co_await hooks_.kickPolicyBundlesAfterConnect();
  co_return true;
}

bool MirdCore::connectGateArmedForCurrentScope() const {
  // A completed recovery proves the same as the fast path.
  if (egressRecovery_->completeForCurrentScope()) return true;
  if (!connectGate_.armed || !hooks_.currentAirportId || !hooks_.loginGeneration) return false;
  // Armed for login generation 3, the gate reads as closed once the generation is 4, without
  // anyone clearing armed. An empty airport id does not match either.
  const std::string airportId = trimmed(hooks_.currentAirportId());
  return !airportId.empty() && airportId == connectGate_.airportId &&
         connectGate_.loginGeneration == hooks_.loginGeneration();
}

QCoro::Task<bool> MirdCore::armConnectGate() {
  if (connectGateArmedForCurrentScope()) co_return true;
  if (!connectGate_.inFlight) connectGate_.inFlight.emplace(runConnectGateCheck());
  // A copy of its own keeps the shared check alive for this waiter, even if another one resets
  // inFlight first.
  const SharedTask<bool> check = *connectGate_.inFlight;
  std::exception_ptr error;
  bool armed = false;
  try {
    armed = co_await check;
  } catch (...) {
    error = std::current_exception();
  }
  // The comparison keeps a late waiter on a finished check from dropping a newer check that has
  // taken its place.
  if (connectGate_.inFlight && *connectGate_.inFlight == check) connectGate_.inFlight.reset();
  if (error) std::rethrow_exception(error);
  co_return armed;
}

QCoro::Task<bool> MirdCore::runConnectGateCheck() {
  if (!co_await ensureInitialized()) co_return false;
  if (core_->hasTransactionalEgressAbi()) {
    log("[MirdCore] Connect gate not armed by the fast path: the core has the replay ABI, so only a real recovery can "
        "prove it is clean");
    co_return false;
  }
  std::size_t pending = 0;
  std::exception_ptr unreadable;
  try {
    if (hooks_.pendingEgressJournalEntries) {
      pending = co_await hooks_.pendingEgressJournalEntries();
    } else {
      const std::shared_ptr<TransactionalEgressRecovery> recovery = co_await transactionalEgressContract();
      const std::vector<EgressIntent> intents = co_await recovery->journal().read();
      pending = intents.size();
    }
  } catch (...) {
    unreadable = std::current_exception();
  }
  // An unreadable journal is not taken for an empty one: the gate stays closed.
  if (unreadable) {
    log("[MirdCore] Connect gate stays closed: transactional egress journal unreadable (" + errorTypeName(unreadable) + ")");
    co_return false;
  }
  if (pending > 0) {
    log("[MirdCore] Connect gate stays closed: transactional egress journal has " + std::to_string(pending) + " pending " +
        (pending == 1 ? "entry" : "entries") + " to replay");
    co_return false;
  }
  connectGate_.armed = true;
  // The scope is stored with the flag, since connectGateArmedForCurrentScope compares both values
  // on later calls.
  connectGate_.loginGeneration = hooks_.loginGeneration ? hooks_.loginGeneration() : std::nullopt;
  connectGate_.airportId = hooks_.currentAirportId ? trimmed(hooks_.currentAirportId()) : std::string();
  egressRecovery_->markComplete();
  co_return true;
}

}  // namespace kq
