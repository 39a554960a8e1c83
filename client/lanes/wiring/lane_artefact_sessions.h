#pragma once
// What a connection service's sessions ask of the lane artefact services: a lane split connect's
// "lane-dl" and "lane-ip" plans, handed to the services once the core runs them; the re-apply
// after a switch and the release at the end of a session; and every lanes plan of the entry pool
// reaches the enabled services. UI thread only.
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/connection/connect_stage_parts.h"
#include "client/foundation/async/observable.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rule_set.h"

namespace kq {

class EntryPool;
class MirdCore;

class LaneArtefactSessions {
 public:
  // `ipSet` none: no lane IP set runs with these sessions.
  LaneArtefactSessions(MirdCore& mird, EntryPool& pool, LaneRuleSet& ruleSet, LaneIpSet* ipSet);
  LaneArtefactSessions(const LaneArtefactSessions&) = delete;
  LaneArtefactSessions& operator=(const LaneArtefactSessions&) = delete;

  // Fills the service's connect stage and lane set hooks and subscribes the services to the pool.
  void install();

 private:
  QCoro::Task<LaneArtefacts> prepare(LaneSplitPlan plan);
  LaneArtifactSlot sessionSlot(const char* name) const;
  void reapplyRuleSet();
  void reapplyIpSet();

  MirdCore& mird_;
  EntryPool& pool_;
  LaneRuleSet& ruleSet_;
  LaneIpSet* ipSet_;
  // The plans of the configuration being built, handed to the services once the core runs them.
  std::optional<LaneRuleSetPlan> pendingRuleSet_;
  std::optional<LaneIpSetPlan> pendingIpSet_;
  Subscription ruleSetPlans_;
  Subscription ipSetPlans_;
};

}  // namespace kq
