#include "client/lanes/wiring/lane_artefact_wiring.h"

#include <string>
#include <utility>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/lane_rules_telemetry.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"

namespace kq {

namespace {

QCoro::Task<std::string> fetchLaneIpSetBlob(RuleBlobApi& api, LaneDownloadRequest request) {
  const std::string airport = trimmed(api.airports.airportId());
  if (!V3RuleBlob::isDigest(request.gzSha256) || !V3RuleBlob::isDigest(request.rawSha256) ||
      request.path != LaneIpSet::downloadPath({request.rawSha256, request.gzSha256, 0, 0, 0, {}})) {
    throw HttpException("invalid V3 lane IP set identity");
  }
  if (!V3RuleBlob::isIdentity(airport)) throw HttpException("invalid V3 lane IP set airport identity");
  AuthApi::V3BlobRequest blob;
  blob.uri = V3RuleBlob::requestUri(api, {"api", "v3", "client", "rules", "lanes", request.gzSha256 + ".lip"});
  blob.airportId = airport;
  blob.expectedDigest = request.gzSha256;
  blob.expectedHeaderDigest = request.rawSha256;
  blob.digestHeader = "x-lip-sha256";
  blob.digestHeaderRequired = true;
  blob.limit = static_cast<std::size_t>(request.maxDownloadBytes);
  blob.accept = "application/vnd.tessoran.lane-ip+gzip, application/octet-stream";
  auto fetching = AuthApi::fetchV3Blob(api, std::move(blob));
  BinaryBodyResponse response = co_await std::move(fetching);
  co_return std::string(response.body.begin(), response.body.end());
}

QCoro::Task<std::string> fetchLaneRuleSetBlob(RuleBlobApi& api, LaneDownloadRequest request) {
  const std::string airport = trimmed(api.airports.airportId());
  // Only the canonical path: a lanes document never steers the request elsewhere.
  if (!V3RuleBlob::isDigest(request.gzSha256) || !V3RuleBlob::isDigest(request.rawSha256) ||
      request.path != std::string(kLaneArtefactPathPrefix) + request.gzSha256 + ".lrb") {
    throw HttpException("invalid V3 lane rule set identity");
  }
  if (!V3RuleBlob::isIdentity(airport)) throw HttpException("invalid V3 lane rule set airport identity");
  AuthApi::V3BlobRequest blob;
  blob.uri = V3RuleBlob::requestUri(api, {"api", "v3", "client", "rules", "lanes", request.gzSha256 + ".lrb"});
  blob.airportId = airport;
  blob.expectedDigest = request.gzSha256;
  blob.digestHeader = "x-rlrb-sha256";
  blob.digestHeaderRequired = true;
  blob.limit = static_cast<std::size_t>(request.maxDownloadBytes);
  blob.accept = "application/vnd.tessoran.lane-rules+gzip, application/octet-stream";
  auto fetching = AuthApi::fetchV3Blob(api, std::move(blob));
  BinaryBodyResponse response = co_await std::move(fetching);
  co_return std::string(response.body.begin(), response.body.end());
}

}  // namespace

LaneArtifactFetcher laneIpSetFetcher(RuleBlobApi& api) {
  return [&api](LaneDownloadRequest request) { return fetchLaneIpSetBlob(api, std::move(request)); };
}

LaneArtifactFetcher laneRuleSetFetcher(RuleBlobApi& api) {
  return [&api](LaneDownloadRequest request) { return fetchLaneRuleSetBlob(api, std::move(request)); };
}

namespace {

// The plans of the configuration being built, handed to the services once the core runs them.
struct PendingLanePlans {
  std::optional<LaneRuleSetPlan> ruleSet;
  std::optional<LaneIpSetPlan> ipSet;
};

PendingLanePlans& pendingPlans() {
  static PendingLanePlans plans;
  return plans;
}

LaneArtifactSlot sessionSlot(const char* name) {
  LaneArtifactSlotOwner owner{[] { return MirdCore::instance().isRunning(); },
                              [](bool ipSlot) {
                                const auto& lanes = MirdCore::instance().lanes;
                                return ipSlot ? lanes.laneIpSet.has_value() : lanes.laneRuleSet.has_value();
                              }};
  return LaneArtifactSlot(name, LaneRuleSetCalls::of(ZuvavOroz::instance()), std::move(owner));
}

QCoro::Task<LaneArtefacts> prepareLaneArtefacts(LaneSplitPlan plan) {
  LaneArtefacts artefacts;
  PendingLanePlans& pending = pendingPlans();
  pending = {};
  const nlohmann::ordered_json capabilities = MirdCore::instance().capabilities().cached().value_or(nlohmann::ordered_json::object());
  const auto scopeKey = EntryPool::instance().currentDataScopeKey();
  if (hasEntryLanesCapability()) {
    const bool bound = LaneRuleSetCalls::of(ZuvavOroz::instance()).bound();
    auto planning = planLaneRuleSet(LaneRuleSet::instance(), capabilities, plan.downloadRules, bound, scopeKey);
    pending.ruleSet = co_await std::move(planning);
    if (pending.ruleSet) artefacts.ruleSet = laneRuleSetSource(*pending.ruleSet);
  }
  LaneIpSet& ipSet = LaneIpSet::instance();
  if (ipSet.isEnabled()) {
    auto planning = ipSet.connectPlan(laneIpSetCapability(capabilities), scopeKey);
    pending.ipSet = co_await std::move(planning);
    if (pending.ipSet) artefacts.ipSet = LaneIpSetSource{pending.ipSet->path, pending.ipSet->descriptor.rawSha256};
  }
  co_return artefacts;
}

}  // namespace

void wireLaneArtefacts() {
  LaneIpSet& ipSet = LaneIpSet::instance();
  ipSet.setEnabled(hasLaneIpCapability);
  // The blob client and the telemetry are made on first use: making them here would make the
  // key manager, the secure store and the airport before the start-up has set them up.
  ipSet.setFetcher([](LaneDownloadRequest request) {
    return laneIpSetFetcher(RuleBlobApi::production())(std::move(request));
  });
  ipSet.setTelemetry(laneArtefactTelemetry(&LaneRulesTelemetry::instance, "LaneIpSet"));
  // Every lanes plan, also those of an unchanged pool, while the build declares the IP set lane.
  static auto lanePlans = EntryPool::instance().lanePlans().subscribe([](const EntryLanesPlan& plan) {
    if (LaneIpSet::instance().isEnabled()) spawnDetached(LaneIpSet::instance().onPoolUpdate(plan), "LaneIpSet.update");
  });
  LaneRuleSet& ruleSet = LaneRuleSet::instance();
  ruleSet.setEnabled(hasEntryLanesCapability);
  ruleSet.setFetcher([](LaneDownloadRequest request) {
    return laneRuleSetFetcher(RuleBlobApi::production())(std::move(request));
  });
  ruleSet.setTelemetry(laneArtefactTelemetry(&LaneRulesTelemetry::instance, "LaneRuleSet"));
  static auto ruleSetPlans = EntryPool::instance().lanePlans().subscribe([](const EntryLanesPlan& plan) {
    if (LaneRuleSet::instance().isEnabled()) spawnDetached(LaneRuleSet::instance().onPoolUpdate(plan), "LaneRuleSet.update");
  });
  ruleSet.setIpSummary([] { return LaneIpSet::instance().statusSummary(); });

  MirdCoreHooks& hooks = MirdCore::instance().hooks();
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->prepareLaneArtefacts = prepareLaneArtefacts;
  // The first call after a connect starts the service's session with the plan the core runs;
  // later ones (after a switch) bring the running core to the target.
  hooks.reapplyLaneRuleSet = [] {
    if (auto plan = std::exchange(pendingPlans().ruleSet, std::nullopt)) {
      spawnDetached(LaneRuleSet::instance().beginSession(sessionSlot(kLaneRuleSetSlot), *plan), "LaneRuleSet.session");
    } else {
      spawnDetached(LaneRuleSet::instance().reapply(), "LaneRuleSet.reapply");
    }
  };
  hooks.reapplyLaneIpSet = [] {
    if (auto plan = std::exchange(pendingPlans().ipSet, std::nullopt)) {
      spawnDetached(LaneIpSet::instance().commitAfterConnect(sessionSlot(kLaneIpSlot), *plan), "LaneIpSet.session");
    } else {
      spawnDetached(LaneIpSet::instance().reapply(), "LaneIpSet.reapply");
    }
  };
  hooks.releaseLaneRuleSet = [](const nlohmann::ordered_json&) { LaneRuleSet::instance().clearPending(); };
  hooks.releaseLaneIpSet = [](const nlohmann::ordered_json&) { LaneIpSet::instance().clearPending(); };
}

}  // namespace kq
