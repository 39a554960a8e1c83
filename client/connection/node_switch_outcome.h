#pragma once
// The outcome of a connect or in-place node switch, as the tunnel service and the connect flow
// read it, and the core's answer to a transactional egress switch that such an outcome may carry.
#include <cstdint>
#include <optional>
#include <string>

#include "client/system_route/egress/egress_switch_result.h"

namespace kq {

struct NodeSwitchOutcome {
  bool targetConnected = false;   // the requested node now carries the traffic
  bool previousRetained = false;  // the switch did not happen; the previous session still carries the traffic
  std::optional<NativeEgressSwitchResult> switchOutcome;  // after a transactional switch
  std::optional<std::string> notice;                      // shown after success
  bool switchIndeterminate = false;  // the switch was sent and its effect is unknown
  bool failed = false;               // the connect or switch failed, or was superseded
  bool superseded = false;           // a newer connect request took over

  // targetConnected as given, everything else clear.
  static NodeSwitchOutcome plain(bool targetConnected);
  // Connected, with a message to show (a degraded success, e.g. the system proxy fallback of TUN).
  static NodeSwitchOutcome appliedWithNotice(std::string notice);
  // A connect the fences stopped or tore down.
  static NodeSwitchOutcome failedOutcome();
  // The fixed answer to a request that a newer one overtook: the previous session stays.
  static NodeSwitchOutcome supersededOutcome();
  static NodeSwitchOutcome fromEgressSwitch(const NativeEgressSwitchResult& result);

  // The in-place switch left the data plane unusable or unknown: only a full reconnect helps.
  static bool requiresFullReconnect(const NodeSwitchOutcome& outcome);

  bool operator==(const NodeSwitchOutcome&) const = default;
};

}  // namespace kq
