#pragma once
// What a connect's stage sequence reaches outside the connection service: settings, the LAN
// credentials, the routing pack, the chain exit, the lane split services, the policy bundle
// runtime, the bypass and listener steps and the post-connect services. Each part has a default
// (named beside it) for when it is unset, so a partial wiring still connects safely.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/connection/inbound_listener.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/lanes/lane_split.h"
#include "client/nodes/chain_exit.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/lane_types.h"
#include "client/routing/proxy_config_inputs.h"
#include "client/routing/routing_inputs.h"
#include "client/settings/lan_proxy_creds.h"

namespace kq {

// The stored settings one connect reads, once, at its start.
struct ConnectSettingsSnapshot {
  int socksPort = 21080;
  int httpPort = 21081;
  bool socksEnabled = true;
  bool lanProxyEnabled = false;
  bool allowIntranetDns = false;
  bool udpFailLoud = false;
};

// The policy bundle runtime's answer before the listeners are checked.
struct PolicyBundleRecovery {
  bool restored = true;
  bool killSwitchEngaged = false;
  std::optional<std::string> pausedMessage;  // the administrator-pause text while engaged
};

// The lane artefacts a plan installs with the configuration.
struct LaneArtefacts {
  std::optional<LaneRuleSetSource> ruleSet;
  std::optional<LaneIpSetSource> ipSet;
};

// What the native TUN start is handed.
struct NativeTunStartRequest {
  ServerNode node;  // the effective node
  std::uint64_t epoch = 0;
  std::vector<std::string> bypassHosts;
  std::vector<std::string> controlPlaneBypass;
  std::string controlPlaneFingerprint;
};

struct ConnectStageParts {
  // Default: SettingsService's stored values.
  std::function<ConnectSettingsSnapshot()> settings;
  // Default: LanProxyCreds::read over the secure store.
  std::function<QCoro::Task<std::optional<LanProxyCreds>>()> lanProxyCreds;
  // Clears the airport groups the user disabled, in place. Unset: nothing to clear.
  std::function<void(RoutingRuleLists& rules)> applyDefaultGroupToggles;
  // The user's enabled rule subscriptions. Unset: none (an empty snapshot).
  std::function<QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>>()> userSubscriptionSnapshot;
  // The selected chained exit; none while chaining is off; raises ChainProxyError. Unset: off.
  std::function<QCoro::Task<std::optional<ServerNode>>(OutboundChainCapability capability)> chainExitStatus;
  std::function<bool()> chainExitIsHostOwned;
  std::function<bool()> subscriptionsLoaded;  // the personal subscription state has been read
  // The lane split decision for the node: with "split_on", the dedicated lane's node (dialled as
  // the main outbound) and the plan whose node is the public lane's. Unset: no split.
  std::function<LaneSplitDecision(const ServerNode& node, TunnelMode mode,
                                  const std::optional<nlohmann::ordered_json>& capabilities, bool chainExitHostOwned)>
      planLaneSplit;
  // The lane artefacts' connect plans; they wait for the artefact services' own queued work.
  std::function<QCoro::Task<LaneArtefacts>(LaneSplitPlan plan)> prepareLaneArtefacts;
  // Records why a lane stayed off for the node (e.g. "disabled_chain").
  std::function<void(const ServerNode& node, const std::string& reason)> recordLaneReason;
  // The session cache's subscription summary (profile texts). Unset: nothing cached.
  std::function<SubscriptionSummary()> subscriptionSummary;
  // Default: ProxyConfig::instance().buildProxyConfig.
  std::function<QCoro::Task<std::string>(ProxyConfigInputs inputs)> buildProxyConfig;
  // Whether an encrypted debug-log session is active (the core's own file log follows it).
  // Default: DebugLogSession::active.
  std::function<bool()> debugLogSessionActive;

  // Policy bundles. Unset: nothing to restore, no identity to tell.
  std::function<void(const ServerNode& node)> updateBundleIdentity;
  std::function<QCoro::Task<PolicyBundleRecovery>()> recoverPolicyBundle;
  // The runtime's held kill switch: the answer when the recovery times out or fails. Unset: none.
  std::function<bool()> bundleKillSwitchHeld;

  // Bypass and listener steps. Unset: the node unchanged, no control-plane addresses, no listener
  // block, a TCP connect check of the required ports, no native TUN.
  std::function<QCoro::Task<ServerNode>(ServerNode node, TunnelMode mode)> preResolveTunNode;
  std::function<QCoro::Task<std::vector<std::string>>()> initialControlPlaneBypass;
  std::function<std::string()> controlPlaneFingerprint;
  std::function<std::vector<InboundListener>()> readInboundListeners;
  std::function<QCoro::Task<bool>(std::vector<int> candidates, std::vector<int> required)> healthCheckPorts;
  std::function<QCoro::Task<bool>(NativeTunStartRequest request)> startNativeTun;
  // Whether this platform can run a TUN session at all. Unset: not on Linux.
  std::function<bool()> tunAvailable;

  // Stage marks of the connect record ("core_load" ... "system_proxy").
  std::function<void(const std::string& stage)> markStage;
  // The error journal (tag, text). Unset: the app log.
  std::function<void(const std::string& tag, const std::string& text)> appendErrorJournal;
  std::function<void()> initKelvoraSubscription;
  // After a successful connect: the latency tester's HTTP port, the watchdog and probes, the
  // traffic-rate stream, the lane rules tick, outbound family and geo capability refreshes.
  std::function<void(int httpPort)> pointLatencyTest;
  std::function<void()> startSystemProxyWatchdog;
  std::function<void()> startLivenessProbes;
  std::function<QCoro::Task<void>()> startTrafficRate;
  std::function<void()> laneRulesTick;
  std::function<void()> refreshOutboundFamily;
  std::function<void()> refreshGeoCapability;
  std::function<std::optional<nlohmann::ordered_json>(const std::string& configText)> acceptedRouteSnapshot;
};

// The airport's pack with the groups the user switched off cleared, for every routing build of a
// session (the connect, the hot reload, the in-place switch); the pack as it is without the step.
inline std::shared_ptr<const RoutingRuleLists> withDefaultGroupToggles(std::shared_ptr<const RoutingRuleLists> rules,
                                                                       const ConnectStageParts& parts) {
  if (!rules || !parts.applyDefaultGroupToggles) return rules;
  auto toggled = std::make_shared<RoutingRuleLists>(*rules);
  parts.applyDefaultGroupToggles(*toggled);
  return toggled;
}

}  // namespace kq
