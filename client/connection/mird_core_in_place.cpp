// MirdCore: the in-place paths that move a running session to another node without a restart
// (the lane split switch, the transactional egress switch, the fast TUN swap) and the TUN steps
// they share. A path that cannot go on answers none (false) and leaves the session as it was, or
// in a state the caller's full restart replaces; the core is touched only once every check that
// does not need it has passed.
#include <exception>
#include <utility>
#include <vector>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/egress_switch_support.h"
#include "client/connection/mird_core.h"
#include "client/connection/runtime_status_document.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/routing/proxy_config.h"
#include "client/system_route/egress/egress_gate.h"
#include "client/system_route/egress/egress_management_responses.h"

namespace kq {

namespace {

using Outcome = std::optional<NodeSwitchOutcome>;

// Differs from answering none: none hands the switch to the full restart, while this tells the
// caller that the old node stays in use.
NodeSwitchOutcome previousRetained() {
  NodeSwitchOutcome outcome;
  outcome.previousRetained = true;
  return outcome;
}

// For a switch that failed after the core may already have changed, so neither the old nor the new
// node can be reported as the running one.
NodeSwitchOutcome indeterminate() {
  NodeSwitchOutcome outcome;
  outcome.switchIndeterminate = true;
  return outcome;
}

std::vector<std::string> sortedList(const BypassSet& set) { return {set.begin(), set.end()}; }

// The outbound tagged `tag` in a built outbound list, or none.
std::optional<json> taggedOutbound(const json& outbounds, const char* tag) {
  // Anything but an array gives none instead of throwing. Entries without a "t" compare as null
  // and so do not match, and the first match wins.
  if (!outbounds.is_array()) return std::nullopt;
  for (const json& outbound : outbounds) {
    if (outbound.is_object() && outbound.value("t", json()) == tag) return outbound;
  }
  return std::nullopt;
}

// Matches the decision's reason exactly. A listed reason ends the lane switch with a recorded
// fallback even if the decision carries a plan; another reason lets a session that already has a
// plan go on without a new one.
bool fallbackReason(const std::string& reason) {
  for (const char* code : {"disabled_lane_capability", "lane_capability_inconsistent", "disabled_routing_capability",
                           "disabled_chain", "builder_inputs_inconsistent", "disabled_tun_bypass"}) {
    if (reason == code) return true;
  }
  return false;
}

json inPlaceSwapDetails(std::int64_t rc, std::int64_t terminated) {
  return json{{"tags", "proxy,p2"}, {"rc", rc}, {"terminated", terminated}, {"terminate_displaced", true}};
}

}  // namespace

// --- shared steps ---

json MirdCore::primaryOutboundFor(const ServerNode& node) {
  const json outbounds = ProxyConfig::instance().buildOutbounds(node, nullptr, nullptr);
  // Takes the first built outbound as the primary one. at(0) throws on an empty list, which
  // tryFastTunSwap catches as a failed preparation; the tag is also checked there, not here.
  return outbounds.at(0);
}

// Answers true only if swapToNew returned 0. On another code or an exception swapBack runs once
// and the answer is false, so false does not prove that the old outbound is back: a swap returning
// 5 followed by a failing swap back gives the same false as a clean undo.
bool MirdCore::swapOutboundWithRollback(const std::function<std::int64_t()>& swapToNew,
                                        const std::function<std::int64_t()>& swapBack) {
  try {
    if (swapToNew() == 0) return true;
  } catch (...) {
    // the swap back below undoes whatever the call did
  }
  try {
    swapBack();
  } catch (...) {
    // its outcome is not checked: the caller restarts in full
  }
  return false;
}

QCoro::Task<bool> MirdCore::isEntryPoolSwitchBlocked(ServerNode node, std::optional<ServerNode> currentNode,
                                                     std::optional<ServerNode> target) {
  // The parameters are values and the list holds copies, because the hook below suspends and the
  // session may change meanwhile. A hit on one candidate blocks the switch, including the node the
  // session dials now, since leaving a pool member matters as much as entering one.
  std::vector<ServerNode> involved{std::move(node)};
  if (session.effectiveNode) involved.push_back(*session.effectiveNode);
  if (currentNode) involved.push_back(std::move(*currentNode));
  if (target) involved.push_back(std::move(*target));
  for (const ServerNode& candidate : involved) {
    std::optional<std::string> endpoint;
    // Without a hook or a redirect the endpoint stays empty and the check rests on the node alone.
    // A redirect is passed as server and port joined by a colon, such as "host:443".
    if (hooks_.entryPoolRedirect) {
      const std::optional<ServerNode> redirected = co_await hooks_.entryPoolRedirect(candidate);
      if (redirected) endpoint = redirected->server() + ":" + std::to_string(redirected->port());
    }
    if (nodeUsesEntryPoolOrigin(&candidate, endpoint)) co_return true;
  }
  co_return false;
}

QCoro::Task<std::optional<MirdCore::TunInPlaceTarget>> MirdCore::prepareTunInPlaceTarget(ServerNode node) {
  // Preparation resolves the target while the old tunnel still carries traffic and works out which
  // bypass entries are missing. It changes no routes itself; applyTunInPlaceBypass does that with
  // the returned target, and restoreTunInPlaceBypass uses the same target to go back.
  if (session.activeMode != TunnelMode::tun || !session.nativeTunActive) co_return std::nullopt;
  ConnectStageParts& parts = stageParts();
  QCoro::Task<ServerNode> resolving =
      parts.preResolveTunNode ? parts.preResolveTunNode(node, TunnelMode::tun) : preResolveTunNode(node, TunnelMode::tun);
  ServerNode effective = co_await std::move(resolving);
  const std::vector<std::string> resolved = co_await resolveTunBypassHosts(effective);
  std::vector<std::string> addresses;
  // Blank entries are dropped so that they count neither as a resolved address nor as a bypass
  // addition.
  for (const std::string& address : resolved) {
    std::string entry = trimmed(address);
    if (!entry.empty()) addresses.push_back(std::move(entry));
  }
  std::optional<BypassSet> applied;
  if (bypass.bypassList()) applied = *bypass.bypassList();
  // The dereference of applied further down rests on this call answering none when there is no
  // applied set. None refuses the switch, and the reason is left in the session's last error.
  const std::optional<TunInPlaceBypass> widened = tunInPlaceBypassAdditions(applied, addresses);
  if (!widened) {
    session.lastErrorMessage = "transactional_tun_target_unresolved";
    log("[MirdCore] TUN in-place switch refused: target endpoint could not be resolved without releasing the current "
        "tunnel");
    co_return std::nullopt;
  }
  TunInPlaceTarget target{std::move(effective), BypassSet(addresses.begin(), addresses.end()), *applied,
                          widened->combined, widened->additions};
  co_return target;
}

QCoro::Task<TunBypassMutationOutcome> MirdCore::applyTunInPlaceBypass(TunInPlaceTarget target) {
  // With nothing to add, the running routes already cover the target, so neither the hook nor the
  // core is called and the baseline stays.
  if (target.additions.empty()) co_return TunBypassMutationOutcome::applied;
  std::optional<std::int64_t> result;
  try {
    // The whole widened set is sent, not the difference. With three applied entries and one
    // addition the list holds four, and the log shows additions=1, total=4.
    std::vector<std::string> list = sortedList(target.fullBypass);
    QCoro::Task<std::int64_t> updating =
        hooks_.updateTunBypass ? hooks_.updateTunBypass(std::move(list)) : core_->updateNativeTunBypass(std::move(list));
    result = co_await std::move(updating);
  } catch (...) {
    log("[MirdCore] TUN in-place bypass apply threw " + errorTypeName(std::current_exception()));
  }
  // Only an explicit 0 moves the recorded baseline to the widened set. A throw leaves the result
  // empty and, like a non-zero code, keeps the old baseline, so the record does not claim routes
  // the core did not confirm.
  if (result && *result == 0) {
    bypass.installSwitchedBaseline(target.fullBypass);
    ++tunStartCount_;
    log("[MirdCore] TUN in-place switch prepared host bypass routes (additions=" + std::to_string(target.additions.size()) +
        ", total=" + std::to_string(target.fullBypass.size()) + ")");
    co_return TunBypassMutationOutcome::applied;
  }
  if (result) {
    log("[MirdCore] TUN in-place bypass apply returned " + std::to_string(*result) +
        " (may_have_mutated=" + (bypassUpdateMayHaveMutated(*result) ? "true" : "false") + ")");
  }
  log("[MirdCore] TUN in-place switch kept the current connection: host bypass apply failed; session-owned cleanup "
      "retains any partially-applied routes (additions=" +
      std::to_string(target.additions.size()) + ")");
  co_return TunBypassMutationOutcome::rejectedAndRestored;
}

QCoro::Task<bool> MirdCore::restoreTunInPlaceBypass(TunInPlaceTarget target, std::string reason) {
  // The mirror of the apply step: nothing was added, so there is nothing to take back and the
  // restore counts as done.
  if (target.additions.empty()) co_return true;
  std::optional<std::int64_t> result;
  try {
    // Sends the earlier set whole, which drops the additions by leaving them out. The target was
    // passed by value, so this set is still the one captured before the apply.
    std::vector<std::string> list = sortedList(target.previousBypass);
    QCoro::Task<std::int64_t> updating =
        hooks_.updateTunBypass ? hooks_.updateTunBypass(std::move(list)) : core_->updateNativeTunBypass(std::move(list));
    result = co_await std::move(updating);
  } catch (...) {
    log("[MirdCore] TUN in-place bypass restore (" + reason + ") threw " + errorTypeName(std::current_exception()));
  }
  // The baseline goes back only on a confirmed 0. Otherwise it stays at the widened set, because
  // the core may still hold those routes, and the caller gets false.
  if (result && *result == 0) {
    bypass.installSwitchedBaseline(target.previousBypass);
    ++tunStartCount_;
    log("[MirdCore] TUN in-place bypass restored after " + reason + " (removed=" + std::to_string(target.additions.size()) +
        ", total=" + std::to_string(target.previousBypass.size()) + ")");
    co_return true;
  }
  log("[MirdCore] TUN in-place bypass restore (" + reason + ") could not be confirmed; the data plane is no longer trusted");
  co_return false;
}

// The node address set of the session gains `addresses`; the applied bypass set stays as it is.
static void addNodeAddresses(BypassReconciler& bypass, const BypassSet& addresses) {
  BypassSet nodeAddresses = bypass.bypassNodeAddresses();
  const std::size_t before = nodeAddresses.size();
  nodeAddresses.insert(addresses.begin(), addresses.end());
  // Insertion can only grow the set, so an equal size means each address was already known and the
  // baseline need not be installed again. Two known addresses plus a repeated one are still two.
  if (nodeAddresses.size() == before) return;
  const BypassSet applied = bypass.bypassList() ? *bypass.bypassList() : BypassSet{};
  // installBaseline takes the three sets together, so the applied set and the control plane
  // entries are read back and passed unchanged; only the node addresses differ.
  bypass.installBaseline(applied, std::move(nodeAddresses), bypass.bypassControlPlaneEntries());
}

// --- transactional egress switch ---

QCoro::Task<std::optional<NodeSwitchOutcome>> MirdCore::tryTransactionalSwitch(ServerNode node, bool switchAccepted,
                                                                               std::optional<std::string> sessionId,
                                                                               std::string attemptId, TunnelMode mode) {
  // Until the replay, answering none hands the switch to the full restart. Once the bypass has
  // been widened, the exits for a changed pool mapping, a replay failure that changed nothing and
  // a switch that was not committed each try to restore it first, so a new exit after that point
  // has to decide about the routes as well.
  if (!switchAccepted) co_return std::nullopt;
  if (!core_->loaded() || !core_->hasTransactionalEgressAbi() || !egressRecovery().complete()) co_return std::nullopt;

  const std::optional<EgressIdentity> identity = co_await deriveEgressIdentity();
  const std::optional<EgressIdentity> configured = egressRecovery().currentIdentity();
  // The identity derived now must have the same scope as the one the recovery is set up for.
  // Otherwise the switch would be recorded against the recovery state of another scope.
  if (!identity || !configured || identity->scopeId != configured->scopeId) co_return std::nullopt;

  std::optional<json> capabilities;
  try {
    capabilities = refreshCapabilities(false, true);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!supportsTransactionalEgressSwitch(capabilities)) co_return std::nullopt;
  if (!session.activeNode) co_return std::nullopt;
  // A copy, since the session's active node may be replaced while this coroutine is suspended in
  // the awaits below.
  const ServerNode current = *session.activeNode;

  // The pool check runs three times: here before any target exists, again once the target is
  // resolved, and again after the routes were widened. Each await in between leaves time for the
  // mapping to change.
  const bool poolMember = co_await isEntryPoolSwitchBlocked(node, current, std::nullopt);
  if (poolMember) {
    log("[MirdCore] transactional in-place switch refused: entry-pool member is not durably pinned; using full restart");
    co_return std::nullopt;
  }
  if (mode != session.activeMode) co_return std::nullopt;

  // A chained exit is dialled through the host's own outbound chain, which a single-outbound
  // switch would drop: any exit in use, or a chain state that cannot be read, refuses.
  ConnectStageParts& parts = stageParts();
  if (!parts.subscriptionsLoaded || !parts.subscriptionsLoaded()) co_return std::nullopt;
  if (parts.chainExitStatus) {
    std::optional<ServerNode> exit;
    bool chainProblem = false;
    try {
      QCoro::Task<std::optional<ServerNode>> checking = parts.chainExitStatus(OutboundChainCapability::parse(capabilities));
      exit = co_await std::move(checking);
    } catch (...) {
      chainProblem = true;
    }
    if (chainProblem || exit) co_return std::nullopt;
  }

  const bool tun = mode == TunnelMode::tun;
  std::optional<TunInPlaceTarget> tunTarget;
  ServerNode targetNode = node;
  // In TUN mode this stays the active node, which after an in-place TUN switch is already the
  // resolved one. In the other modes it becomes the effective node, or the active node resolved
  // again if none is recorded.
  ServerNode currentTarget = current;
  if (tun) {
    tunTarget = co_await prepareTunInPlaceTarget(node);
    if (!tunTarget) co_return std::nullopt;
    targetNode = tunTarget->effectiveNode;
  } else {
    targetNode = co_await resolveEntryPoolHost(node);
    if (session.effectiveNode) {
      currentTarget = *session.effectiveNode;
    } else {
      currentTarget = co_await resolveEntryPoolHost(current);
    }
  }
  // A running native TUN skips the preflight proof here. It is asked for only later, if the core
  // does not commit and the old routes have been restored.
  if (!(tun && session.nativeTunActive) && !nodePairHasProvenPreflight(currentTarget, targetNode)) co_return std::nullopt;

  const bool remapped = co_await isEntryPoolSwitchBlocked(node, current, targetNode);
  if (remapped) {
    log("[MirdCore] transactional switch refused: entry-pool mapping changed during target preparation; using full "
        "restart");
    co_return std::nullopt;
  }

  std::string targetText;
  try {
    // This text serves twice: it is compared with the current node's text to find a no-op, and it
    // is handed to the replay as the target.
    targetText = egressOutboundText(targetNode, std::nullopt);
  } catch (...) {
    // A node without an outbound: the full connect reports it.
    co_return std::nullopt;
  }
  bool exactNoOp = false;
  try {
    // Both the outbound text and the session id must be equal. The same node under a new id, or
    // with no id given while the session has one, is still a real switch. A comparison that throws
    // leaves exactNoOp false and the switch goes on.
    exactNoOp = egressOutboundText(currentTarget, std::nullopt) == targetText && sessionId == session.connectionSessionId;
  } catch (...) {
    log("[MirdCore] Exact in-place no-op comparison failed with " + errorTypeName(std::current_exception()) +
        "; continuing with transactional publication");
  }
  if (exactNoOp) {
    if (tun && bypass.bypassList()) {
      // No routes were widened on this path, so only addresses already in the applied bypass may
      // be recorded as node addresses. If the target has two and one is applied, just that one is
      // added.
      BypassSet known;
      for (const std::string& address : tunTarget->targetAddresses) {
        if (bypass.bypassList()->count(address)) known.insert(address);
      }
      addNodeAddresses(bypass, known);
    }
    session.activeNode = tun ? targetNode : node;
    session.effectiveNode = targetNode;
    if (sessionId) session.connectionSessionId = sessionId;
    session.lastErrorMessage.reset();
    co_return NodeSwitchOutcome::plain(true);
  }

  if (tun) {
    // The routes must be in place before the core dials the new server; otherwise its traffic
    // could be drawn into the tunnel it is meant to carry.
    const TunBypassMutationOutcome widened = co_await applyTunInPlaceBypass(*tunTarget);
    if (widened == TunBypassMutationOutcome::rejectedAndRestored) co_return previousRetained();
  }
  const bool remappedLate = co_await isEntryPoolSwitchBlocked(node, current, targetNode);
  if (remappedLate) {
    log("[MirdCore] transactional switch aborted: entry-pool mapping changed during host preparation; using full restart");
    if (tun) co_await restoreTunInPlaceBypass(*tunTarget, "transactional-entry-pool-mapping-changed");
    co_return std::nullopt;
  }

  std::optional<std::string> dialAddress;
  // Set only when resolution changed the server, for instance from a host name to an address. The
  // replay receives the original node, so the resolved address has to travel separately.
  if (tun && targetNode.server() != node.server()) dialAddress = targetNode.server();
  std::optional<NativeEgressSwitchResult> result;
  // The handler only notes the failure, because co_await is not allowed inside a catch block and
  // the route restore after it must be awaited.
  std::optional<std::string> failureLine;
  bool failureMutated = false;
  try {
    std::shared_ptr<TransactionalEgressRecovery> recovery = co_await transactionalEgressContract();
    QCoro::Task<NativeEgressSwitchResult> switching =
        recovery->hostReplaySwitch(sessionId, dialAddress, node, attemptId, targetText, *identity,
                                   core_->supportsEgressConnectionSession());
    result = co_await std::move(switching);
  } catch (const TransactionalEgressReplayException& failure) {
    failureLine = "[MirdCore] Transactional egress host replay failed: " + failure.code() +
                  "; cause=" + errorTypeName(failure.cause());
    failureMutated = failure.mayHaveMutated();
  }
  if (failureLine) {
    log(*failureLine);
    // No restore here: the core may already be dialling the new server and would then need the
    // widened routes.
    if (failureMutated) co_return indeterminate();
    if (tun) co_await restoreTunInPlaceBypass(*tunTarget, "transactional-switch-journal-failed");
    co_return previousRetained();
  }

  switch (result->status) {
    case EgressSwitchStatus::committed:
    case EgressSwitchStatus::committedButNotPersisted:
      // Further transactional switches wait for the applied acknowledgement.
      egressRecovery().clear();
      // Both committed statuses mean the core has moved to the new node, so the session follows
      // even if the result was not persisted. In TUN mode the resolved node becomes the active one
      // too.
      session.activeNode = tun ? targetNode : node;
      session.effectiveNode = targetNode;
      if (sessionId) session.connectionSessionId = sessionId;
      resetProbeState();
      if (tun) {
        // Unlike the no-op path, the whole address set can be recorded, since the bypass was
        // widened to cover it before the switch.
        addNodeAddresses(bypass, tunTarget->targetAddresses);
        startTunMemoryWatchdog(targetNode);
      }
      session.activeOutbound = "p0";
      session.lastErrorMessage.reset();
      break;
    case EgressSwitchStatus::failed:
    case EgressSwitchStatus::superseded:
      if (tun) {
        const bool restored = co_await restoreTunInPlaceBypass(*tunTarget, "transactional-switch-not-committed");
        if (!restored) co_return previousRetained();
        // The proof skipped earlier for a running TUN is asked for now. Without it the answer is
        // none, so the full restart takes over instead of the failed result being reported.
        if (session.nativeTunActive && !nodePairHasProvenPreflight(currentTarget, targetNode)) co_return std::nullopt;
      }
      break;
    case EgressSwitchStatus::dataPlaneUnavailable:
      break;  // the intent stays armed for the recovery
  }
  const NativeEgressSwitchResult answered = *result;
  co_return NodeSwitchOutcome::fromEgressSwitch(answered);
}

// --- fast TUN swap ---

QCoro::Task<bool> MirdCore::tryFastTunSwap(ServerNode node, std::uint64_t epoch, std::optional<std::string> sessionId) {
  // False once a teardown is in flight or another connect has moved the epoch on: an attempt
  // started at epoch 7 stops when the fence reads 8. It is asked again after awaits because either
  // can happen while this coroutine is suspended.
  auto stillCurrent = [this, epoch] { return fences_->boundedTeardownsInFlight == 0 && fences_->connectEpoch == epoch; };
  if (!session.isRunning || !session.nativeTunActive || session.activeMode != TunnelMode::tun ||
      session.chainExitActive) {
    co_return false;
  }
  if (!core_->loaded() || !canSwapOutboundInPlace(*core_)) co_return false;
  ConnectStageParts& parts = stageParts();
  if (!parts.subscriptionsLoaded || !parts.subscriptionsLoaded()) co_return false;
  if (!parts.chainExitIsHostOwned || parts.chainExitIsHostOwned()) co_return false;
  // A non-empty current session id is required because the rollback sends the old outbound back
  // under that id.
  if (!session.activeNode || !session.connectionSessionId || session.connectionSessionId->empty()) co_return false;
  const ServerNode current = *session.activeNode;
  const std::string currentSessionId = *session.connectionSessionId;

  std::optional<json> capabilities;
  try {
    capabilities = refreshCapabilities(false, true);
  } catch (...) {
    co_return false;
  }
  if (!supportsRulePreservingOutboundSwap(capabilities)) co_return false;
  // A core with the transactional interface takes this path only while its recovery is current and
  // the switch is supported; a core without it skips both conditions.
  if (core_->hasTransactionalEgressAbi() &&
      (!isEgressRecoveryCurrent() || !supportsTransactionalEgressSwitch(capabilities))) {
    co_return false;
  }
  // Asks for the status at this moment, because the swap keeps the adapter and routes and so
  // cannot mend a tunnel that already has a problem.
  if (tunDataPlaneProblem(freshRuntimeStatus())) co_return false;

  const bool poolMember = co_await isEntryPoolSwitchBlocked(node, current, std::nullopt);
  if (poolMember) {
    log("[MirdCore] fast TUN swap refused: entry-pool member is not durably pinned; using full restart");
    co_return false;
  }

  const std::optional<TunInPlaceTarget> target = co_await prepareTunInPlaceTarget(node);
  if (!target) co_return false;
  json next;
  json previous;
  try {
    next = primaryOutboundFor(target->effectiveNode);
    // The way back is built before anything changes, so a failure to build it ends the attempt
    // while the old node is still in place.
    previous = primaryOutboundFor(current);
  } catch (...) {
    log("[MirdCore] fast TUN preparation failed: " + errorTypeName(std::current_exception()));
    co_return false;
  }
  // The rollback outbound must pass the same test as the new one, so that both directions replace
  // the same tag and neither depends on proxySettings.
  for (const json* outbound : {&next, &previous}) {
    if (outbound->value("t", json()) != "p0" || outbound->contains("proxySettings")) co_return false;
  }
  // The last exit that needs no cleanup. From the apply step on, a changed epoch or pool mapping
  // has to restore the bypass before leaving.
  if (!stillCurrent()) co_return false;
  const std::string swapSessionId = sessionId ? *sessionId : currentSessionId;

  const TunBypassMutationOutcome widened = co_await applyTunInPlaceBypass(*target);
  if (widened != TunBypassMutationOutcome::applied) co_return false;
  if (!stillCurrent()) {
    co_await restoreTunInPlaceBypass(*target, "fast-swap-epoch-changed");
    co_return false;
  }
  const bool remapped = co_await isEntryPoolSwitchBlocked(node, current, target->effectiveNode);
  if (remapped) {
    log("[MirdCore] fast TUN swap aborted: entry-pool mapping changed during host preparation; restoring routes and "
        "using full restart");
    co_await restoreTunInPlaceBypass(*target, "fast-swap-entry-pool-mapping-changed");
    co_return false;
  }
  addNodeAddresses(bypass, target->targetAddresses);

  auto swapTo = [this](const json& outbound, const std::string& id) -> std::int64_t {
    if (hooks_.swapOutbound) return hooks_.swapOutbound(outboundWithSession(outbound, id).dump());
    return swapOutboundWithSession(*core_, outbound, id);
  };
  // Each direction carries its own session id. Switching from id "a" to "b", the new outbound is
  // sent with "b" and the rollback with "a".
  const bool swapped = swapOutboundWithRollback([&] { return swapTo(next, swapSessionId); },
                                                [&] { return swapTo(previous, currentSessionId); });
  if (!swapped) {
    // The widened bypass stays: the full restart that follows replaces it.
    log("[MirdCore] fast TUN swap not confirmed; using owned full restart");
    co_return false;
  }
  // An overtaken attempt must not write the session fields below, which belong to the newer one,
  // even though its own swap succeeded.
  if (!stillCurrent()) co_return false;
  session.activeNode = target->effectiveNode;
  session.effectiveNode = target->effectiveNode;
  session.connectionSessionId = swapSessionId;
  resetProbeState();
  startTunMemoryWatchdog(target->effectiveNode);
  session.lastErrorMessage.reset();
  log("[MirdCore] fast TUN swap committed; adapter/routes/rules preserved");
  co_return true;
}

// --- lane split switch ---

bool MirdCore::laneConfigsMatch(const std::string& acceptedText, const std::string& newText) const {
  // Text that does not parse counts as a mismatch, so the caller falls back instead of swapping
  // against a configuration it could not compare.
  json accepted;
  json next;
  try {
    accepted = json::parse(acceptedText);
    next = json::parse(newText);
  } catch (...) {
    log("[MirdCore] lane full-config comparison failed: " + errorTypeName(std::current_exception()));
    return false;
  }
  return kq::laneConfigsMatch(accepted, next, [this](const std::string& line) { log(line); });
}

bool MirdCore::updateLaneClientIdentity(const ServerNode& node) {
  ConnectStageParts& parts = stageParts();
  try {
    if (parts.updateBundleIdentity) parts.updateBundleIdentity(node);
  } catch (...) {
    log("[MirdCore] lane updateClientIdentity failed (non-fatal): " + errorText(std::current_exception()));
    return true;
  }
  // False comes only from an engaged kill switch, read after an update that did not throw. An
  // update that throws is logged and lets the switch go on.
  return !(hooks_.remoteKillSwitchEngaged && hooks_.remoteKillSwitchEngaged());
}

// Builds the full configuration for the target, compares it with the accepted one, swaps both lane
// outbounds in one batch, reloads the routing if it differs and commits the session last. Up to
// the swap the work is planning that a fallback can drop; after it, the session state has to
// follow what the core now runs.
QCoro::Task<std::optional<NodeSwitchOutcome>> MirdCore::tryLaneSplitSwitch(ServerNode node, std::uint64_t epoch,
                                                                           std::optional<std::string> sessionId,
                                                                           TunnelMode mode) {
  if (!session.isRunning || !session.activeNode || mode != session.activeMode || session.chainExitActive) {
    co_return std::nullopt;
  }
  const bool sessionPlanned = lanes.laneState.plan.has_value();
  auto record = [this](const std::string& reason, const json& details) {
    if (hooks_.recordLaneDiagnostic) hooks_.recordLaneDiagnostic(reason, details);
  };
  auto fallBack = [&record]() -> Outcome {
    record("lane_node_switch_fallback_restart", json::object());
    return std::nullopt;
  };
  // Records the fallback only for a session already running a lane plan. One without a plan leaves
  // quietly, as it may simply not be a case for this path.
  auto giveUp = [&]() -> Outcome { return sessionPlanned ? fallBack() : std::nullopt; };
  auto stillCurrent = [this, epoch] { return fences_->boundedTeardownsInFlight == 0 && fences_->connectEpoch == epoch; };

  // A lane swap that answered "unavailable" can only have met a core without the batch swap,
  // which the capability check below refuses on every attempt.
  const bool killSwitch = hooks_.remoteKillSwitchEngaged && hooks_.remoteKillSwitchEngaged();
  // laneSwapStateUnknown is set below when a swap's effect could not be learned. While it holds,
  // no further lane swap is tried, because the outbounds in the core are not known.
  if (killSwitch || lanes.laneSwapStateUnknown || !stillCurrent()) co_return giveUp();

  std::optional<json> capabilities;
  try {
    capabilities = refreshCapabilities(false, true);
  } catch (...) {
    co_return giveUp();
  }
  std::optional<json> laneCapability;
  if (capabilities && hooks_.laneSplitCapability) laneCapability = hooks_.laneSplitCapability(*capabilities);
  const RoutingCapability routing = capabilities ? parseRoutingCapability(*capabilities) : RoutingCapability{};
  ConnectStageParts& parts = stageParts();
  const bool chainHostOwned = !parts.chainExitIsHostOwned || parts.chainExitIsHostOwned();
  if (!laneCapability || !core_->loaded() || !core_->hasSlot("dravi_swap_outbounds") || chainHostOwned) {
    co_return giveUp();
  }

  // Stays empty outside TUN mode, where no host bypass is involved. In TUN mode a private IPv4
  // literal passes at once, and any other server passes only if the bypass filter keeps it.
  std::function<bool(const ServerNode&)> bypassFilter;
  if (mode == TunnelMode::tun) {
    bypassFilter = [](const ServerNode& candidate) {
      const std::string server = trimmed(candidate.server());
      if (isIpv4Literal(server) && isPrivateRangeAddress(server)) return true;
      return !filterBypassEntries({server}, "lane node switch planning").empty();
    };
  }
  const LaneSwitchDecision decision =
      hooks_.decideLaneSplit ? hooks_.decideLaneSplit(node, *laneCapability, bypassFilter) : LaneSwitchDecision{};
  // Neither the session nor the decision has a plan, so there is nothing to split and no fallback
  // is recorded.
  if (!sessionPlanned && !decision.plan) co_return std::nullopt;
  if (fallbackReason(decision.reason)) co_return fallBack();
  // A session's first split needs new routing rules as well as new outbounds, so it requires a
  // core that can reload routing while running.
  if (!sessionPlanned && !routing.hotReloadSupported) co_return fallBack();

  try {
    RoutingRulesPack rules;
    if (hooks_.loadRoutingRules) {
      QCoro::Task<RoutingRulesPack> loading = hooks_.loadRoutingRules();
      rules = co_await std::move(loading);
    }
    rules = withDefaultGroupToggles(std::move(rules), parts);

    ServerNode effective = node;
    if (mode == TunnelMode::tun) {
      QCoro::Task<ServerNode> resolving =
          parts.preResolveTunNode ? parts.preResolveTunNode(node, mode) : preResolveTunNode(node, mode);
      effective = co_await std::move(resolving);
    } else {
      effective = co_await resolveEntryPoolHost(node);
    }
    // A node chosen by the decision replaces the one resolved above.
    if (decision.node) effective = *decision.node;

    std::optional<LaneSplitPlan> plan = decision.plan;
    // When the decision brings no plan, the session's own plan is carried over to the new node, so
    // the split does not vanish just because the node changed.
    if (!plan && sessionPlanned) plan = LaneSplitPlan::withNode(*lanes.laneState.plan, effective);
    if (plan && lanes.laneRuleSet) plan = LaneSplitPlan::withLaneRuleSet(*plan);
    if (plan && lanes.laneIpSet) plan = LaneSplitPlan::withLaneIpSet(*plan, effective.protocol());

    if (!session.configText) co_return fallBack();
    // The session keeps its lane artefacts only in their installed form; a build without them
    // differs from the accepted document wherever they appear, which falls back below.
    QCoro::Task<CoreConfigBuild> building =
        buildCoreConfig(effective, capabilities, sessionId, std::nullopt, std::nullopt, plan, rules);
    const CoreConfigBuild build = co_await std::move(building);
    // Compared before the identity update and the swap, so a difference the in-place path cannot
    // take on leads to the restart with the core's outbounds untouched.
    if (!laneConfigsMatch(*session.configText, build.configuration)) co_return fallBack();
    if (!updateLaneClientIdentity(node)) co_return fallBack();

    auto laneOutbounds = [this](const ServerNode& entry, const std::optional<LaneSplitPlan>& lanePlan) {
      if (lanePlan && hooks_.buildLaneOutbounds) return hooks_.buildLaneOutbounds(entry, *lanePlan);
      return ProxyConfig::instance().buildOutbounds(entry, nullptr, lanePlan ? &*lanePlan : nullptr);
    };
    const json built = laneOutbounds(effective, plan);
    const std::optional<json> newPrimary = taggedOutbound(built, "p0");
    if (!newPrimary) co_return fallBack();
    std::optional<json> newLane = plan ? taggedOutbound(built, "p2") : std::nullopt;
    // Without a plan the second lane becomes a copy of the primary outbound under its own tag, so
    // both lanes lead to the same node and the batch still has two entries.
    if (!plan) {
      newLane = *newPrimary;
      (*newLane)["t"] = "p2";
    }
    if (!newLane) co_return fallBack();

    // The running outbounds are rebuilt from the node the session dials and its plan, not read
    // from the core.
    const ServerNode& sessionEntry = session.effectiveNode ? *session.effectiveNode : *session.activeNode;
    const json running = laneOutbounds(sessionEntry, lanes.laneState.plan);
    std::vector<json> currentOutbounds;
    if (auto primary = taggedOutbound(running, "p0")) currentOutbounds.push_back(*primary);
    // Without a session plan the list holds at most one entry, so the size test below fails and
    // the first split always swaps, even if the primary outbound is unchanged.
    if (sessionPlanned) {
      if (auto lane = taggedOutbound(running, "p2")) currentOutbounds.push_back(*lane);
    }
    const bool sameOutbound = currentOutbounds.size() == 2 && sameOutbounds(currentOutbounds[0], *newPrimary) &&
                              sameOutbounds(currentOutbounds[1], *newLane);

    std::vector<RuleSubscriptionSnapshotItem> subscriptions;
    if (hooks_.userSubscriptionSnapshot) {
      QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> reading = hooks_.userSubscriptionSnapshot();
      subscriptions = co_await std::move(reading);
    }
    auto laneRouting = [&](const std::optional<LaneSplitPlan>& lanePlan) {
      // The request points at local rules, plan and subscriptions, so the builder must be done
      // with them when it returns.
      const RoutingSectionRequest request{session.chainExitBlocksUdp, session.routeMode == RouteMode::rule,
                                          lanePlan ? &*lanePlan : nullptr, session.routeMode, routing, rules.get(),
                                          &subscriptions};
      return hooks_.buildRoutingSection
                 ? hooks_.buildRoutingSection(request)
                 : ProxyConfig::instance().buildRouting(request.blockUdp, request.ruleMode, request.plan,
                                                        request.routeMode, request.capability, request.rules,
                                                        request.subscriptions);
    };
    // The section the core last accepted is preferred. If none is stored it is rebuilt with the
    // same rules and subscriptions as the new one, so the comparison shows what the plan changes.
    const json currentRouting = session.acceptedRouting ? *session.acceptedRouting : laneRouting(lanes.laneState.plan);
    const json newRouting = laneRouting(plan);
    const bool routingChanges = stripVolatileOutboundKeys(currentRouting).dump() != stripVolatileOutboundKeys(newRouting).dump();
    // Tested before the swap; otherwise the outbounds could move to the new node while the routing
    // had no way to follow.
    if (routingChanges && !routing.hotReloadSupported) co_return fallBack();
    const bool idChanges = sessionId && sessionId != session.connectionSessionId;
    // The new session id travels with the swap request. Equal outbounds mean no swap, so nothing
    // would carry the id to the core.
    if (sameOutbound && idChanges) co_return fallBack();

    bool swappedNow = false;
    json swapDetails;
    if (!sameOutbound) {
      if (mode == TunnelMode::tun) {
        std::vector<ServerNode> lanesNodes{effective};
        if (plan) lanesNodes.push_back(plan->node);
        bool bypassed = false;
        // Both lanes' servers need their bypass before the swap. Without the hook the switch falls
        // back, and the servers stay in the pending additions instead of being cleared as on other
        // exits.
        if (hooks_.laneSwapBypass) {
          QCoro::Task<bool> preparing = hooks_.laneSwapBypass(lanesNodes);
          bypassed = co_await std::move(preparing);
        }
        if (!bypassed) {
          for (const ServerNode& laneNode : lanesNodes) bypass.pendingBypassAdditions().insert(laneNode.server());
          co_return fallBack();
        }
      }
      std::optional<std::string> swapId = sessionId ? sessionId : session.connectionSessionId;
      // The request carries an id only if it is not empty and the core supports the swap that
      // preserves rules. The session's id is later updated only if one was sent.
      if (!swapId || swapId->empty() || !supportsRulePreservingOutboundSwap(capabilities)) swapId.reset();
      std::string request = buildLaneSwapRequest({*newPrimary, *newLane}, true, swapId);
      // The last check before the core is touched; an attempt overtaken here drops its pending
      // additions.
      if (!stillCurrent()) {
        bypass.pendingBypassAdditions().clear();
        co_return fallBack();
      }
      const LaneSwapResult swap = co_await swapLaneOutbounds(std::move(request));
      switch (swap.kind) {
        case LaneSwapResult::Kind::swapped:
          laneStatus.reset(std::nullopt, false);
          if (swapId) session.connectionSessionId = swapId;
          swappedNow = true;
          swapDetails = inPlaceSwapDetails(swap.terminated, swap.terminated);
          break;
        case LaneSwapResult::Kind::rejected:
        case LaneSwapResult::Kind::unavailable:
          // The old outbounds are given up for a restart, so the new addresses are left pending on
          // this exit. An outbound without a text address is passed over.
          for (const json* outbound : std::initializer_list<const json*>{&*newPrimary, &*newLane}) {
            const json address = outbound->value("a", json());
            if (address.is_string()) bypass.pendingBypassAdditions().insert(address.get<std::string>());
          }
          co_return fallBack();
        case LaneSwapResult::Kind::stateUnknown:
          // The flag outlives this call and blocks later lane swaps. The answer is none, and the
          // diagnostic recorded is this one instead of the usual fallback.
          lanes.laneSwapStateUnknown = true;
          record("lane_swap_state_unknown", inPlaceSwapDetails(swap.rc, 0));
          co_return std::nullopt;
      }
    }

    // Runs after the swap, so connectionSessionId already holds an id sent with it. The swap
    // diagnostic is written only when outbounds were really exchanged.
    auto commit = [&](const std::optional<LaneSplitPlan>& committedPlan) {
      commitNodeSwitch(session.connectionSessionId, effective, node, decision.poolKey, swappedNow,
                       decision.plan.has_value(), committedPlan);
      if (swappedNow) record("lane_node_switch_swap", swapDetails);
    };
    // The reload follows the swap, so rules that name the second lane find its outbound in place.
    // The document carries only the routing section.
    if (routingChanges) {
      json document = json::object();
      document["R"] = newRouting;
      std::string text = document.dump();
      const std::int64_t code = co_await reloadCoreRouting(std::move(text));
      // The outbounds have already moved, so the switch still counts as done. acceptedRouting
      // keeps the earlier section, and a session that had no plan gets none, because the rules
      // that would split its traffic were not taken.
      if (code != 0) {
        record("lane_reload_failed", json::object());
        bypass.pendingBypassAdditions().clear();
        if (!sessionPlanned) plan.reset();
        session.configText = build.configuration;
        commit(plan);
        co_return NodeSwitchOutcome::plain(true);
      }
      session.acceptedRouting = newRouting;
    }
    if (sameOutbound && !idChanges) record("lane_swap_noop_skipped", json::object());
    session.configText = build.configuration;
    commit(plan);
    co_return NodeSwitchOutcome::plain(true);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log("[MirdCore] lane node switch preparation failed: " + errorTypeName(error) + "\n" + errorText(error));
  }
  // Reached only after an exception, as the paths inside the try block return on their own.
  // Pending additions are dropped and the restart starts from the applied set.
  bypass.pendingBypassAdditions().clear();
  co_return fallBack();
}

}  // namespace kq
