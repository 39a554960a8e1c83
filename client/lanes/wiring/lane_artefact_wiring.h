#pragma once
#include "client/lanes/lane_artifact_store.h"

namespace kq {

struct RuleBlobApi;

// GET /api/v3/client/rules/lanes/<gzip digest>.lip for the airport of `api`; the body must match
// the gzip digest and the "x-lip-sha256" header the raw one.
LaneArtifactFetcher laneIpSetFetcher(RuleBlobApi& api);
// GET /api/v3/client/rules/lanes/<gzip digest>.lrb for the airport of `api`; the body and the
// "x-rlrb-sha256" header must both match the gzip digest (the raw one is checked after inflating).
LaneArtifactFetcher laneRuleSetFetcher(RuleBlobApi& api);

// The lane IP set and rule set services' capabilities, blob fetchers over the panel and
// telemetry, and their sessions with the process-wide connection service and entry pool. Runs
// inside wireLanes.
void wireLaneArtefacts();

}  // namespace kq
