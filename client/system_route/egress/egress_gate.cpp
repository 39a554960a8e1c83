/*
 * Decides whether a connect may try the in-place switch and names the first reason against it.
 * egressGateRefusal goes through the session's state, then fetches the capability document and
 * hands it to capabilityRefusal, which tells a missing document, a missing entry and a malformed
 * entry apart with the help of supportsTransactionalEgressSwitch. evaluateEgressGate turns the
 * outcome into one console line and a yes or no. Nothing is kept between calls.
 */
#include "client/system_route/egress/egress_gate.h"

#include <exception>

#include <QtCore/QtDebug>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Accepts only a JSON boolean, so 1 or "true" counts as not set. The type check has to precede
// get<bool>, which throws on other types.
bool isTrue(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

void writeAppLog(const EgressGateLog& log, const std::string& line) {
  if (log.appLog) {
    log.appLog(line);
  } else {
    appLog(line);
  }
}

// Step 10's reading of a refreshed document: none when supported.
std::optional<std::string> capabilityRefusal(const std::optional<Json>& document) {
  if (!document) return "capability_query_unavailable";
  // On a non-object find returns end, so without this check an array would read as not ready; it
  // falls through to malformed instead.
  if (document->is_object()) {
    auto entry = document->find(kTransactionalEgressCapability);
    if (entry == document->end() || entry->is_null()) return "runtime_capability_not_ready";
  }
  if (!supportsTransactionalEgressSwitch(document)) return "runtime_capability_malformed";
  return std::nullopt;
}

}  // namespace

bool supportsTransactionalEgressSwitch(const std::optional<Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  auto it = capabilities->find(kTransactionalEgressCapability);
  if (it == capabilities->end() || !it->is_object()) return false;
  const Json& entry = *it;
  static constexpr const char* kFlags[] = {"preserves_existing_flows", "preflight", "ordered_endpoint_generation",
                                           "durable_reconciliation"};
  // One version plus four flags makes five keys. With the exact size and each key looked up, an
  // extra key is refused like a missing one.
  if (entry.size() != 1 + std::size(kFlags)) return false;
  auto version = entry.find("schema_version");
  // is_number_integer is false for 1.0, so a floating-point version is refused although it equals
  // 1.
  if (version == entry.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  for (const char* flag : kFlags)
    if (!isTrue(entry, flag)) return false;
  return true;
}

std::optional<std::string> egressGateRefusal(const EgressGateInputs& in, const EgressGateLog& log) {
  if (!in.engineRunning) return "engine_not_running";
  if (!in.hasTransactionalAbi || !in.hasTransactionalAbi()) return "ffi_replay_abi_unavailable";
  if (!in.startupRecoveryComplete) return "startup_recovery_incomplete";
  if (in.runningTunnelMode == TunnelMode::tun && !(in.nativeTunActive && in.nativeTunHostStatePresent)) {
    return "native_tun_host_state_unavailable";
  }
  if (in.storedTunnelMode != in.runningTunnelMode) return "tunnel_mode_changed";
  if (in.requestedRouteMode != in.runningRouteMode) return "route_mode_changed";
  if (!in.subscriptionsLoaded) return "subscription_state_uninitialized";
  if (in.chainExitIsHostOwned) return "chain_exit_is_host_owned";
  // Stays none when no refresh function is set, which then reads as capability_query_unavailable;
  // capability_query_failed is kept for a throw.
  std::optional<Json> document;
  try {
    if (in.refreshCapabilities) document = in.refreshCapabilities();
  } catch (...) {
    writeAppLog(log, "[MirdCore] Transactional egress capability refresh failed: " + errorText(std::current_exception()) +
                         "; using full reconnect");
    return "capability_query_failed";
  }
  if (auto refusal = capabilityRefusal(document)) return refusal;
  if (!in.hasCurrentNode) return "current_node_missing";
  if (!in.nodePairHasProvenPreflight || !in.nodePairHasProvenPreflight()) return "node_pair_has_no_proven_preflight";
  return std::nullopt;
}

bool evaluateEgressGate(const EgressGateInputs& inputs, const EgressGateLog& log) {
  const std::optional<std::string> refusal = egressGateRefusal(inputs, log);
  const std::string line = refusal ? "[MirdCore] Transactional egress enqueue rejected: " + *refusal
                                    : std::string("[MirdCore] Transactional egress enqueue accepted");
  if (log.console) {
    log.console(line);
  } else {
    qDebug("%s", line.c_str());
  }
  return !refusal;
}

}  // namespace kq
