#pragma once
// The late entry pool of one connection service: every lanes plan the entry pool publishes reaches
// it while the build declares entry lanes, the service's lock release and user disconnect reach it
// through the service's hooks, and its reconnect is an automatic switch to the session's node.
// UI thread only.
#include <functional>

#include "client/foundation/async/observable.h"
#include "client/lanes/late_lane_pool.h"

namespace kq {

class EntryLanes;
class EntryPool;
class LaneRuleSet;
class MirdCore;

class LateLanePoolWiring {
 public:
  // `policyBundleActive`: a policy bundle runs in the core (a reconnect would not build the split).
  LateLanePoolWiring(MirdCore& mird, EntryPool& pool, EntryLanes& lanes, LaneRuleSet& ruleSet,
                     std::function<bool()> policyBundleActive);
  LateLanePoolWiring(const LateLanePoolWiring&) = delete;
  LateLanePoolWiring& operator=(const LateLanePoolWiring&) = delete;

  LateLanePool& latePool() { return latePool_; }

 private:
  LateLanePool latePool_;
  Subscription plans_;
};

}  // namespace kq
