#pragma once
// The connection service's egress recovery state: whether the native core's transactional state
// and the intent ledger have been proven to agree for the current account and airport (the flag
// the in-place switch gate requires), the start-up replay that proves it (with a core that has the
// transactional interface) or the metadata restoration that stands in for it (with a legacy core),
// the durable selection after a full connect, and the applied acknowledgement after a switch.
// Until recovery is complete for the current scope the app stays fail-closed. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/shared_task.h"
#include "client/nodes/model/server_node.h"
#include "client/system_route/egress/egress_contract.h"
#include "client/system_route/egress/egress_scopes.h"
#include "client/system_route/egress/egress_switch_result.h"

namespace kq {

// What the recovery needs of the connection service and the services around it.
struct EgressRecoveryHost {
  std::function<QCoro::Task<bool>()> ensureInitialized;  // the core's initialisation
  std::function<bool()> hasTransactionalEgressAbi;
  std::function<QCoro::Task<std::optional<EgressIdentity>>()> deriveIdentity;
  std::function<QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>>()> recoveryObject;  // created once
  std::function<std::shared_ptr<TransactionalEgressRecovery>()> existingRecoveryObject;        // none before that
  std::function<std::optional<std::int64_t>()> loginGeneration;  // unset: none
  std::function<std::string()> airportId;                        // trimmed; the default when none is set
  EgressOutboundTextBuilder outboundText;
  std::function<QCoro::Task<bool>(std::string nodeName)> setLastUsedNode;
  std::function<void()> refreshCapabilities;  // with logging
  std::function<void(const std::string& line)> log;
};

class EgressRecoveryState {
 public:
  explicit EgressRecoveryState(EgressRecoveryHost host) : host_(std::move(host)) {}
  EgressRecoveryState(const EgressRecoveryState&) = delete;
  EgressRecoveryState& operator=(const EgressRecoveryState&) = delete;

  // The raw flag; completeForCurrentScope adds the login generation and airport it was set under.
  bool complete() const { return complete_; }
  bool completeForCurrentScope() const;
  // Sets the flag for the current login generation and airport.
  void markComplete();
  // A commit, a failed configure, a blocked or superseded recovery: the gate refuses until the
  // next recovery or applied acknowledgement.
  void clear() { complete_ = false; }

  // The identity the core was last configured or recovered under.
  const std::optional<EgressIdentity>& currentIdentity() const { return currentIdentity_; }

  // The start-up recovery with the current node list; true when recovery is complete.
  QCoro::Task<bool> recoverTransactionalEgress(std::vector<ServerNode> nodes);
  // The selected-node record after a full connect; failures are logged; always true.
  QCoro::Task<bool> writeDurableSelection(ServerNode node);
  // Settles a committed switch; a failure clears the flag and reaches the caller.
  QCoro::Task<void> acknowledgeAppliedSwitch(NativeEgressSwitchResult result);
  // At every core initialisation with the transactional interface: derive the identity and bind
  // the core to it (nothing without an identity). Raises on failure; the caller clears the flag.
  QCoro::Task<void> configureAtInitialisation();

 private:
  struct RunningReplay {
    std::string scopeId;
    SharedTask<bool> result;
  };

  QCoro::Task<bool> replay(std::shared_ptr<TransactionalEgressRecovery> recovery, std::vector<ServerNode> nodes,
                           EgressIdentity identity, std::optional<std::int64_t> generation);
  QCoro::Task<bool> restoreLegacySelection(std::shared_ptr<TransactionalEgressRecovery> recovery,
                                           std::vector<ServerNode> nodes);
  QCoro::Task<bool> restoreLegacyRecord(std::shared_ptr<TransactionalEgressRecovery> recovery,
                                        std::vector<ServerNode> nodes);
  EgressNodeLoader nodeLoader(std::vector<ServerNode> nodes, std::optional<std::int64_t> generation) const;
  EgressApplyStep applyStep(std::optional<std::int64_t> generation) const;
  // The loader and the apply step of one recovery: they give nothing once the sign-in it ran for
  // is gone. Static bodies with by-value parameters outlive the callables that start them.
  static QCoro::Task<std::vector<ServerNode>> loadNodes(const EgressRecoveryState* self, std::vector<ServerNode> nodes,
                                                       std::optional<std::int64_t> generation);
  static QCoro::Task<bool> applyNode(const EgressRecoveryState* self, ServerNode node,
                                     std::optional<std::int64_t> generation);
  std::optional<std::int64_t> loginGeneration() const;
  std::string airportId() const;
  void log(const std::string& line) const;

  EgressRecoveryHost host_;
  bool complete_ = false;
  std::optional<std::int64_t> recoveredGeneration_;
  std::string recoveredAirport_;
  std::optional<EgressIdentity> currentIdentity_;
  std::optional<RunningReplay> running_;
};

}  // namespace kq
