#pragma once
// The gate in front of an in-place transactional egress switch: asked when a connect is queued
// while a session runs, it answers whether the connect may try the transactional path at all. A
// refusal makes the connect a full reconnect; an acceptance is permission, not a promise (the
// switch checks again what it depends on). Conditions are checked in a fixed order and the first
// refusal wins, so later inputs (the native capability call among them) are not even read.
// UI thread; the capability refresh is its only blocking step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/settings_enums.h"

namespace kq {

// The core's capability entry that promises a durable, flow-preserving egress switch.
inline constexpr std::string_view kTransactionalEgressCapability = "transactional_egress_switch";

// True only for an entry with exactly "schema_version" (the integer 1), "preserves_existing_flows",
// "preflight", "ordered_endpoint_generation" and "durable_reconciliation" (each the boolean true).
bool supportsTransactionalEgressSwitch(const std::optional<nlohmann::ordered_json>& capabilities);

// What the gate reads at the moment of the call. The functions are called only when the gate gets
// that far.
struct EgressGateInputs {
  bool engineRunning = false;
  std::function<bool()> hasTransactionalAbi;  // ZuvavOroz::hasTransactionalEgressAbi; unset: false
  bool startupRecoveryComplete = false;
  TunnelMode runningTunnelMode = TunnelMode::systemProxy;
  bool nativeTunActive = false;
  bool nativeTunHostStatePresent = false;
  TunnelMode storedTunnelMode = TunnelMode::systemProxy;  // currentTunnelMode
  RouteMode runningRouteMode = RouteMode::global;
  RouteMode requestedRouteMode = RouteMode::global;
  bool subscriptionsLoaded = false;
  bool chainExitIsHostOwned = true;
  // The capability document asked afresh (no cached fallback); may throw; unset: none.
  std::function<std::optional<nlohmann::ordered_json>()> refreshCapabilities;
  bool hasCurrentNode = false;
  std::function<bool()> nodePairHasProvenPreflight;  // running node and target; unset: false
};

struct EgressGateLog {
  std::function<void(const std::string&)> console;  // default: the debug console (qDebug)
  std::function<void(const std::string&)> appLog;   // default appLog
};

// The first refusal's reason code, or none when every condition holds. A throwing capability
// refresh is logged to appLog and refuses with "capability_query_failed".
std::optional<std::string> egressGateRefusal(const EgressGateInputs& inputs, const EgressGateLog& log = {});

// The gate as the connection service asks it: the reason (or the acceptance) goes to the console.
bool evaluateEgressGate(const EgressGateInputs& inputs, const EgressGateLog& log = {});

}  // namespace kq
