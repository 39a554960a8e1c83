/*
 * Drives a connect from request to settled outcome. A request is counted and numbered, passes the
 * metadata gate and any TUN preflight, then waits in the serial queue, where the connect body
 * first tries to settle unfinished egress recovery, runs the connect action and stores the
 * selection. The lifecycle epoch is captured before the first wait and compared again after later
 * ones, so a stale connect ends as failed and a session it has already brought up is disconnected.
 * Recovery runs share the same queue, except the direct kind that a connect body starts from
 * inside it. Every external step is a callback in the setup, which the constructor fills in where
 * the caller left it empty.
 */
#include "client/connection/tunnel.h"

#include "client/connection/connect_fences.h"
#include "client/connection/records/connect_stages.h"
#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/settings/settings_service.h"
#include "client/system_route/tun_preflight.h"

namespace kq {

namespace {

QCoro::Task<void> passes() { co_return; }

// The platform's TUN preflight: where the engine has no TUN, TUN mode is refused, never silently
// replaced by the system proxy.
QCoro::Task<void> platformTunPreflight() { return TunPreflight::platform().ensureReady(); }

// Drops the bool so that a disconnect fits the void teardown signature of the fences. An exception
// still passes through and reaches their error callback, while a plain false answer does not.
QCoro::Task<void> ignoreAnswer(QCoro::Task<bool> task) { co_await std::move(task); }

}  // namespace

// The manager is picked before the setup is moved, which relies on manager_ being declared ahead
// of setup_. The default callbacks capture the manager itself and not this tunnel, so the manager
// has to outlive every callback stored here.
Tunnel::Tunnel(TunnelSetup setup)
    : manager_(setup.manager ? *setup.manager : MirdCore::instance()), setup_(std::move(setup)) {
  MirdCore& manager = manager_;
  if (!setup_.connectAction) {
    setup_.connectAction = [&manager](TunnelConnectRequest r) {
      return manager.connectWithPolicy(std::move(r.node), r.inPlace, std::move(r.connectionSessionId), r.routeMode,
                                       std::move(r.coreSessionId));
    };
  }
  if (!setup_.disconnectAction) setup_.disconnectAction = [&manager] { return manager.userDisconnect(); };
  if (!setup_.waitForStop) {
    setup_.waitForStop = [&manager](std::chrono::milliseconds limit) { return manager.waitForStop(limit); };
  }
  if (!setup_.transactionalGate) {
    setup_.transactionalGate = [&manager](const ServerNode& node, RouteMode mode) {
      return manager.enqueueTransactionalEgressSwitch(node, mode);
    };
  }
  if (!setup_.rulesMetadataGate) setup_.rulesMetadataGate = passes;
  if (!setup_.tunnelMode) setup_.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
  if (!setup_.tunPreflight) setup_.tunPreflight = platformTunPreflight;
  if (!setup_.setLastUsedNode) {
    setup_.setLastUsedNode = [](const ServerNode& node) { return SettingsService::instance().setLastUsedNode(node.name()); };
  }
  if (!setup_.egressFailClosedHold) setup_.egressFailClosedHold = [] { return false; };
  if (!setup_.log) setup_.log = [&manager](std::string_view line) { manager.log(std::string(line)); };
  if (!setup_.markStage) setup_.markStage = [](std::string_view stage) { ConnectStageTracker::instance().mark(stage); };
  if (!setup_.trafficRates) {
    setup_.trafficRates = [&manager] {
      const MirdCore::TrafficRates rates = manager.sampleTrafficRates();
      return TunnelTrafficRates{rates.uploadMiBps, rates.downloadMiBps};
    };
  }
  // The probe reads a member through this, which is why the destructor replaces it with an empty
  // one: the manager may outlive the tunnel.
  manager_.setConnectsInFlightProbe([this] { return connectsInFlight_; });
}

Tunnel::~Tunnel() { manager_.setConnectsInFlightProbe({}); }

Tunnel& Tunnel::instance() {
  static Tunnel* tunnel = new Tunnel();  // process-wide, never destroyed
  return *tunnel;
}

void Tunnel::log(const std::string& line) const { setup_.log(line); }

ConnectFences& Tunnel::fences() const { return manager_.fences(); }

// A matching epoch is not enough: while a bounded teardown is in flight, every connect counts as
// stale, even one that captured the newest epoch.
bool Tunnel::isCurrent(std::uint64_t epoch) const {
  return fences().boundedTeardownsInFlight == 0 && fences().isCurrent(epoch);
}

std::string Tunnel::newCoreSessionId() { return "plomtar-" + newTraceId(); }

std::optional<ServerNode> Tunnel::currentNode() const {
  if (!manager_.session.isRunning) return std::nullopt;
  // A running session may have no active node recorded; the last node that connected through this
  // tunnel then stands in, and that can be empty too.
  return manager_.session.activeNode ? manager_.session.activeNode : lastConnectedNode_;
}

bool Tunnel::isTunnelActive() const { return manager_.session.isRunning; }

// Goes straight to the action and not through the queue. The connect body awaits it while
// occupying the queue, so queueing it would make that body wait for itself.
QCoro::Task<bool> Tunnel::disconnect(bool, bool) { co_return co_await setup_.disconnectAction(); }

// Takes its turn in the queue, so it must not be awaited from inside a queued operation, which
// would then wait for its own end.
QCoro::Task<void> Tunnel::recoverDesktopNetworking() {
  MirdCore* manager = &manager_;
  std::function<QCoro::Task<void>()> recovery = [manager] { return manager->recoverDesktopNetworkState(); };
  QCoro::Task<void> queued = runExclusive<void>(std::move(recovery));
  co_await std::move(queued);
}

// --- connect entry ---

QCoro::Task<NodeSwitchOutcome> Tunnel::connect(ServerNode node, std::optional<std::string> connectionSessionId,
                                               bool explicitConnect, RouteMode routeMode) {
  ++connectsInFlight_;
  connectRequested_ = true;
  connectRequestCount.set(connectRequestCount.value() + 1);
  std::optional<NodeSwitchOutcome> outcome;
  // The error is held until the in-flight count has been lowered, so a throwing gate, preflight or
  // connect cannot leave the count raised for the manager's probe.
  std::exception_ptr error;
  try {
    outcome = co_await connectGuarded(std::move(node), std::move(connectionSessionId), explicitConnect, routeMode);
  } catch (...) {
    error = std::current_exception();
  }
  --connectsInFlight_;
  if (error) std::rethrow_exception(error);
  co_return std::move(*outcome);
}

QCoro::Task<NodeSwitchOutcome> Tunnel::connectGuarded(ServerNode node, std::optional<std::string> connectionSessionId,
                                                      bool explicitConnect, RouteMode routeMode) {
  // The number is taken before any wait and even by an automatic connect that the hold then
  // blocks. With connects numbered 1 and 2, the first finds connectGeneration_ at 2 when it
  // finishes and reports itself superseded.
  const std::int64_t generation = ++connectGeneration_;
  // Captured before the gate and the preflight, so a lifecycle change during either wait, or later
  // in the queue, shows up as a mismatch.
  const std::uint64_t epoch = fences().connectEpoch;
  // An explicit connect advances the user epoch and is never asked about the hold; only automatic
  // ones can be refused by it.
  if (explicitConnect) {
    ++fences().userConnectEpoch;
  } else if (setup_.egressFailClosedHold()) {
    log("[Tunnel] Automatic reconnect blocked by egress fail-closed hold");
    co_return NodeSwitchOutcome::failedOutcome();
  }
  setup_.markStage("rules_metadata");
  co_await setup_.rulesMetadataGate();
  if (setup_.tunnelMode() == TunnelMode::tun) {
    co_await setup_.tunPreflight();
    // The preflight can suspend for a while, so the epoch is checked again before anything is
    // queued. A stale connect stops here after a disconnect and never reaches the queue.
    const bool current = co_await confirmConnectCurrent(epoch, "[Tunnel] Connection lifecycle changed during Windows TUN preflight",
                                                        "[Tunnel] Windows preflight revocation teardown failed: ");
    if (!current) co_return NodeSwitchOutcome::failedOutcome();
  }
  co_return co_await runConnectFenced(std::move(node), routeMode, epoch, generation, std::move(connectionSessionId));
}

QCoro::Task<NodeSwitchOutcome> Tunnel::runConnectFenced(ServerNode node, RouteMode routeMode, std::uint64_t capturedEpoch,
                                                        std::int64_t connectGeneration,
                                                        std::optional<std::string> connectionSessionId) {
  // The gate is asked before queueing because its answer decides the exclusive mark. The answer is
  // only a permission: the connect body withdraws it when recovery is not complete by then.
  const bool inPlace = setup_.transactionalGate(node, routeMode);
  // The mark raises exclusivePending_ and does not change the queue order. Example: with one
  // recovery waiting (count 1) and a refusing gate, this connect is still marked and the count
  // becomes 2, so connects arriving after the recovery ends still see a pending exclusive
  // operation.
  const bool exclusive = inPlace || exclusivePending_ > 0;
  // The body runs after earlier operations have finished, so it owns its node and session id
  // instead of referring to the parameters.
  std::function<QCoro::Task<NodeSwitchOutcome>()> body = [this, node = std::move(node), routeMode, capturedEpoch,
                                                          connectGeneration, inPlace,
                                                          sessionId = std::move(connectionSessionId)]() {
    return connectOperation(node, routeMode, capturedEpoch, connectGeneration, inPlace, sessionId);
  };
  co_return co_await runSerialized<NodeSwitchOutcome>(exclusive, std::move(body));
}

// --- fences ---

QCoro::Task<bool> Tunnel::confirmConnectCurrent(ConnectFences& fences, std::uint64_t epoch,
                                                std::function<QCoro::Task<void>()> teardown,
                                                std::function<void()> onStale,
                                                std::function<void(std::exception_ptr)> onError) {
  if (fences.boundedTeardownsInFlight == 0 && fences.isCurrent(epoch)) co_return true;
  // The stale notice comes before the teardown, so the log shows the reason ahead of any teardown
  // error. The answer is false whether or not the teardown succeeds.
  if (onStale) onStale();
  std::exception_ptr error;
  try {
    co_await teardown();
  } catch (...) {
    error = std::current_exception();
  }
  if (error && onError) onError(error);
  co_return false;
}

QCoro::Task<bool> Tunnel::confirmConnectCurrent(std::uint64_t epoch, const char* staleLine, const char* errorPrefix) {
  // Named callbacks: temporaries built inside a co_await expression are not kept alive reliably.
  std::function<QCoro::Task<void>()> teardown = [this] { return ignoreAnswer(disconnect()); };
  // The text is copied into the callbacks, so they do not depend on the caller's pointers while
  // the teardown is awaited.
  std::function<void()> onStale = [this, stale = std::string(staleLine)] { log(stale); };
  std::function<void(std::exception_ptr)> onError = [this, prefix = std::string(errorPrefix)](std::exception_ptr error) {
    log(prefix + errorText(error));
  };
  const bool current = co_await confirmConnectCurrent(fences(), epoch, std::move(teardown), std::move(onStale),
                                                      std::move(onError));
  co_return current;
}

QCoro::Task<std::optional<NodeSwitchOutcome>> Tunnel::connectStepIfCurrent(std::uint64_t epoch, TunnelConnectRequest request) {
  std::function<QCoro::Task<NodeSwitchOutcome>()> step = [this, request = std::move(request)]() {
    return setup_.connectAction(request);
  };
  // Only an outcome that reached the target is checked again after the step. A failed one is
  // returned as it is, even if the epoch has moved meanwhile, because it brought up no session to
  // tear down.
  std::function<bool(const NodeSwitchOutcome&)> accept = [](const NodeSwitchOutcome& outcome) {
    return outcome.targetConnected;
  };
  std::function<QCoro::Task<void>()> teardown = [this] { return ignoreAnswer(disconnect()); };
  std::function<void()> onStale = [this] {
    log("[Tunnel] Desktop connect completed after lifecycle change; tearing it down");
  };
  std::function<void(std::exception_ptr)> onError = [this](std::exception_ptr error) {
    log("[Tunnel] Desktop stale-connect teardown failed: " + errorText(error));
  };
  auto result = co_await runConnectStepIfCurrent<NodeSwitchOutcome>(std::move(accept), epoch, std::move(step),
                                                                    std::move(teardown), std::move(onStale),
                                                                    std::move(onError));
  co_return result;
}

// The reason goes to two places, the manager's session state and the failure record, so that both
// tell the same story.
void Tunnel::recordConnectFailure(const std::string& reason) {
  manager_.session.lastErrorMessage = reason;
  (setup_.failures ? *setup_.failures : LastConnectFailure::instance()).record(reason);
}

// --- egress recovery ---

QCoro::Task<bool> Tunnel::recoverEgress(std::vector<ServerNode> nodes) {
  const bool recovered = co_await recoverEgressWith(std::move(nodes), false);
  co_return recovered;
}

// Joining callers get the result of the run already stored, and their own node list is dropped. A
// direct caller ignores the queued slot because it already occupies the queue: a queued run could
// not start until that caller finished, and both would wait forever.
QCoro::Task<bool> Tunnel::recoverEgressWith(std::vector<ServerNode> nodes, bool direct) {
  std::optional<SharedTask<bool>> joined = recoveryFlight_.running;
  if (!direct && recoveryFlight_.queued) joined = recoveryFlight_.queued;
  if (joined) {
    const SharedTask<bool> run = *joined;
    const bool recovered = co_await run;
    co_return recovered;
  }
  // The slot tells how the run was started, not whether it has begun: a queued run stays in the
  // queued slot while it executes, and the running slot holds direct runs only.
  std::optional<SharedTask<bool>>& slot = direct ? recoveryFlight_.running : recoveryFlight_.queued;
  const SharedTask<bool> run =
      direct ? SharedTask<bool>(recoveryBody(std::move(nodes), true))
             : SharedTask<bool>(runExclusive<bool>([this, nodes = std::move(nodes)]() { return recoveryBody(nodes, false); }));
  // Stored before the await, so callers arriving during the wait find the run and join it.
  slot = run;
  std::exception_ptr error;
  bool recovered = false;
  try {
    recovered = co_await run;
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<SharedTask<bool>>& stored = direct ? recoveryFlight_.running : recoveryFlight_.queued;
  // The comparison keeps a newer run that may have taken the slot during the wait from being
  // cleared by this one.
  if (stored && *stored == run) stored.reset();
  if (error) std::rethrow_exception(error);
  co_return recovered;
}

QCoro::Task<bool> Tunnel::recoveryBody(std::vector<ServerNode> nodes, bool direct) {
  if (manager_.egressRecovery().completeForCurrentScope()) co_return true;
  // With a session up, unfinished recovery is not attempted and the answer is false.
  if (manager_.session.isRunning) co_return false;
  // A queued run is already counted as exclusive by the queue.
  if (direct) ++exclusivePending_;
  std::exception_ptr error;
  bool recovered = false;
  try {
    recovered = co_await manager_.recoverTransactionalEgress(std::move(nodes));
  } catch (...) {
    error = std::current_exception();
  }
  if (direct) --exclusivePending_;
  if (error) std::rethrow_exception(error);
  co_return recovered;
}

// A false answer does not stop the connect, it only rules out the in-place switch. Errors from
// loading nodes or from the recovery run are logged and turned into false, whereas one from arming
// the gate goes to the caller.
QCoro::Task<bool> Tunnel::recoverAtConnect() {
  if (manager_.egressRecovery().completeForCurrentScope()) co_return true;
  bool ready = false;
  if (!manager_.session.isRunning) {
    ready = co_await manager_.armConnectGate();
    // The session is checked again because it may have started while the gate was being armed.
    if (!ready && !manager_.session.isRunning) {
      std::exception_ptr failure;
      try {
        std::vector<ServerNode> nodes;
        if (setup_.fastLoadNodes) nodes = co_await setup_.fastLoadNodes();
        // A loader that is not set and one that returns nothing both end up here, leaving the
        // answer false.
        if (nodes.empty()) {
          log("[Tunnel] Transactional egress recovery has debt but no cached nodes to resolve it against");
        } else {
          // Has to be direct: this code runs inside a queued connect.
          ready = co_await recoverEgressWith(std::move(nodes), true);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        log("[Tunnel] Transactional egress recovery at connect time failed: " + errorTypeName(failure));
        ready = false;
      }
    }
  }
  if (!ready) log("[Tunnel] Transactional egress recovery is not ready; continuing with an ordered full reconnect");
  co_return ready;
}

// --- connect body ---

QCoro::Task<NodeSwitchOutcome> Tunnel::finishTransactionalSwitch(const ServerNode& node, NodeSwitchOutcome outcome) {
  // Requires a switch outcome, which the caller tests before calling. The result is copied because
  // both the acknowledgement and the final outcome are built from it.
  const NativeEgressSwitchResult result = *outcome.switchOutcome;
  const bool stored = co_await setup_.setLastUsedNode(node);
  // The switch is already applied, so a failed preference write is only logged and the
  // acknowledgement still follows.
  if (!stored) log("[Tunnel] Transactional selection preference write failed; continuing best-effort");
  std::exception_ptr failure;
  try {
    co_await manager_.acknowledgeAppliedSwitch(result);
  } catch (...) {
    failure = std::current_exception();
  }
  // An unacknowledged commit is settled by the next recovery; the user stays connected.
  if (failure) log("[Tunnel] Transactional egress ACK failed: " + errorText(failure));
  co_return NodeSwitchOutcome::fromEgressSwitch(result);
}

QCoro::Task<NodeSwitchOutcome> Tunnel::connectOperation(ServerNode node, RouteMode routeMode, std::uint64_t epoch,
                                                        std::int64_t generation, bool inPlace,
                                                        std::optional<std::string> connectionSessionId) {
  const bool recovered = co_await recoverAtConnect();
  // Overrides the permission given at queueing time: the wait may have been long, and an in-place
  // switch needs recovery to be complete now.
  if (!recovered) inPlace = false;

  // Named requests: a braced temporary inside a co_await expression is not kept alive reliably.
  TunnelConnectRequest request{node, inPlace, connectionSessionId, routeMode, newCoreSessionId()};
  auto first = co_await connectStepIfCurrent(epoch, std::move(request));
  // None means the connect went stale, either before the step or after it connected; in the second
  // case the guard has already run the teardown.
  if (!first) co_return NodeSwitchOutcome::failedOutcome();
  NodeSwitchOutcome outcome = std::move(*first);

  // The in-place attempt could not be used, so the old session has to be confirmed as stopped
  // before a second attempt starts.
  if (NodeSwitchOutcome::requiresFullReconnect(outcome)) {
    bool confirmed = co_await disconnect();
    // A disconnect that does not confirm gets up to 12 seconds more. If that fails as well, no
    // second connect is tried, the reason is recorded and the first outcome is returned.
    if (!confirmed) confirmed = co_await setup_.waitForStop(kFullReconnectStopWait);
    if (!confirmed) {
      recordConnectFailure(manager_.session.lastErrorMessage.value_or("cleanup_pending"));
      co_return outcome;
    }
    log("[Tunnel] Transactional switch was unavailable but cleanup was confirmed; retrying through a full reconnect");
    // The retry never asks for an in-place switch and gets a fresh core session id, but keeps the
    // caller's connection session id.
    TunnelConnectRequest full{node, false, connectionSessionId, routeMode, newCoreSessionId()};
    auto retry = co_await connectStepIfCurrent(epoch, std::move(full));
    if (!retry) co_return NodeSwitchOutcome::failedOutcome();
    if (!retry->targetConnected) {
      recordConnectFailure(manager_.session.lastErrorMessage.value_or("host_connect_preparation_failed"));
      co_return std::move(*retry);
    }
    outcome = std::move(*retry);
  }

  // A transactional switch stores the preference and then acknowledges; an ordinary connect writes
  // the durable selection first and then the preference.
  if (outcome.targetConnected && outcome.switchOutcome) {
    outcome = co_await finishTransactionalSwitch(node, std::move(outcome));
  } else if (outcome.targetConnected) {
    co_await manager_.writeDurableSelection(node);
    const bool stored = co_await setup_.setLastUsedNode(node);
    // A failed preference write leaves the connect successful but replaces the detailed outcome
    // with a plain connected one.
    if (!stored) outcome = NodeSwitchOutcome::plain(true);
  }

  if (outcome.targetConnected) {
    // The writes above suspend, so the lifecycle may have moved on since the guarded step; a
    // session that is now stale is torn down instead of being reported as connected.
    const bool current =
        co_await confirmConnectCurrent(epoch, "[Tunnel] Desktop connection lifecycle changed during durable state finalization; tearing it down",
                                       "[Tunnel] Desktop finalization teardown failed: ");
    if (!current) co_return NodeSwitchOutcome::failedOutcome();
  }

  // Also covers outcomes that did not connect, which skip the check above; they are reported as
  // plain failures once the epoch has moved.
  if (!isCurrent(epoch)) co_return NodeSwitchOutcome::failedOutcome();
  // Set before the generation test because the session really is on this node, even when a newer
  // request makes this one answer as superseded.
  if (outcome.targetConnected) lastConnectedNode_ = node;
  if (generation != connectGeneration_) co_return NodeSwitchOutcome::supersededOutcome();
  co_return outcome;
}

}  // namespace kq
