/*
 * Proves for one sign-in and airport that host and native core agree, and remembers which ones the
 * proof was for. A recovery clears the flag, initialises the core and then splits: a core with the
 * transactional interface goes through replay, any other through restoreLegacySelection. The
 * replay on either side receives the nodeLoader and applyStep callables, and the login generation
 * taken before it is compared with the one after it, so a sign-in that changes midway leaves the
 * flag cleared. The callables hold a raw pointer to this object, which must outlive the tasks they
 * start.
 */
#include "client/system_route/egress/egress_recovery_state.h"

#include <exception>
#include <utility>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_journal.h"

namespace kq {

namespace {

// Raised by a recovery's node loader once the login generation moved on: the recovery was for
// another sign-in.
class EgressRecoverySuperseded : public std::exception {
 public:
  const char* what() const noexcept override { return "egress recovery superseded by a new sign-in"; }
};

}  // namespace

std::optional<std::int64_t> EgressRecoveryState::loginGeneration() const {
  return host_.loginGeneration ? host_.loginGeneration() : std::nullopt;
}

std::string EgressRecoveryState::airportId() const { return host_.airportId ? host_.airportId() : std::string(); }

void EgressRecoveryState::log(const std::string& line) const {
  if (host_.log) host_.log(line);
}

// Compares the scope stored with the flag against the one read now: a recovery proven under
// generation 7 stops counting as soon as the host reports 8, without anyone clearing the flag.
bool EgressRecoveryState::completeForCurrentScope() const {
  if (!complete_) return false;
  // Without a sign-in there is no scope the recovery could have been proven for.
  const std::optional<std::int64_t> generation = loginGeneration();
  const std::string airport = airportId();
  // Two empty optionals compare equal, and so do two empty strings. The separate tests for a
  // generation and a non-empty airport keep a flag set while signed out from matching a later
  // signed-out state.
  return generation && generation == recoveredGeneration_ && !airport.empty() && airport == recoveredAirport_;
}

// Takes the scope as it is at this call, so callers that awaited something first must have checked
// the generation themselves where that matters.
void EgressRecoveryState::markComplete() {
  complete_ = true;
  recoveredGeneration_ = loginGeneration();
  recoveredAirport_ = airportId();
}

EgressNodeLoader EgressRecoveryState::nodeLoader(std::vector<ServerNode> nodes,
                                                 std::optional<std::int64_t> generation) const {
  const EgressRecoveryState* self = this;
  // The lambda is not a coroutine itself: it starts loadNodes, whose frame owns copies of the
  // arguments, so the task stays valid after the closure is destroyed. The list is copied on each
  // call, which lets the loader run more than once.
  return [self, nodes = std::move(nodes), generation]() -> QCoro::Task<std::vector<ServerNode>> {
    return loadNodes(self, nodes, generation);
  };
}

QCoro::Task<std::vector<ServerNode>> EgressRecoveryState::loadNodes(const EgressRecoveryState* self,
                                                                   std::vector<ServerNode> nodes,
                                                                   std::optional<std::int64_t> generation) {
  // Two absent generations count as equal here, so this detects a change since the recovery began
  // and not the lack of a sign-in.
  if (self->loginGeneration() != generation) throw EgressRecoverySuperseded();
  co_return nodes;
}

EgressApplyStep EgressRecoveryState::applyStep(std::optional<std::int64_t> generation) const {
  const EgressRecoveryState* self = this;
  return [self, generation](ServerNode node) -> QCoro::Task<bool> { return applyNode(self, std::move(node), generation); };
}

QCoro::Task<bool> EgressRecoveryState::applyNode(const EgressRecoveryState* self, ServerNode node,
                                                std::optional<std::int64_t> generation) {
  // Checked before the store call; a sign-in that changes while setLastUsedNode runs is caught by
  // the comparison that replay and restoreLegacyRecord make afterwards.
  if (self->loginGeneration() != generation || !self->host_.setLastUsedNode) co_return false;
  const bool stored = co_await self->host_.setLastUsedNode(node.name());
  co_return stored;
}

QCoro::Task<bool> EgressRecoveryState::recoverTransactionalEgress(std::vector<ServerNode> nodes) {
  // Cleared before the first await, so every early return and every exception below leaves the
  // switch gate closed.
  complete_ = false;
  bool initialized = false;
  try {
    initialized = co_await host_.ensureInitialized();
  } catch (...) {
    initialized = false;
  }
  if (!initialized) co_return false;
  std::shared_ptr<TransactionalEgressRecovery> recovery = co_await host_.recoveryObject();

  if (!host_.hasTransactionalEgressAbi()) {
    const bool restored = co_await restoreLegacySelection(std::move(recovery), std::move(nodes));
    co_return restored;
  }

  const std::optional<EgressIdentity> identity = co_await host_.deriveIdentity();
  if (!identity) co_return false;
  // A second call for the same scope waits for the replay in progress and shares its result; its
  // own node list is not used. A different scope starts its own replay.
  if (running_ && running_->scopeId == identity->scopeId) {
    // Held in a local because running_ may be reset or replaced while this call is suspended.
    const SharedTask<bool> joined = running_->result;
    const bool result = co_await joined;
    co_return result;
  }
  const SharedTask<bool> run(replay(std::move(recovery), std::move(nodes), *identity, loginGeneration()));
  running_ = RunningReplay{identity->scopeId, run};
  // The exception is kept until running_ has been tidied up, so a failed replay is not left behind
  // for later calls to join.
  std::exception_ptr error;
  bool recovered = false;
  try {
    recovered = co_await run;
  } catch (...) {
    error = std::current_exception();
  }
  // Another scope may have put its replay here during the await, and that entry must stay.
  if (running_ && running_->result == run) running_.reset();
  if (error) std::rethrow_exception(error);
  co_return recovered;
}

QCoro::Task<bool> EgressRecoveryState::replay(std::shared_ptr<TransactionalEgressRecovery> recovery,
                                             std::vector<ServerNode> nodes, EgressIdentity identity,
                                             std::optional<std::int64_t> generation) {
  const TransactionalEgressStartupRecovery result =
      co_await recovery->recover(host_.outboundText, nodeLoader(std::move(nodes), generation), applyStep(generation),
                                 identity);
  // Every result but blocked counts, provided the sign-in is still the same: started under 7 and
  // finished under 8 gives false, and the stored scope and identity keep their old values.
  const bool recovered = result != TransactionalEgressStartupRecovery::blocked && loginGeneration() == generation;
  complete_ = recovered;
  if (recovered) {
    recoveredGeneration_ = generation;
    recoveredAirport_ = airportId();
    currentIdentity_ = identity;
    if (host_.refreshCapabilities) host_.refreshCapabilities();
  }
  co_return recovered;
}

// Returns false, with the flag still cleared, when an intent is pending or the sign-in changed.
// Trouble with the selected-node record itself is logged and recovery completes anyway, since that
// record is metadata here.
QCoro::Task<bool> EgressRecoveryState::restoreLegacySelection(std::shared_ptr<TransactionalEgressRecovery> recovery,
                                                             std::vector<ServerNode> nodes) {
  // A legacy core cannot settle an intent a transactional core left behind: stay closed.
  const std::vector<EgressIntent> pending = co_await recovery->journal().read();
  if (!pending.empty()) co_return false;
  std::exception_ptr unreadable;
  try {
    const bool current = co_await restoreLegacyRecord(std::move(recovery), std::move(nodes));
    if (!current) co_return false;
  } catch (...) {
    unreadable = std::current_exception();
  }
  if (unreadable) {
    log("[MirdCore] Legacy-core selection metadata read failed (non-fatal): " + errorTypeName(unreadable));
  }
  markComplete();
  co_return true;
}

// True means the sign-in held, not that a node was applied: no record, no identity and a failed
// replay all give true. False is kept for a changed sign-in.
QCoro::Task<bool> EgressRecoveryState::restoreLegacyRecord(std::shared_ptr<TransactionalEgressRecovery> recovery,
                                                          std::vector<ServerNode> nodes) {
  const std::optional<DurableSelectedNode> record = co_await recovery->selectedNodeFile().read();
  if (!record) co_return true;
  const std::optional<EgressIdentity> identity = co_await host_.deriveIdentity();
  if (!identity) {
    log("[MirdCore] Legacy core has no transactional state; skipping selected-node metadata restoration because the "
        "account/device scope is unavailable");
    co_return true;
  }
  const std::optional<std::int64_t> generation = loginGeneration();
  std::exception_ptr failure;
  try {
    co_await recovery->replaySelectedNodeSerialized(nodeLoader(std::move(nodes), generation), applyStep(generation),
                                                    *identity);
  } catch (const EgressRecoverySuperseded&) {
    // Must stand before the general handler, which would log the change of sign-in as a harmless
    // failure.
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log("[MirdCore] Legacy-core selected-node restoration failed (non-fatal): " + errorTypeName(failure));
  // Catches a change that came after the apply step had passed its own check.
  co_return loginGeneration() == generation;
}

// Even a failing deriveIdentity is caught and logged, so the full connect does not depend on this
// record.
QCoro::Task<bool> EgressRecoveryState::writeDurableSelection(ServerNode node) {
  std::exception_ptr failure;
  try {
    const std::optional<EgressIdentity> identity = co_await host_.deriveIdentity();
    if (!identity) {
      log("[MirdCore] Durable selection has no account/device scope; continuing best-effort");
      co_return true;
    }
    std::shared_ptr<TransactionalEgressRecovery> recovery = co_await host_.recoveryObject();
    co_await recovery->writeSelectedNode(std::move(node), *identity);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log("[MirdCore] Durable selection write failed: " + errorTypeName(failure));
  co_return true;
}

QCoro::Task<void> EgressRecoveryState::acknowledgeAppliedSwitch(NativeEgressSwitchResult result) {
  // Asks for the existing object and does not create one: without it there is no recovery to
  // settle the switch against, which is an error.
  std::shared_ptr<TransactionalEgressRecovery> recovery =
      host_.existingRecoveryObject ? host_.existingRecoveryObject() : nullptr;
  if (!recovery) {
    complete_ = false;
    throw StateError("transactional egress recovery is not configured");
  }
  std::exception_ptr failure;
  try {
    co_await recovery->commitApplied(std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    complete_ = false;
    std::rethrow_exception(failure);
  }
  markComplete();
}

QCoro::Task<void> EgressRecoveryState::configureAtInitialisation() {
  const std::optional<EgressIdentity> identity = co_await host_.deriveIdentity();
  if (!identity) co_return;
  std::shared_ptr<TransactionalEgressRecovery> recovery = co_await host_.recoveryObject();
  co_await recovery->configure(*identity);
  // Assigned after configure has succeeded; if it throws, the previous identity stays.
  currentIdentity_ = identity;
}

}  // namespace kq
