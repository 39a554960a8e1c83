#include "client/lanes/wiring/lane_artefact_wiring.h"

#include <string>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_ip_set.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"

namespace kq {

namespace {

// GET /api/v3/client/rules/lanes/<gzip digest>.lip for the current airport; the body must match
// the gzip digest and the "x-lip-sha256" header the raw one.
QCoro::Task<std::string> fetchLaneIpSetBlob(LaneDownloadRequest request) {
  const std::string airport = trimmed(AirportService::instance().airportId());
  if (!V3RuleBlob::isDigest(request.gzSha256) || !V3RuleBlob::isDigest(request.rawSha256) ||
      request.path != LaneIpSet::downloadPath({request.rawSha256, request.gzSha256, 0, 0, 0, {}})) {
    throw HttpException("invalid V3 lane IP set identity");
  }
  if (!V3RuleBlob::isIdentity(airport)) throw HttpException("invalid V3 lane IP set airport identity");
  RuleBlobApi& api = RuleBlobApi::production();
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

}  // namespace

void wireLaneArtefacts() {
  LaneIpSet& ipSet = LaneIpSet::instance();
  ipSet.setEnabled(hasLaneIpCapability);
  ipSet.setFetcher(fetchLaneIpSetBlob);
  // Every lanes plan, also those of an unchanged pool, while the build declares the IP set lane.
  static auto lanePlans = EntryPool::instance().lanePlans().subscribe([](const EntryLanesPlan& plan) {
    if (LaneIpSet::instance().isEnabled()) spawnDetached(LaneIpSet::instance().onPoolUpdate(plan), "LaneIpSet.update");
  });
  MirdCoreHooks& hooks = MirdCore::instance().hooks();
  hooks.reapplyLaneIpSet = [] { spawnDetached(LaneIpSet::instance().reapply(), "LaneIpSet.reapply"); };
  hooks.releaseLaneIpSet = [](const nlohmann::ordered_json&) { LaneIpSet::instance().clearPending(); };
}

}  // namespace kq
