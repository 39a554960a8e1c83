/*
 * Picks the path for one panel query from the transport mode, the action and, outside the
 * v3Required mode, the persisted selection. decideQueryRoute either returns a route or throws
 * ProviderV3ContractIncompatibility with a reason code; a use_v3 selection must pass the scope
 * match and then the route check before its action list counts. The chosen route is then an input
 * to needsSessionToken, because an action found in both sets needs a session on V3 but none on V2.
 */
#include "client/panel/query_route.h"

#include <set>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// A missing installation id fails like an empty one, so code after this call may dereference the
// optional.
void requireScope(const std::string& airportId, const std::optional<std::string>& installationId) {
  if (airportId.empty() || !installationId || installationId->empty()) {
    throw ProviderV3ContractIncompatibility("provider_v3_selection_scope_mismatch");
  }
}

// Anything but an array holds nothing, so the action then takes the V2 path instead of raising.
bool listHolds(const json& list, const std::string& action) {
  if (!list.is_array()) return false;
  for (const json& item : list) {
    if (item == action) return true;
  }
  return false;
}

// A persisted selection is checked again: it was stored, so it may be older than these rules.
bool persistedRoutesValid(const json& selection) {
  const json& abi = valueAt(selection, "core_abi_version");
  const json& fallbackPath = valueAt(selection, "fallback_path");
  const json& fallbackAllowed = valueAt(selection, "v2_fallback_allowed");
  // The integer test is needed because nlohmann compares 2.0 and 2 as equal, and a version stored
  // as 2.0 must fail. The fallback key must be present: an explicit null passes only with the flag
  // false, while the V2 path passes with either flag value.
  return abi.is_number_integer() && abi == 2 && valueAt(selection, "query_path") == kV3QueryPath &&
         selection.contains("fallback_path") && fallbackAllowed.is_boolean() &&
         (fallbackPath == kV2QueryPath || (fallbackPath.is_null() && fallbackAllowed == false));
}

}  // namespace

QueryRoute QueryRoute::v2() { return {kV2QueryPath, kV2QueryPath, false, false}; }
// The fallback path repeats the V3 path, so this route does not name V2 at all.
QueryRoute QueryRoute::requiredV3() { return {kV3QueryPath, kV3QueryPath, true, false}; }

bool isV3ReadAction(const std::string& action) {
  static const std::set<std::string> actions = {
      "user.info",   "mw.addresses",     "device.list",  "system.caps",  "user.entitlement.watch",
      "user.sub",    "notice.list",      "app.check_update", "plan.list", "pay.methods",
      "user.transfer", "invite.info",    "order.list",   "order.detail", "cs.history",
      "user.bundle_runtime_fetch", "user.routing_rules", "user.preview_rule_entries",
      "user.list_rule_subscriptions", "user.list_rule_entries", "entry.pool", "entry.pool.page"};
  return actions.count(action) > 0;
}

bool isPreAuthAction(const std::string& action) {
  static const std::set<std::string> actions = {
      "auth.login",   "auth.register", "auth.send_verify",      "auth.forget",        "auth.token_login",
      "airport.2fa_verify", "debug.log", "device.pre_auth_event", "device.crash_report", "mw.addresses",
      "airport.config", "app.check_update"};
  return actions.count(action) > 0;
}

bool needsSessionToken(const std::string& action, const QueryRoute& route) {
  return route.usesV3 || !isPreAuthAction(action);
}

QueryRoute decideQueryRoute(const json* selection, const std::string& action, const std::string& airportId,
                            const std::optional<std::string>& installationId,
                            std::optional<ClientBootstrapTransportMode> mode) {
  if (!mode) throw ProviderV3ContractIncompatibility("client_transport_mode_invalid");
  if (*mode == ClientBootstrapTransportMode::v3Required) {
    // Only the V3 read set travels as a query here; the persisted selection is not consulted.
    requireScope(airportId, installationId);
    if (isV3ReadAction(action)) return QueryRoute::requiredV3();
    throw ProviderV3ContractIncompatibility("client_v3_action_unsupported");
  }

  // Without a selection the decision is JSON null, which matches neither string below and ends in
  // the V2 route.
  const json& decision = selection ? valueAt(*selection, "decision") : json();
  if (decision == "blocked") {
    throw ProviderV3ContractIncompatibility(
        toStringOrNull(valueAt(*selection, "reason_code")).value_or("provider_v3_blocked"));
  }
  // Unknown decisions also mean V2, and this route needs no airport or installation id.
  if (decision != "use_v3") return QueryRoute::v2();
  requireScope(airportId, installationId);
  // A selection holds only for the airport and installation it was computed for.
  if (valueAt(*selection, "_client_airport_id") != airportId ||
      valueAt(*selection, "_client_installation_id") != *installationId) {
    throw ProviderV3ContractIncompatibility("provider_v3_selection_scope_mismatch");
  }
  if (!persistedRoutesValid(*selection)) throw ProviderV3ContractIncompatibility("provider_v3_persisted_selection_invalid");

  // Both lists must hold the action: plan.list is a V3 read, but if the selection does not list
  // it, it goes to V2.
  const bool usesV3 = isV3ReadAction(action) && listHolds(valueAt(*selection, "authenticated_read_actions"), action);
  const bool fallback = usesV3 && valueAt(*selection, "v2_fallback_allowed") == true &&
                        !valueAt(*selection, "fallback_path").is_null();
  return {usesV3 ? kV3QueryPath : kV2QueryPath, kV2QueryPath, usesV3, fallback};
}

}  // namespace kq
