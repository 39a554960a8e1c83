/*
 * Joins the lane components to the app's services at startup. wireLanes() installs the reason
 * recorder first, then the entry pool that uses it, and then fills the core's hooks and connect
 * stages, through which later connects, node switches and panel responses reach the lanes. A full
 * connect and an in-place switch share one split decision but prepare its input differently. The
 * long-lived objects are function statics, because the hooks go on using them after wireLanes()
 * has returned.
 */
#include "client/lanes/wiring/lanes_wiring.h"

#include "client/account/session/session_data_cache.h"
#include "client/bundles/bundle_runtime.h"
#include "client/core/zuvavoroz.h"
#include "client/connection/connect_stage_parts.h"
#include "client/connection/lane_signal_step.h"
#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_lane_reasons.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/outbound_family.h"
#include "client/lanes/wiring/entry_pool_hooks.h"
#include "client/lanes/wiring/lane_artefact_wiring.h"
#include "client/lanes/wiring/lane_health_monitor.h"
#include "client/lanes/wiring/lane_rules_scheduler.h"
#include "client/lanes/wiring/late_lane_plan_check.h"
#include "client/lanes/wiring/late_lane_wiring.h"
#include "client/nodes/latency_test.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/provider_selection.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Without a loaded config there is no selection, and callers must accept that as a normal case.
std::optional<Json> providerSelection() {
  const auto& config = AirportService::instance().config();
  return config ? config->providerApiSelection : std::nullopt;
}

// The callbacks look up their services at each call, so a change of airport, account or login is
// seen without rebuilding the parts. The pool keeps only a pointer to lanes, which must therefore
// outlive it; wireLanes() passes a static.
EntryPoolParts productionParts(EntryLanes& lanes) {
  EntryPoolParts parts;
  parts.airportId = [] { return AirportService::instance().airportId(); };
  parts.accountId = [] { return SessionDataCache::instance().userId(); };
  parts.loginGeneration = [] { return static_cast<int>(SessionDataCache::instance().generation()); };
  parts.providerSelection = providerSelection;
  parts.allowsV3Mutation = [](const std::string& action) {
    const auto selection = providerSelection();
    // The pointer refers to the local selection, which lives until the call returns; nullptr
    // stands for no selection.
    return ProviderSelection::allowsV3Mutation(action, selection ? &*selection : nullptr);
  };
  parts.query = [](std::string action, Json params) { return ActionClient::instance().query(std::move(action), std::move(params)); };
  parts.readSecure = [](std::string key) { return SecureStorage::instance().read(std::move(key)); };
  parts.writeSecure = [](std::string key, std::string value) {
    return SecureStorage::instance().write(std::move(key), std::move(value));
  };
  parts.deleteSecure = [](std::string key) { return SecureStorage::instance().remove(std::move(key)); };
  parts.appendErrorJournal = [](const std::string& tag, const std::string& text) {
    // The journal write is detached so that the pool does not wait for it.
    spawnDetached(ErrorJournal::instance().append(tag, text), "EntryPool.journal");
  };
  parts.lanes = &lanes;
  parts.probeLiveness = [](ServerNode node) { return LatencyTest::instance().probeLiveness(std::move(node)); };
  return parts;
}

// Outside the fake-IP range 198.18.0.0/15, an address literal can bypass the tunnel; a host name
// cannot (it would resolve through the tunnel itself).
bool tunBypassAccepts(const ServerNode& node) {
  const std::string& server = node.server();
  if (!isIpLiteral(server)) return false;
  return !(server.rfind("198.18.", 0) == 0 || server.rfind("198.19.", 0) == 0);
}

// Breadcrumbs are cleared first, so those left afterwards belong to this decision. Only tun mode
// gets a bypass filter; in other modes it stays empty and node addresses are not restricted by it.
LaneSplitDecision planLaneSplit(EntryLanes& lanes, const ServerNode& node, TunnelMode mode,
                                const std::optional<Json>& capabilities, bool chainHostOwned) {
  lanes.resetBreadcrumbs();
  std::function<bool(const ServerNode&)> bypass;
  if (mode == TunnelMode::tun) bypass = tunBypassAccepts;
  return decideLaneSplit(EntryPool::instance(), ZuvavOroz::instance(), lanes, node, capabilities.value_or(Json::object()),
                         std::move(bypass), chainHostOwned);
}

// An in-place switch has checked the chain and the swap function itself; it hands over the lane
// capability it read from the document the core gave it just before.
LaneSwitchDecision decideSwitchSplit(EntryLanes& lanes, const ServerNode& node, const Json& laneCapability,
                                     const std::function<bool(const ServerNode&)>& bypassFilter) {
  Json capabilities = MirdCore::instance().capabilities().cached().value_or(Json::object());
  // Writing a string key into an array or a plain value would throw, so anything but an object is
  // replaced before "lane_split" is set.
  if (!capabilities.is_object()) capabilities = Json::object();
  capabilities["lane_split"] = laneCapability;
  const LaneSplitDecision decision =
      decideLaneSplit(EntryPool::instance(), ZuvavOroz::instance(), lanes, node, capabilities, bypassFilter, false);
  LaneSwitchDecision out;
  out.plan = decision.plan;
  out.reason = decision.reason.value_or(std::string());
  out.node = decision.dedicatedNode;
  // The pool key is set only along with a plan; a refused switch returns its reason and no key.
  if (decision.plan) out.poolKey = EntryPool::instance().endpointFor(node);
  return out;
}

}  // namespace

// The statics are built on the first call only. The lambdas can use reasons without capturing it
// for the same reason.
void wireLanes() {
  static EntryLaneReasons reasons(
      [](const std::string& tag, const std::string& text) { spawnDetached(ErrorJournal::instance().append(tag, text), "EntryLanes.journal"); });
  EntryLanes::install(reasons);
  EntryPool::instance().install(productionParts(reasons));
  MirdCoreHooks& hooks = MirdCore::instance().hooks();
  wireEntryPoolHooks(MirdCore::instance(), EntryPool::instance(), LatencyTest::instance());
  // The panel's transport decides whether it carries the action; a refusal fails the pass, which
  // only lengthens the wait before the next one.
  hooks.sendKelvoraEntryReport = [](Json params) { return queryAction("kelvora.entry_probe_report", std::move(params)); };
  hooks.recordLaneDiagnostic = [](const std::string& code, const Json& extras) {
    // A diagnostic never fails the step that records it.
    try {
      // The reason is filed under the pool of the current lane state, and extras that are not an
      // object are replaced by an empty one.
      reasons.recordReason(code, MirdCore::instance().lanes.laneState.poolKey, extras.is_object() ? extras : Json::object());
    } catch (const std::exception& e) {
      appLog("[MirdCore] lane diagnostic record failed: " + errorTypeName(e) + "\n" + errorText(e));
    }
  };
  static LaneHealthMonitor laneMonitor(MirdCore::instance(), EntryPool::instance(), reasons);
  laneMonitor.install();
  // install() stores the scheduler's address in the hooks, so it must never move or be destroyed
  // while the core can call them.
  static LaneRulesScheduler laneRules(MirdCore::instance(), EntryPool::instance(), reasons);
  laneRules.install();
  hooks.decideLaneSplit = [](const ServerNode& node, const Json& laneCapability,
                             const std::function<bool(const ServerNode&)>& bypassFilter) {
    return decideSwitchSplit(reasons, node, laneCapability, bypassFilter);
  };
  hooks.laneSplitCapability = [](const Json& capabilities) -> std::optional<Json> {
    // The const operator[] below requires the key to exist, so the capability check has to come
    // first.
    if (!laneSplitCapability(capabilities)) return std::nullopt;
    return capabilities["lane_split"];
  };
  // The pool version header is looked at on every response, whatever its path or status. The lane
  // rules header counts only on a successful query, and only when this client has the lanes
  // capability.
  EncryptedHttpClient::setResponseHeaderHook([](const std::string& apiPath, int status, const HttpHeaders& headers) {
    EntryPoolSignals& signals = EntryPoolSignals::instance();
    signals.publishEntryPoolVersionHeader(headers);
    if (apiPath == "/api/v3/client/query" && status == 200 && hasEntryLanesCapability()) signals.parseLaneRulesHeader(headers);
  });
  // An existing stages object is reused, so stages set on it earlier are kept.
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->planLaneSplit = [](const ServerNode& node, TunnelMode mode, const std::optional<Json>& capabilities,
                                          bool chainHostOwned) {
    return planLaneSplit(reasons, node, mode, capabilities, chainHostOwned);
  };
  hooks.connectStages->refreshOutboundFamily = [] { OutboundFamily::instance().refresh(); };
  hooks.connectStages->recordLaneReason = [](const ServerNode& node, const std::string& reason) {
    // The key comes from the node being connected, not from the lane state, which may not be bound
    // to that node yet.
    reasons.recordReason(reason, EntryPool::instance().endpointFor(node), Json::object());
  };
  wireLaneArtefacts();
  // The predicate is evaluated at each call and holds only while a bundle is both running and
  // named as active.
  static LateLanePoolWiring latePool(MirdCore::instance(), EntryPool::instance(), reasons, LaneRuleSet::instance(), [] {
    const BundleStatus& bundles = BundleRuntime::instance().currentStatus();
    return bundles.running && !bundles.activeBundleId.empty();
  });
}

}  // namespace kq
