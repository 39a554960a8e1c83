/*
 * Fetches lane artefacts with the V3 blob request and sets up the process-wide lane services. Both
 * fetchers refuse a malformed digest, an unexpected path or an invalid airport identity before any
 * request goes out, then pass the digest, header and size limits on to the blob fetch. The wiring
 * gives each service its capability check, fetcher and telemetry first and installs the sessions
 * last, so a plan from the pool meets services that are fully set up.
 */
#include "client/lanes/wiring/lane_artefact_wiring.h"

#include <string>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/lane_rules_telemetry.h"
#include "client/lanes/wiring/lane_artefact_sessions.h"
#include "client/panel/airport_service.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/rule_subscriptions/v3_blob_fetch.h"

namespace kq {

namespace {

QCoro::Task<std::string> fetchLaneIpSetBlob(RuleBlobApi& api, LaneDownloadRequest request) {
  const std::string airport = trimmed(api.airports.airportId());
  // The digests are checked first, so the path is only derived from well-formed ones. The
  // request's path must then equal the derived one; the descriptor's other fields are left zero or
  // empty for this.
  if (!V3RuleBlob::isDigest(request.gzSha256) || !V3RuleBlob::isDigest(request.rawSha256) ||
      request.path != LaneIpSet::downloadPath({request.rawSha256, request.gzSha256, 0, 0, 0, {}})) {
    // Thrown inside a coroutine, so it reaches the caller when the task is awaited, not when the
    // fetcher is called.
    throw HttpException("invalid V3 lane IP set identity");
  }
  if (!V3RuleBlob::isIdentity(airport)) throw HttpException("invalid V3 lane IP set airport identity");
  AuthApi::V3BlobRequest blob;
  // Built from the digest, not from request.path, so the address asked for and the digest expected
  // of the body come from one value.
  blob.uri = V3RuleBlob::requestUri(api, {"api", "v3", "client", "rules", "lanes", request.gzSha256 + ".lip"});
  blob.airportId = airport;
  blob.expectedDigest = request.gzSha256;
  // Needed because the header names the raw bytes while expectedDigest names the compressed ones;
  // the rule set's request leaves this unset.
  blob.expectedHeaderDigest = request.rawSha256;
  blob.digestHeader = "x-lip-sha256";
  blob.digestHeaderRequired = true;
  blob.limit = static_cast<std::size_t>(request.maxDownloadBytes);
  blob.accept = "application/vnd.tessoran.lane-ip+gzip, application/octet-stream";
  auto fetching = AuthApi::fetchV3Blob(api, std::move(blob));
  BinaryBodyResponse response = co_await std::move(fetching);
  // Copied by range, so zero bytes in the compressed body are kept.
  co_return std::string(response.body.begin(), response.body.end());
}

// Follows the same steps as the IP set's fetch but with the ".lrb" name, its own digest header and
// its own accepted type. The raw digest is only checked for its form here.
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
  // The fetcher keeps a reference to the API, which must outlive both the fetcher and any task it
  // started.
  return [&api](LaneDownloadRequest request) { return fetchLaneIpSetBlob(api, std::move(request)); };
}

LaneArtifactFetcher laneRuleSetFetcher(RuleBlobApi& api) {
  return [&api](LaneDownloadRequest request) { return fetchLaneRuleSetBlob(api, std::move(request)); };
}

void wireLaneArtefacts() {
  LaneIpSet& ipSet = LaneIpSet::instance();
  ipSet.setEnabled(hasLaneIpCapability);
  // The blob client and the telemetry are made on first use: making them here would make the
  // key manager, the secure store and the airport before the start-up has set them up.
  ipSet.setFetcher([](LaneDownloadRequest request) {
    // The fetcher made here is a temporary that is gone before the download ends. That works
    // because the coroutine's frame holds the request by value and its own reference to the API.
    return laneIpSetFetcher(RuleBlobApi::production())(std::move(request));
  });
  ipSet.setTelemetry(laneArtefactTelemetry(&LaneRulesTelemetry::instance, "LaneIpSet"));
  LaneRuleSet& ruleSet = LaneRuleSet::instance();
  // The function is handed over, not its present answer, so the service can ask again after the
  // wiring.
  ruleSet.setEnabled(hasEntryLanesCapability);
  ruleSet.setFetcher([](LaneDownloadRequest request) {
    return laneRuleSetFetcher(RuleBlobApi::production())(std::move(request));
  });
  ruleSet.setTelemetry(laneArtefactTelemetry(&LaneRulesTelemetry::instance, "LaneRuleSet"));
  // Looks the summary up on each call, so it reflects the IP set's state at that moment.
  ruleSet.setIpSummary([] { return LaneIpSet::instance().statusSummary(); });
  // Static because the hooks and subscriptions keep its address long after this function returns.
  static LaneArtefactSessions sessions(MirdCore::instance(), EntryPool::instance(), ruleSet, &ipSet);
  sessions.install();
}

}  // namespace kq
