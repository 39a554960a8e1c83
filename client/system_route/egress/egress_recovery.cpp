// The recovery operations of TransactionalEgressRecovery: start-up recovery, the selected-node
// replay, acknowledgements, the clean check and the host's applied bookkeeping. Each public
// operation is one item of the object's serial queue; the private bodies run inside it.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QtDebug>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/system_route/egress/egress_contract.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using Phase = TransactionalEgressHostPhase;
using Startup = TransactionalEgressStartupRecovery;

// Why a recovery stopped short of a proven state; logged with the blocked line.
[[noreturn]] void blocked(const std::string& reason) { throw StateError(reason); }

// A stored id is a digest and cannot be turned back into a node, so the id of each offered node is
// computed afresh and compared. All matches are returned because the callers treat none, one and
// several differently. An empty device id makes egressStableNodeId throw as soon as there is a
// node to test.
std::vector<ServerNode> nodesWithStableId(const std::vector<ServerNode>& nodes, const std::string& deviceId,
                                          const std::string& stableNodeId) {
  std::vector<ServerNode> matches;
  for (const ServerNode& node : nodes)
    if (egressStableNodeId(node, deviceId) == stableNodeId) matches.push_back(node);
  return matches;
}

}  // namespace

// ---- public, serialised ----

QCoro::Task<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recover(EgressOutboundTextBuilder outboundText,
                                                                                     EgressNodeLoader nodes,
                                                                                     EgressApplyStep apply,
                                                                                     EgressIdentity identity) {
  // The arguments are moved into the closure because the queue may run it later. The closure
  // refers to this object, which must therefore outlive the queued work. recoverDirect takes its
  // parameters by value and so works on its own copies.
  auto operation = [this, outboundText = std::move(outboundText), nodes = std::move(nodes), apply = std::move(apply),
                    identity = std::move(identity)]() { return recoverDirect(outboundText, nodes, apply, identity); };
  co_return co_await serialize(std::move(operation));
}

QCoro::Task<void> TransactionalEgressRecovery::writeSelectedNode(ServerNode node, EgressIdentity identity) {
  auto operation = [this, node = std::move(node), identity = std::move(identity)]() -> QCoro::Task<void> {
    return selected_.write(DurableSelectedNode::fromNode(node, identity));
  };
  co_await serialize(std::move(operation));
}

QCoro::Task<void> TransactionalEgressRecovery::commitApplied(NativeEgressSwitchResult result) {
  auto operation = [this, result = std::move(result)]() { return commitAppliedDirect(result); };
  co_await serialize(std::move(operation));
}

// Entry point for callers outside the queue. recoverSteps calls replaySelectedNode directly
// instead, because it already runs as a queue item and would otherwise wait for an item that
// cannot start before it ends. A failed replay reaches the caller as an exception here, not as a
// blocked result.
QCoro::Task<void> TransactionalEgressRecovery::replaySelectedNodeSerialized(EgressNodeLoader nodes, EgressApplyStep apply,
                                                                            EgressIdentity identity) {
  auto operation = [this, nodes = std::move(nodes), apply = std::move(apply), identity = std::move(identity)]() {
    return replaySelectedNode(nodes, apply, identity);
  };
  co_await serialize(std::move(operation));
}

// ---- bodies, inside the queue ----

QCoro::Task<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recoverDirect(
    EgressOutboundTextBuilder outboundText, EgressNodeLoader nodes, EgressApplyStep apply, EgressIdentity identity) {
  std::exception_ptr failure;
  try {
    // The co_await has to stand inside the try: exceptions from recoverSteps surface at this
    // point, and handing the task on without awaiting it would let them pass the handler.
    co_return co_await recoverSteps(std::move(outboundText), std::move(nodes), std::move(apply), std::move(identity));
  } catch (...) {
    failure = std::current_exception();
  }
  // Also to the app log: the debug console is silenced in release builds, and a blocked recovery
  // keeps the application fail-closed until the next attempt.
  const std::string line = "[TransactionalEgressRecovery] startup recovery blocked: " + errorTypeName(failure) + ": " +
                           errorText(failure);
  // The line goes in as an argument, not as the format, since error text may contain percent
  // signs.
  qDebug("%s", line.c_str());
  appLog(line);
  co_return Startup::blocked;
}

QCoro::Task<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recoverSteps(
    EgressOutboundTextBuilder outboundText, EgressNodeLoader nodes, EgressApplyStep apply, EgressIdentity identity) {
  // The core gets this identity before it is asked for its recovery state. The parsed answer is
  // not kept; a refused one stops the recovery by throwing.
  EgressConfigureResult::fromResponse(co_await core_.configure(egressConfigureRequest(identity)));
  const EgressRecoveryStatus status = EgressRecoveryStatus::fromResponse(co_await core_.recovery());

  // With nothing pending in the core, leftover intents have no operation to belong to. They are
  // removed after the replay, so a replay that throws leaves the journal as it was.
  if (status.phase == TransactionalEgressRecoveryPhase::clean) {
    co_await replaySelectedNode(nodes, apply, identity);
    co_await removeAllIntents();
    co_return Startup::ready;
  }
  if (status.scopeId != identity.scopeId) blocked("core recovery belongs to another scope");

  const std::optional<EgressIntent> found = co_await journal_.findIntent(status.operationId);
  if (!found) blocked("no host intent for the core's pending operation");
  const EgressIntent intent = *found;
  // The generation is compared only if the host recorded one. A pending intent has none and
  // passes, while an armed intent with 7 against the core's 8 is blocked.
  if (intent.accountScope != identity.accountScope || intent.airportScope != identity.airportScope ||
      intent.scopeId != status.scopeId || intent.configFingerprint != status.configFingerprint ||
      intent.protocolScope != kEgressProtocolScope ||
      (intent.generationId && *intent.generationId != status.generationId)) {
    blocked("host intent does not match the core's pending operation");
  }

  if (status.phase == TransactionalEgressRecoveryPhase::prepared) {
    if (intent.phase != Phase::pending && intent.phase != Phase::armed) {
      blocked("core asks to discard an operation the host recorded as committed");
    }
    // For an intent that is already armed this changes nothing, as its generation was just found
    // equal. A pending one takes the core's generation and is stored first, because acknowledge
    // needs a generation.
    const EgressIntent armed = intent.armedWith(status.generationId);
    if (intent.phase == Phase::pending) co_await journal_.replace(armed, intent.operationId);
    co_await acknowledge(armed, EgressAckDisposition::discarded);
    co_await ensureClean();
    co_return Startup::discardedPrepared;
  }

  const std::vector<ServerNode> candidates = co_await nodes();
  const std::vector<ServerNode> matches = nodesWithStableId(candidates, identity.deviceId, intent.stableNodeId);
  // No match and two matches both block: applying either of two nodes with one id would be a
  // guess.
  if (matches.size() != 1) blocked("committed node is not exactly one current node");
  const ServerNode node = matches.front();
  // The configuration is rebuilt from today's node and the recorded dial address, and the core
  // digests it. The comparison comes before apply, so a node that kept its id but changed its
  // settings is not applied.
  const EgressIdentityResult replayed =
      EgressIdentityResult::fromResponse(co_await core_.identity(outboundText(node, intent.dialAddress)));
  if (replayed.configFingerprint != status.configFingerprint) blocked("committed node's configuration has changed");
  // No intent has been rewritten up to here, so a failed apply leaves the journal in the phase it
  // had, and the next attempt can repeat the steps.
  if (!(co_await apply(node))) blocked("committed node could not be applied");

  // One allowed ledger step at a time, so a crash in between leaves a state the rules accept.
  EgressIntent current = intent;
  // A pending intent with core generation 7 is written three times: armed 7, committed 7, applied
  // 7. Going straight to committed is a step EgressIntent::canReplace refuses. An intent found
  // already applied is not written at all.
  if (current.phase == Phase::pending) {
    current = current.armedWith(status.generationId);
    co_await journal_.replace(current, intent.operationId);
  }
  if (current.phase == Phase::armed) {
    current = current.committed();
    co_await journal_.replace(current, intent.operationId);
  }
  if (current.phase != Phase::applied) {
    current = current.applied();
    co_await journal_.replace(current, intent.operationId);
  }
  co_await acknowledge(current, EgressAckDisposition::applied);
  co_await ensureClean();
  co_return Startup::replayedCommitted;
}

QCoro::Task<void> TransactionalEgressRecovery::replaySelectedNode(EgressNodeLoader nodes, EgressApplyStep apply,
                                                                  EgressIdentity identity) {
  const std::optional<DurableSelectedNode> record = co_await selected_.read();
  if (!record) co_return;
  // The record holds no configuration fingerprint, so scopes and node id decide alone; changed
  // settings do not stop this replay as they do for a pending operation.
  if (record->accountScope == identity.accountScope && record->airportScope == identity.airportScope &&
      record->scopeId == identity.scopeId) {
    const std::vector<ServerNode> candidates = co_await nodes();
    const std::vector<ServerNode> matches = nodesWithStableId(candidates, identity.deviceId, record->stableNodeId);
    if (!matches.empty()) {
      // One match that applies ends the replay with the record kept. Several matches, or one that
      // fails to apply, throw and also keep the record. Only a node without any match falls
      // through to the removal below.
      bool applied = false;
      if (matches.size() == 1) applied = co_await apply(matches.front());
      if (applied) co_return;
      throw StateError("authoritative selected-node replay failed");
    }
  }
  // Another scope's selection, or a node no longer offered: forget it (only while unchanged).
  co_await selected_.remove(*record);
}

// Closes an operation in a fixed order: selection stored for an applied one, core told, intent
// removed. If the core's answer is refused, the throw leaves the intent in the journal for the
// next recovery to find.
QCoro::Task<void> TransactionalEgressRecovery::acknowledge(EgressIntent intent, EgressAckDisposition disposition) {
  if (!intent.generationId) throw StateError("cannot acknowledge an intent without generation");
  if (disposition == EgressAckDisposition::applied) {
    if (intent.phase != Phase::applied) throw StateError("applied ACK requires an applied host intent");
    // Durable before the core forgets the operation: afterwards only this record names the node.
    co_await selected_.write(DurableSelectedNode::fromIntent(intent));
  }
  const std::string request = egressAckRequest(
      {intent.scopeId, intent.operationId, *intent.generationId, intent.configFingerprint, disposition});
  EgressAckResult::fromResponse(co_await core_.acknowledge(request), *intent.generationId, intent.operationId);
  co_await journal_.remove(intent);
}

// Asks the core again instead of relying on the acknowledgement. If it is still not clean, the
// throw comes before the removal, so the remaining intents survive.
QCoro::Task<void> TransactionalEgressRecovery::ensureClean() {
  const EgressRecoveryStatus status = EgressRecoveryStatus::fromResponse(co_await core_.recovery());
  if (status.phase != TransactionalEgressRecoveryPhase::clean) {
    throw StateError("Core did not become clean after recovery ack");
  }
  co_await removeAllIntents();
}

QCoro::Task<void> TransactionalEgressRecovery::removeAllIntents() { co_await journal_.removeAllIntents(); }

QCoro::Task<void> TransactionalEgressRecovery::commitAppliedDirect(NativeEgressSwitchResult result) {
  const std::optional<EgressIntent> intent = co_await journal_.findIntent(result.operationId);
  // The host must have recorded exactly this switch as committed. An intent without a generation
  // compares unequal to the result's number and is refused as well.
  if (!intent || intent->phase != Phase::committed || intent->generationId != result.generationId) {
    throw StateError("committed host intent is missing or mismatched");
  }
  const EgressIntent applied = intent->applied();
  // Applied is stored before the core is told. After a crash in between, recoverSteps accepts an
  // applied intent and goes on to the acknowledgement without rewriting it.
  co_await journal_.replace(applied, applied.operationId);
  co_await acknowledge(applied, EgressAckDisposition::applied);
}

}  // namespace kq
