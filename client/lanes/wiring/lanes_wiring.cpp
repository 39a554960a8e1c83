#include "client/lanes/wiring/lanes_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/core/zuvavoroz.h"
#include "client/connection/records/connect_failure_kinds.h"
#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_lane_reasons.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/wiring/lane_artefact_wiring.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/provider_selection.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

std::optional<Json> providerSelection() {
  const auto& config = AirportService::instance().config();
  return config ? config->providerApiSelection : std::nullopt;
}

EntryPoolParts productionParts(EntryLanes& lanes) {
  EntryPoolParts parts;
  parts.airportId = [] { return AirportService::instance().airportId(); };
  parts.accountId = [] { return SessionDataCache::instance().userId(); };
  parts.loginGeneration = [] { return static_cast<int>(SessionDataCache::instance().generation()); };
  parts.providerSelection = providerSelection;
  parts.allowsV3Mutation = [](const std::string& action) {
    const auto selection = providerSelection();
    return ProviderSelection::allowsV3Mutation(action, selection ? &*selection : nullptr);
  };
  parts.query = [](std::string action, Json params) { return ActionClient::instance().query(std::move(action), std::move(params)); };
  parts.readSecure = [](std::string key) { return SecureStorage::instance().read(std::move(key)); };
  parts.writeSecure = [](std::string key, std::string value) {
    return SecureStorage::instance().write(std::move(key), std::move(value));
  };
  parts.deleteSecure = [](std::string key) { return SecureStorage::instance().remove(std::move(key)); };
  parts.appendErrorJournal = [](const std::string& tag, const std::string& text) {
    spawnDetached(ErrorJournal::instance().append(tag, text), "EntryPool.journal");
  };
  parts.lanes = &lanes;
  return parts;
}

QCoro::Task<std::optional<ServerNode>> resolveEntryForNode(ServerNode node) {
  const auto member = EntryPool::instance().memberForNode(node);
  if (!member) co_return std::nullopt;
  co_return ServerNode::withEntryEndpoint(node, *member);
}

void recordEntryAttempt(const EntryAttempt& attempt) {
  const auto& node = attempt.requestedNode ? attempt.requestedNode : attempt.effectiveNode;
  if (!node) return;
  EntryAttemptReport report(*node, attempt.outcome);
  report.dialledNode = attempt.effectiveNode;
  report.coreVersion = attempt.coreVersion;
  report.mode = attempt.tunnelMode;
  report.attemptId = attempt.attemptId;
  report.elapsedMs = attempt.elapsedMs;
  const auto failure = classifyConnectFailure(attempt.failureText);
  report.connectFailure = EntryFailureDiagnosis{failure.stage, failure.reason, failure.scope};
  EntryPool::instance().recordAttempt(report);
}

// Outside the fake-IP range 198.18.0.0/15, an address literal can bypass the tunnel; a host name
// cannot (it would resolve through the tunnel itself).
bool tunBypassAccepts(const ServerNode& node) {
  const std::string& server = node.server();
  if (!isIpLiteral(server)) return false;
  return !(server.rfind("198.18.", 0) == 0 || server.rfind("198.19.", 0) == 0);
}

LaneSplitDecision planLaneSplit(EntryLanes& lanes, const ServerNode& node, TunnelMode mode,
                                const std::optional<Json>& capabilities, bool chainHostOwned) {
  lanes.resetBreadcrumbs();
  LaneSplitInputs inputs;
  if (mode == TunnelMode::tun) inputs.tunBypassCheck = tunBypassAccepts;
  inputs.chainActive = chainHostOwned;
  const Json document = capabilities.value_or(Json::object());
  inputs.capability = laneSplitCapability(document);
  inputs.laneSwapBound = ZuvavOroz::instance().hasSlot("dravi_swap_outbounds");
  const Json& routing = document.is_object() && document.contains("routing") ? document["routing"] : Json();
  if (routing.is_object() && routing.value("schema_version", 0) == 1)
    inputs.routingRegexSupported = parseRoutingCapability(document).regexSupported;
  const auto readiness = laneSplitReadiness(EntryPool::instance(), node, lanes);
  return laneSplitPlan(inputs, node, readiness, lanes);
}

}  // namespace

void wireLanes() {
  static EntryLaneReasons reasons(
      [](const std::string& tag, const std::string& text) { spawnDetached(ErrorJournal::instance().append(tag, text), "EntryLanes.journal"); });
  EntryLanes::install(reasons);
  EntryPool::instance().install(productionParts(reasons));
  MirdCoreHooks& hooks = MirdCore::instance().hooks();
  hooks.entryPoolRedirect = resolveEntryForNode;
  hooks.recordEntryAttempt = recordEntryAttempt;
  hooks.laneSplitCapability = [](const Json& capabilities) -> std::optional<Json> {
    if (!laneSplitCapability(capabilities)) return std::nullopt;
    return capabilities["lane_split"];
  };
  EncryptedHttpClient::setResponseHeaderHook([](const std::string& apiPath, int status, const HttpHeaders& headers) {
    EntryPoolSignals& signals = EntryPoolSignals::instance();
    signals.publishEntryPoolVersionHeader(headers);
    if (apiPath == "/api/v3/client/query" && status == 200 && hasEntryLanesCapability()) signals.parseLaneRulesHeader(headers);
  });
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->planLaneSplit = [](const ServerNode& node, TunnelMode mode, const std::optional<Json>& capabilities,
                                          bool chainHostOwned) {
    return planLaneSplit(reasons, node, mode, capabilities, chainHostOwned);
  };
  hooks.connectStages->recordLaneReason = [](const ServerNode& node, const std::string& reason) {
    reasons.recordReason(reason, EntryPool::instance().endpointFor(node), Json::object());
  };
  wireLaneArtefacts();
}

}  // namespace kq
