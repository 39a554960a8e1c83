#pragma once
// Tunnel, the desktop tunnel service in front of the connection manager: the screens, the tray and
// the start-up auto-connect connect and disconnect through it. It counts and numbers connect
// requests, runs them one at a time in one queue (with a mark for operations that must not be
// overtaken), and wraps every connect in fences that drop or tear down a connect whose desktop
// lifecycle moved on while it ran (sign-out, quit, a newer connect). UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/connection/node_switch_outcome.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class LastConnectFailure;
class MirdCore;
class Tunnel;
struct ConnectFences;

// The tunnel's start-up egress recovery runs: the one waiting in the queue and the one running.
// Later callers join them; each is cleared when it completes, if it is still the one stored.
struct EgressRecoveryFlight {
  std::optional<SharedTask<bool>> queued;
  std::optional<SharedTask<bool>> running;
};

// What the fences hand to the connect action.
struct TunnelConnectRequest {
  ServerNode node;
  bool inPlace = false;
  std::optional<std::string> connectionSessionId;
  RouteMode routeMode = RouteMode::rule;
  std::string coreSessionId;
};

// --- policy and reload types ---
// Upload and download rates in MiB/s since the previous sample; 0 on the first one or after a
// counter rollback.
struct TunnelTrafficRates {
  double uploadMiBps = 0;
  double downloadMiBps = 0;
  bool operator==(const TunnelTrafficRates&) const = default;
};
// --- end policy and reload types ---

// Each step defaults to the manager's (or the settings') own.
struct TunnelSetup {
  MirdCore* manager = nullptr;  // default MirdCore::instance()
  std::function<QCoro::Task<NodeSwitchOutcome>(TunnelConnectRequest request)> connectAction;  // connectWithPolicy
  std::function<QCoro::Task<bool>()> disconnectAction;                                        // userDisconnect
  std::function<QCoro::Task<bool>(std::chrono::milliseconds limit)> waitForStop;
  std::function<bool(const ServerNode& node, RouteMode routeMode)> transactionalGate;  // enqueueTransactionalEgressSwitch
  // The rule-subscription metadata gate; its refusal is an error for the caller. Default: passes.
  std::function<QCoro::Task<void>()> rulesMetadataGate;
  std::function<TunnelMode()> tunnelMode;  // the stored tunnel mode
  // The TUN preflight in TUN mode; its refusal is an error for the caller. Default: the platform's.
  std::function<QCoro::Task<void>()> tunPreflight;
  // Persistence of the selection after a connect; false when the write failed. Default: the
  // settings' last-used node with read-back.
  std::function<QCoro::Task<bool>(const ServerNode& node)> setLastUsedNode;
  // The nodes a connect-time egress recovery resolves the journal against: the cached ones, or a
  // fetch when nothing is cached. Default: none (the subscription wiring sets it).
  std::function<QCoro::Task<std::vector<ServerNode>>()> fastLoadNodes;
  // The egress layer's fail-closed hold, which blocks automatic reconnects. Default: none.
  std::function<bool()> egressFailClosedHold;
  std::function<void(std::string_view line)> log;  // default the manager's log
  LastConnectFailure* failures = nullptr;          // default LastConnectFailure::instance()
  // --- policy and reload setup ---
  // Marks a connect stage of the current connect flow (e.g. "rules_metadata"). Default: the
  // process's connect stage tracker.
  std::function<void(std::string_view stage)> markStage;
  // Upload and download rates in MiB/s since the previous call. Default: the manager's sampler.
  std::function<TunnelTrafficRates()> trafficRates;
  // --- end policy and reload setup ---
};

class Tunnel {
 public:
  static constexpr std::chrono::milliseconds kFullReconnectStopWait{12000};

  explicit Tunnel(TunnelSetup setup = {});
  ~Tunnel();
  static Tunnel& instance();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The entry of every desktop connect: counted as in flight for its whole run; errors of the
  // metadata gate, the TUN preflight and the connect go to the caller. explicitConnect: the user
  // asked for it (primary toggle, tray).
  QCoro::Task<NodeSwitchOutcome> connect(ServerNode node, std::optional<std::string> connectionSessionId,
                                         bool explicitConnect, RouteMode routeMode);
  QCoro::Task<NodeSwitchOutcome> connectGuarded(ServerNode node, std::optional<std::string> connectionSessionId,
                                                bool explicitConnect, RouteMode routeMode);
  // Asks the transactional egress gate and queues the connect body; exclusive when the gate accepts
  // or an exclusive operation is already pending, so that one is never overtaken.
  QCoro::Task<NodeSwitchOutcome> runConnectFenced(ServerNode node, RouteMode routeMode, std::uint64_t capturedEpoch,
                                                  std::int64_t connectGeneration,
                                                  std::optional<std::string> connectionSessionId);
  // The user disconnect of the manager; the two flags are accepted and ignored.
  QCoro::Task<bool> disconnect(bool = false, bool = false);
  // The manager's start-up sweep (what an unclean exit left of the desktop networking) as an
  // exclusive operation; its error goes to the caller. The start-up and the root shell both run it:
  // one after the other, so the later one finds what the earlier restored gone.
  QCoro::Task<void> recoverDesktopNetworking();

  // Runs the action once every earlier operation has finished, whatever their outcome; the
  // action's result or error goes to this caller only.
  template <typename T>
  QCoro::Task<T> runSerialized(bool exclusive, std::function<QCoro::Task<T>()> action) {
    if (exclusive) ++exclusivePending_;
    return queue_.enqueue<T>(std::function<QCoro::Task<T>()>(
        [this, exclusive, action = std::move(action)]() { return runMarked<T>(this, exclusive, action); }));
  }
  template <typename T>
  QCoro::Task<T> runExclusive(std::function<QCoro::Task<T>()> action) {
    return runSerialized<T>(true, std::move(action));
  }

  // True when no bounded teardown runs and the epoch is unchanged; otherwise logs staleLine, runs
  // the disconnect (its failure logged as errorPrefix + error) and answers false.
  QCoro::Task<bool> confirmConnectCurrent(std::uint64_t epoch, const char* staleLine, const char* errorPrefix);
  bool isCurrent(std::uint64_t epoch) const;

  static std::string newCoreSessionId();

  // The node of the running session, none when there is none.
  std::optional<ServerNode> currentNode() const;
  bool isTunnelActive() const;

  MirdCore& manager() const { return manager_; }
  std::int64_t connectGeneration() const { return connectGeneration_; }
  int exclusivePending() const { return exclusivePending_; }
  int connectsInFlight() const { return connectsInFlight_; }
  bool connectRequested() const { return connectRequested_; }
  const std::optional<ServerNode>& lastConnectedNode() const { return lastConnectedNode_; }
  std::size_t queuedOperations() const { return queue_.pending(); }

  // The start-up egress recovery with the current nodes, queued as an exclusive operation (joining
  // one that is queued or running); true when recovery is complete. The sign-in gate and the shell
  // keep automatic and pending connects off while it answers false.
  QCoro::Task<bool> recoverEgress(std::vector<ServerNode> nodes);
  // The same; direct: at once, from inside the tunnel's queue (joining only a running one).
  QCoro::Task<bool> recoverEgressWith(std::vector<ServerNode> nodes, bool direct);
  // The subscription wiring's node loader for connect-time recovery.
  void setFastLoadNodes(std::function<QCoro::Task<std::vector<ServerNode>>()> load) { setup_.fastLoadNodes = std::move(load); }
  void setRulesMetadataGate(std::function<QCoro::Task<void>()> gate) { setup_.rulesMetadataGate = std::move(gate); }

  ObservableValue<int> connectRequestCount{0};

  // --- policy and reload ---
  // The supersession guard: true at once while no bounded teardown runs and `connectEpoch` still
  // equals epoch. Otherwise onStale runs, then the teardown; an error of the teardown goes to
  // onError (never raised), and the answer is false.
  static QCoro::Task<bool> confirmConnectCurrent(ConnectFences& fences, std::uint64_t epoch,
                                                 std::function<QCoro::Task<void>()> teardown,
                                                 std::function<void()> onStale = {},
                                                 std::function<void(std::exception_ptr)> onError = {});
  // One step of a connect under the guard: none without running it when the connect is already
  // superseded; the step's result when accept rejects it; else the result only if the connect is
  // still current after the step (when it is not, the teardown has run and the answer is none).
  template <typename T>
  QCoro::Task<std::optional<T>> runConnectStepIfCurrent(std::function<bool(const T&)> accept, std::uint64_t epoch,
                                                        std::function<QCoro::Task<T>()> step,
                                                        std::function<QCoro::Task<void>()> teardown,
                                                        std::function<void()> onStale = {},
                                                        std::function<void(std::exception_ptr)> onError = {});
  // The rates of the running session in MiB/s since the previous call.
  TunnelTrafficRates trafficRates() const { return setup_.trafficRates(); }
  // --- end policy and reload ---

 private:
  template <typename T>
  static QCoro::Task<T> runMarked(Tunnel* self, bool exclusive, std::function<QCoro::Task<T>()> action) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await action();
      } catch (...) {
        error = std::current_exception();
      }
      if (exclusive) --self->exclusivePending_;
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await action());
      } catch (...) {
        error = std::current_exception();
      }
      if (exclusive) --self->exclusivePending_;
      if (error) std::rethrow_exception(error);
      co_return std::move(*value);
    }
  }

  QCoro::Task<NodeSwitchOutcome> connectOperation(ServerNode node, RouteMode routeMode, std::uint64_t epoch,
                                                  std::int64_t generation, bool inPlace,
                                                  std::optional<std::string> connectionSessionId);
  // One connect under the supersession guard: none when the lifecycle moved on before it, or after
  // it when it connected the target (then the session has been torn down).
  QCoro::Task<std::optional<NodeSwitchOutcome>> connectStepIfCurrent(std::uint64_t epoch, TunnelConnectRequest request);
  void recordConnectFailure(const std::string& reason);
  QCoro::Task<bool> recoveryBody(std::vector<ServerNode> nodes, bool direct);
  // Connect-time recovery: whether the connect may still try an in-place switch.
  QCoro::Task<bool> recoverAtConnect();
  QCoro::Task<NodeSwitchOutcome> finishTransactionalSwitch(const ServerNode& node, NodeSwitchOutcome outcome);
  void log(const std::string& line) const;
  ConnectFences& fences() const;

  MirdCore& manager_;
  TunnelSetup setup_;
  std::int64_t connectGeneration_ = 0;
  SerialQueue queue_;  // the queue's tail: operations run one after another
  int exclusivePending_ = 0;
  EgressRecoveryFlight recoveryFlight_;
  std::optional<ServerNode> lastConnectedNode_;
  int connectsInFlight_ = 0;
  bool connectRequested_ = false;
  // --- policy and reload (private) ---
  // --- end policy and reload (private) ---
};

// --- policy and reload templates ---
template <typename T>
QCoro::Task<std::optional<T>> Tunnel::runConnectStepIfCurrent(std::function<bool(const T&)> accept, std::uint64_t epoch,
                                                              std::function<QCoro::Task<T>()> step,
                                                              std::function<QCoro::Task<void>()> teardown,
                                                              std::function<void()> onStale,
                                                              std::function<void(std::exception_ptr)> onError) {
  if (!isCurrent(epoch)) co_return std::nullopt;
  T result = co_await step();
  if (!accept(result)) co_return result;
  const bool current = co_await confirmConnectCurrent(fences(), epoch, std::move(teardown), std::move(onStale),
                                                      std::move(onError));
  if (!current) co_return std::nullopt;
  co_return result;
}
// --- end policy and reload templates ---

}  // namespace kq
