/*
 * Builds the outcomes of connects and node switches and decides which of them call for a full
 * reconnect. Each factory starts from an outcome with all flags clear and sets only what applies.
 * fromEgressSwitch also keeps the core's result, which requiresFullReconnect later reads back.
 */
#include "client/connection/node_switch_outcome.h"

#include <utility>

namespace kq {

NodeSwitchOutcome NodeSwitchOutcome::plain(bool targetConnected) {
  NodeSwitchOutcome outcome;
  outcome.targetConnected = targetConnected;
  return outcome;
}

NodeSwitchOutcome NodeSwitchOutcome::appliedWithNotice(std::string notice) {
  NodeSwitchOutcome outcome;
  outcome.targetConnected = true;
  outcome.notice = std::move(notice);
  return outcome;
}

NodeSwitchOutcome NodeSwitchOutcome::failedOutcome() {
  NodeSwitchOutcome outcome;
  outcome.failed = true;
  return outcome;
}

NodeSwitchOutcome NodeSwitchOutcome::supersededOutcome() {
  NodeSwitchOutcome outcome;
  outcome.previousRetained = true;
  outcome.failed = true;
  outcome.superseded = true;
  return outcome;
}

NodeSwitchOutcome NodeSwitchOutcome::fromEgressSwitch(const NativeEgressSwitchResult& result) {
  NodeSwitchOutcome outcome;
  // Kept for every status, failures included, since the flags alone do not tell an unavailable
  // data plane from other failures.
  outcome.switchOutcome = result;
  switch (result.status) {
    case EgressSwitchStatus::committed:
      outcome.targetConnected = true;
      break;
    case EgressSwitchStatus::committedButNotPersisted:
      // Still a success: the traffic has moved, and only the saved selection lags behind, which
      // the notice reports.
      outcome.targetConnected = true;
      outcome.notice =
          "The new egress is active, but saving the selection is pending durable reconciliation (operation=" +
          result.operationId + ", generation=" + std::to_string(result.generationId) + ").";
      break;
    case EgressSwitchStatus::failed:
    case EgressSwitchStatus::superseded:
      // A superseded switch result is mapped like a failed one; the superseded flag is set only by
      // supersededOutcome.
      outcome.previousRetained = true;
      outcome.failed = true;
      break;
    case EgressSwitchStatus::dataPlaneUnavailable:
      // previousRetained stays false, because the old session cannot be counted on either.
      outcome.failed = true;
      break;
  }
  return outcome;
}

bool NodeSwitchOutcome::requiresFullReconnect(const NodeSwitchOutcome& outcome) {
  // switchIndeterminate is set by none of the factories here, so a caller has to set it on the
  // outcome itself.
  return outcome.switchIndeterminate ||
         (outcome.switchOutcome && outcome.switchOutcome->status == EgressSwitchStatus::dataPlaneUnavailable);
}

}  // namespace kq
