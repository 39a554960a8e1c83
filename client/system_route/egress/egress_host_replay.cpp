// The host side of one transactional egress switch: every step the core takes is preceded by the
// ledger step that lets a recovery after a crash settle it (pending before arm, armed before the
// switch, committed before the answer is handed on).
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/egress/egress_arm_result.h"
#include "client/system_route/egress/egress_contract.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Scope and fingerprint come from the intent just written, so the arm request cannot disagree with
// the ledger entry. The ordered JSON type keeps insertion order, which fixes the key order of the
// text sent.
std::string armRequest(const EgressIntent& intent) {
  Json request = Json::object();
  request["schema_version"] = 1;
  request["operation_id"] = intent.operationId;
  request["scope_id"] = intent.scopeId;
  request["protocol_scope"] = kEgressProtocolScope;
  request["config_fingerprint"] = intent.configFingerprint;
  return request.dump();
}

// The outbound text is parsed again so that it travels as a nested object and not as a quoted
// string; text that does not parse throws, and by then the ledger entry is armed. An absent or
// empty session id leaves the key out altogether.
std::string switchRequest(const std::string& operationId, const std::string& outboundText,
                          const std::optional<std::string>& sessionId, bool coreAcceptsSessionIds) {
  Json request = Json::object();
  request["operation_id"] = operationId;
  request["outbound"] = Json::parse(outboundText);
  if (coreAcceptsSessionIds && sessionId && !sessionId->empty()) request["connection_session_id"] = *sessionId;
  return request.dump();
}

}  // namespace

// Runs the switch through the recovery's queue and folds whatever it throws into one exception
// type, with the original kept as its cause. The arguments are taken by value because the
// coroutine outlives the caller's expressions.
QCoro::Task<NativeEgressSwitchResult> TransactionalEgressRecovery::hostReplaySwitch(
    std::optional<std::string> sessionId, std::optional<std::string> dialAddress, ServerNode node, std::string operationId,
    std::string outboundText, EgressIdentity identity, bool coreAcceptsSessionIds) {
  // Shared with the queued body: whether the pending intent reached the ledger.
  auto intentWritten = std::make_shared<bool>(false);
  auto operation = [this, sessionId = std::move(sessionId), dialAddress = std::move(dialAddress), node = std::move(node),
                    operationId = std::move(operationId), outboundText = std::move(outboundText),
                    identity = std::move(identity), coreAcceptsSessionIds, intentWritten]() {
    return hostReplaySwitchDirect(sessionId, dialAddress, node, operationId, outboundText, identity, coreAcceptsSessionIds,
                                  intentWritten);
  };
  std::exception_ptr failure;
  try {
    co_return co_await serialize(std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag separates two kinds of failure: when the identity call or the first ledger write
  // throws it is still false, while a refused arm or a bad switch answer finds it true.
  throw TransactionalEgressReplayException(std::string(TransactionalEgressReplayException::kCode), failure,
                                           *intentWritten);
}

QCoro::Task<NativeEgressSwitchResult> TransactionalEgressRecovery::hostReplaySwitchDirect(
    std::optional<std::string> sessionId, std::optional<std::string> dialAddress, ServerNode node, std::string operationId,
    std::string outboundText, EgressIdentity identity, bool coreAcceptsSessionIds, std::shared_ptr<bool> intentWritten) {
  // Asked first because the intent needs the fingerprint; a failure here leaves the ledger
  // untouched.
  const EgressIdentityResult configuration = EgressIdentityResult::fromResponse(co_await core_.identity(outboundText));

  EgressIntent intent;
  intent.phase = TransactionalEgressHostPhase::pending;
  intent.operationId = operationId;
  intent.stableNodeId = egressStableNodeId(node, identity.deviceId);
  intent.accountScope = identity.accountScope;
  intent.airportScope = identity.airportScope;
  intent.scopeId = identity.scopeId;
  intent.configFingerprint = configuration.configFingerprint;
  intent.dialAddress = dialAddress;
  co_await journal_.writeNew(intent);
  *intentWritten = true;

  // The answer is checked against this operation and fingerprint, so an arm that belongs to
  // another operation throws and leaves the entry pending.
  const EgressArmResult arm =
      EgressArmResult::fromResponse(co_await core_.arm(armRequest(intent)), intent.configFingerprint, operationId);
  const EgressIntent armed = intent.armedWith(arm.generationId);
  // The generation has to be in the ledger before the switch is sent, or an interrupted switch
  // would leave no record of which arm it used.
  co_await journal_.replace(armed, operationId);
  if (arm.status == EgressArmStatus::alreadyCommitted) {
    // An earlier attempt of this operation already moved the core: record it, send nothing.
    co_await journal_.replace(armed.committed(), operationId);
    co_return NativeEgressSwitchResult{EgressSwitchStatus::committed, operationId, arm.generationId};
  }

  const std::string request = switchRequest(operationId, outboundText, sessionId, coreAcceptsSessionIds);
  const NativeEgressSwitchResult result = parseEgressSwitchResponse(co_await core_.switchEgress(request), operationId);
  // Tested before the status is looked at: if the arm gave generation 1 and the switch answers
  // committed with 3, this throws and the entry stays armed.
  if (result.generationId != arm.generationId) throw StateError("egress switch generation mismatch");
  switch (result.status) {
    case EgressSwitchStatus::committed:
    case EgressSwitchStatus::committedButNotPersisted:
      co_await journal_.replace(armed.committed(), operationId);
      break;
    case EgressSwitchStatus::failed:
    case EgressSwitchStatus::superseded:
      // The core did not take this switch, so the armed entry is given up through an
      // acknowledgement and not merely left behind.
      co_await acknowledge(armed, EgressAckDisposition::discarded);
      break;
    case EgressSwitchStatus::dataPlaneUnavailable:
      break;  // left armed: the core may still hold it; recovery settles it
  }
  co_return result;
}

}  // namespace kq
