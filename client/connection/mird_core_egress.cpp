// MirdCore: its egress recovery state over the core, the journal and the account's scope, and the
// transactional egress gate in front of an in-place switch.
#include <utility>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/egress_switch_support.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/text/strings.h"
#include "client/routing/proxy_config.h"
#include "client/system_route/egress/egress_gate.h"
#include "client/system_route/egress/egress_management_responses.h"

namespace kq {

// Each callback captures this and reads the member behind it when it is called, not when the host
// is built. A source installed later through setEgressAccountSources is therefore seen by a host
// made earlier, and the host must not be used after this object is gone.
EgressRecoveryHost MirdCore::egressRecoveryHost() {
  EgressRecoveryHost host;
  host.ensureInitialized = [this] { return ensureInitialized(); };
  host.hasTransactionalEgressAbi = [this] { return core_->hasTransactionalEgressAbi(); };
  host.deriveIdentity = [this] { return deriveEgressIdentity(); };
  host.recoveryObject = [this] { return transactionalEgressContract(); };
  host.existingRecoveryObject = [this] { return egressContract_->existing(); };
  host.loginGeneration = [this] { return hooks_.loginGeneration ? hooks_.loginGeneration() : std::nullopt; };
  // A missing hook gives an empty id, where the login generation above gives none.
  host.airportId = [this] { return hooks_.currentAirportId ? trimmed(hooks_.currentAirportId()) : std::string(); };
  host.outboundText = [this](const ServerNode& node, const std::optional<std::string>& dialAddress) {
    return egressOutboundText(node, dialAddress);
  };
  host.setLastUsedNode = [this](std::string name) { return hooks_.setLastUsedNode(std::move(name)); };
  host.refreshCapabilities = [this] { refreshCapabilities(true, false); };
  host.log = [this](const std::string& line) { log(line); };
  return host;
}

QCoro::Task<std::optional<EgressIdentity>> MirdCore::deriveEgressIdentity() {
  // Works on a copy, so the fallback on the next line fills this call's sources without writing
  // back to hooks_. An airport id source set there explicitly wins over the general hook.
  EgressIdentitySources sources = hooks_.egressIdentity;
  if (!sources.airportId && hooks_.currentAirportId) sources.airportId = hooks_.currentAirportId;
  // The kq:: qualifier is needed: inside the class the bare name finds this member, not the free
  // function.
  const std::optional<EgressIdentity> identity = co_await kq::deriveEgressIdentity(std::move(sources));
  co_return identity;
}

QCoro::Task<std::shared_ptr<TransactionalEgressRecovery>> MirdCore::transactionalEgressContract() {
  return egressContract_->get();
}

QCoro::Task<bool> MirdCore::recoverTransactionalEgress(std::vector<ServerNode> nodes) {
  return egressRecovery_->recoverTransactionalEgress(std::move(nodes));
}

QCoro::Task<bool> MirdCore::writeDurableSelection(ServerNode node) {
  return egressRecovery_->writeDurableSelection(std::move(node));
}

QCoro::Task<void> MirdCore::acknowledgeAppliedSwitch(NativeEgressSwitchResult result) {
  return egressRecovery_->acknowledgeAppliedSwitch(std::move(result));
}

std::string MirdCore::egressOutboundText(const ServerNode& node, const std::optional<std::string>& dialAddress) {
  // Only the host is replaced; the port stays the node's own. A node on port 443 pinned to a
  // resolved address is still dialled on 443.
  const ServerNode pinned = dialAddress ? ServerNode::withEntryEndpoint(node, *dialAddress, node.port()) : node;
  return egressIdentityRequest(ProxyConfig::instance().buildOutbounds(pinned, nullptr, nullptr));
}

void MirdCore::setEgressAccountSources(std::function<std::optional<std::int64_t>()> loginGeneration,
                                       EgressIdentitySources identity) {
  // Both sources are replaced together, so an empty one clears the previous account's source
  // instead of leaving it mixed with the new one.
  hooks_.loginGeneration = std::move(loginGeneration);
  hooks_.egressIdentity = std::move(identity);
}

bool MirdCore::enqueueTransactionalEgressSwitch(const ServerNode& node, RouteMode routeMode) {
  ConnectStageParts& parts = stageParts();
  // Plain fields are a snapshot taken now, while the function fields run only if the gate calls
  // them. This method writes no session field itself and returns the gate's answer.
  EgressGateInputs inputs;
  inputs.engineRunning = session.isRunning;
  inputs.hasTransactionalAbi = [this] { return core_->loaded() && core_->hasTransactionalEgressAbi(); };
  inputs.startupRecoveryComplete = egressRecovery_->completeForCurrentScope();
  inputs.runningTunnelMode = session.activeMode;
  inputs.nativeTunActive = session.nativeTunActive;
  // The native TUN's host state lives with the running session: present exactly while it is active.
  inputs.nativeTunHostStatePresent = session.nativeTunActive;
  inputs.storedTunnelMode = hooks_.storedTunnelMode ? hooks_.storedTunnelMode() : TunnelMode::systemProxy;
  inputs.runningRouteMode = session.routeMode;
  inputs.requestedRouteMode = routeMode;
  inputs.subscriptionsLoaded = parts.subscriptionsLoaded && parts.subscriptionsLoaded();
  // A missing hook counts as host-owned, the answer on which the lane split and fast TUN paths
  // refuse. The line above likewise reads a missing hook as not loaded.
  inputs.chainExitIsHostOwned = !parts.chainExitIsHostOwned || parts.chainExitIsHostOwned();
  inputs.refreshCapabilities = [this] { return refreshCapabilities(false, false); };
  inputs.hasCurrentNode = session.activeNode.has_value();
  // The node is captured by reference, so this check must not be kept beyond the call.
  inputs.nodePairHasProvenPreflight = [this, &node] {
    return session.activeNode && nodePairHasProvenPreflight(*session.activeNode, node);
  };
  EgressGateLog gateLog;
  gateLog.console = [this](const std::string& line) { log(line); };
  return evaluateEgressGate(inputs, gateLog);
}

}  // namespace kq
