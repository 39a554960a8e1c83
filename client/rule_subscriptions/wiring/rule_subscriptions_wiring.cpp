/*
 * Connects the rule subscription store to the connection and builds the process-wide store with
 * its real dependencies. Data flows one way at connect or reload: the store's materialized
 * subscriptions become snapshot items for the core, and its disabled groups trim the airport's
 * rule lists. The hooks hold references to the store and ask it again each time they run, so a
 * changed setting needs a reload but no new wiring. A refused metadata refresh takes a side path,
 * turned into an operational error and queued by a detached task.
 */
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "client/account/session/session_data_cache.h"
#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/net/deployment_settings.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"

namespace kq {
namespace {

// The recording's failure is the caller's to log and swallow.
QCoro::Task<void> recordRuleMetadataDegraded(OperationalErrorReport report) {
  // The report is taken by value, so the coroutine frame owns it after the callback that spawned
  // the task has returned. Nobody awaits this task, so a failed recording ends here as a log line.
  try {
    (void)co_await EventReportService::instance().recordOperationalError(std::move(report));
  } catch (const std::exception& e) {
    appLog("[RuleSubscriptions] degraded telemetry queue failed: " + errorText(e));
  }
}

}  // namespace

OperationalErrorReport ruleMetadataDegradedReport(const std::exception_ptr& error) {
  const ErrorCategory category = ErrorCategory::of(error);
  OperationalErrorReport report;
  report.context = "rule-metadata-degraded";
  report.errorType = category.type();
  report.error = errorText(error);
  // Details stay unset when the category has no subkind, so a reader must accept a report without
  // them.
  if (category.subkind()) report.details = nlohmann::ordered_json{{"error_subkind", *category.subkind()}};
  // A new tag is made on each call: two reports of the same error carry different trace ids, both
  // starting with "rule-metadata-degraded-".
  report.traceId = makeOperationTag("rule-metadata-degraded");
  report.source = "rule_subscription_service";
  return report;
}

RuleSubscriptions& productionRuleSubscriptions() {
  // The lambda runs once, on the first call, and static initialization makes concurrent first
  // callers wait for it. The callbacks inside capture nothing and look up their services when
  // called, so they follow later changes of airport or login.
  static RuleSubscriptions* store = [] {
    RuleSubscriptionsDeps deps;
    deps.preferences = &PreferencesStore::instance();
    deps.query = [](std::string action, nlohmann::ordered_json params) {
      return queryAction(std::move(action), std::move(params));
    };
    deps.currentAirportIdOrDefault = [] {
      // The id is trimmed before the test, so one made of blanks also falls back to the
      // deployment's default airport.
      const std::string id = trimmed(AirportService::instance().airportId());
      return id.empty() ? DeploymentSettings::current().defaultAirportId : id;
    };
    deps.loginGeneration = [] { return SessionDataCache::instance().generation(); };
    // The signed-in user: another account's rules never show under this one.
    deps.accountOwnerId = [] { return SessionDataCache::instance().userId(); };
    deps.clock = &Clock::system();
    deps.reportMetadataDegraded = [](const std::exception_ptr& error) {
      spawnDetached(recordRuleMetadataDegraded(ruleMetadataDegradedReport(error)), "rule metadata degraded report");
    };
    deps.refreshRoutingPack = []() -> QCoro::Task<void> { (void)co_await RoutingRules::instance().refresh(true); };
    // Store and materializer point at each other, so the store is made first and receives the
    // materializer through a setter. Neither is deleted, which keeps both raw pointers valid.
    auto* made = new RuleSubscriptions(std::move(deps));
    RuleBlobMaterializerDeps blobs;
    blobs.store = made;
    // This lambda is a coroutine and must stay without captures: captures live in the lambda
    // object, while parameters are copied into the coroutine frame and survive suspension.
    blobs.download = [](std::string airportId, std::string sha256) -> QCoro::Task<std::vector<std::uint8_t>> {
      auto fetching = AuthApi::fetchRuleSubscriptionBlob(RuleBlobApi::production(), std::move(airportId), std::move(sha256));
      BinaryBodyResponse response = co_await std::move(fetching);
      co_return std::move(response.body);
    };
    blobs.cacheDir = [] { return appSupportDir() / "rule_sub_blobs"; };
    blobs.clock = &Clock::system();
    blobs.runner = &threadRuleWorkRunner();
    made->setMaterializer(new RuleBlobMaterializer(std::move(blobs)));
    return made;
  }();
  return *store;
}

// The store is held by reference across the await, so it must outlive the task. Items keep the
// store's order, and no enabled subscriptions give an empty list.
QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> ruleSubscriptionSnapshot(RuleSubscriptions& store) {
  const std::vector<MaterializedRuleSubscription> enabled = co_await store.snapshotForCore();
  std::vector<RuleSubscriptionSnapshotItem> items;
  items.reserve(enabled.size());
  for (const MaterializedRuleSubscription& m : enabled)
    items.push_back({m.subscription.defaultAction, m.subscription.id, m.rules});
  co_return items;
}

QCoro::Task<bool> requestRuleSubscriptionsReload(MirdCore& core) {
  // The reload loop rebuilds only for a change it was told of; without the mark it reports success
  // and the running core keeps the old rules.
  core.routingReload.routingRulesChanged = true;
  co_return co_await core.requestRoutingReload();
}

void wireRuleSubscriptions(RuleSubscriptions& store, Tunnel& tunnel, MirdCoreHooks& hooks) {
  tunnel.setRulesMetadataGate([&store] { return store.metadataConnectGate(); });
  // Existing stage parts are kept, so stages set by other code survive; only the two members
  // assigned below are replaced.
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->applyDefaultGroupToggles = [&store](RoutingRuleLists& rules) {
    const std::set<std::string> disabled = disabledDefaultGroupIds(store.currentScopeEntries());
    // An empty result leaves the lists untouched. With "airport_block" disabled, for instance, a
    // host the airport's pack blocks goes through after the next reload.
    if (std::optional<RoutingRuleLists> toggled = applyDefaultGroupToggles(rules, disabled)) rules = std::move(*toggled);
  };
  auto snapshot = [&store] { return ruleSubscriptionSnapshot(store); };
  // The connect stages and the core's own hooks each get a copy of the same closure, so both paths
  // read one store and cannot drift apart.
  hooks.connectStages->userSubscriptionSnapshot = snapshot;
  hooks.userSubscriptionSnapshot = snapshot;
}

void wireRuleSubscriptions() {
  wireRuleSubscriptions(productionRuleSubscriptions(), Tunnel::instance(), MirdCore::instance().hooks());
}

}  // namespace kq
