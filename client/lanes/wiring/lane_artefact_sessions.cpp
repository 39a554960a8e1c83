/*
 * Carries each lane plan from the building of a configuration to the session that runs it.
 * prepare() keeps the full plan as pending and returns only the source the configuration needs;
 * the next reapply hook takes the pending plan out and opens the service's session with it, and
 * later calls find none and re-apply. The hooks and subscriptions capture this object, so it must
 * outlive their use.
 */
#include "client/lanes/wiring/lane_artefact_sessions.h"

#include <memory>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_core_support.h"

namespace kq {

LaneArtefactSessions::LaneArtefactSessions(MirdCore& mird, EntryPool& pool, LaneRuleSet& ruleSet, LaneIpSet* ipSet)
    : mird_(mird), pool_(pool), ruleSet_(ruleSet), ipSet_(ipSet) {}

void LaneArtefactSessions::install() {
  // Every lanes plan, also those of an unchanged pool, while the service is enabled.
  if (ipSet_) {
    ipSetPlans_ = pool_.lanePlans().subscribe([this](const EntryLanesPlan& plan) {
      // Asked at each publication, not once at install, so a service enabled later still gets the
      // next plan.
      if (ipSet_->isEnabled()) spawnDetached(ipSet_->onPoolUpdate(plan), "LaneIpSet.update");
    });
  }
  ruleSetPlans_ = pool_.lanePlans().subscribe([this](const EntryLanesPlan& plan) {
    if (ruleSet_.isEnabled()) spawnDetached(ruleSet_.onPoolUpdate(plan), "LaneRuleSet.update");
  });

  MirdCoreHooks& hooks = mird_.hooks();
  // Created only when absent: a fresh object would drop stages already set by other wiring.
  if (!hooks.connectStages) hooks.connectStages = std::make_shared<ConnectStageParts>();
  hooks.connectStages->prepareLaneArtefacts = [this](LaneSplitPlan plan) { return prepare(std::move(plan)); };
  hooks.reapplyLaneRuleSet = [this] { reapplyRuleSet(); };
  hooks.releaseLaneRuleSet = [this](const nlohmann::ordered_json&) { ruleSet_.clearPending(); };
  if (ipSet_) {
    hooks.reapplyLaneIpSet = [this] { reapplyIpSet(); };
    hooks.releaseLaneIpSet = [this](const nlohmann::ordered_json&) { ipSet_->clearPending(); };
  }
}

// The owner's callbacks read the service's state when called, so the slot follows the running
// session rather than a snapshot from the moment it was made. The flag picks between the IP set
// and the rule set of the current lanes.
LaneArtifactSlot LaneArtefactSessions::sessionSlot(const char* name) const {
  LaneArtifactSlotOwner owner{[this] { return mird_.isRunning(); },
                              [this](bool ipSlot) {
                                const auto& lanes = mird_.lanes;
                                return ipSlot ? lanes.laneIpSet.has_value() : lanes.laneRuleSet.has_value();
                              }};
  return LaneArtifactSlot(name, LaneRuleSetCalls::of(mird_.core()), std::move(owner));
}

QCoro::Task<LaneArtefacts> LaneArtefactSessions::prepare(LaneSplitPlan plan) {
  LaneArtefacts artefacts;
  // Cleared before the first co_await. A plan left from a connect that never reached its reapply
  // would otherwise be taken for the one the new core runs.
  pendingRuleSet_.reset();
  pendingIpSet_.reset();
  // Uses what is cached without querying the core; with nothing cached, planning sees an empty
  // object.
  const nlohmann::ordered_json capabilities = mird_.capabilities().cached().value_or(nlohmann::ordered_json::object());
  const auto scopeKey = pool_.currentDataScopeKey();
  if (hasEntryLanesCapability()) {
    const bool bound = LaneRuleSetCalls::of(mird_.core()).bound();
    auto planning = planLaneRuleSet(ruleSet_, capabilities, plan.downloadRules, bound, scopeKey);
    pendingRuleSet_ = co_await std::move(planning);
    if (pendingRuleSet_) artefacts.ruleSet = laneRuleSetSource(*pendingRuleSet_);
  }
  // Independent of the rule set above: either artefact can be absent while the other is planned.
  if (ipSet_ && ipSet_->isEnabled()) {
    auto planning = ipSet_->connectPlan(laneIpSetCapability(capabilities), scopeKey);
    pendingIpSet_ = co_await std::move(planning);
    if (pendingIpSet_) artefacts.ipSet = LaneIpSetSource{pendingIpSet_->path, pendingIpSet_->descriptor.rawSha256};
  }
  co_return artefacts;
}

// The first call after a connect starts the service's session with the plan the core runs; later
// ones (after a switch) bring the running core to the target.
void LaneArtefactSessions::reapplyRuleSet() {
  // The exchange empties the pending plan as it is taken, so one plan starts one session at most.
  if (auto plan = std::exchange(pendingRuleSet_, std::nullopt)) {
    spawnDetached(ruleSet_.beginSession(sessionSlot(kLaneRuleSetSlot), *plan), "LaneRuleSet.session");
  } else {
    spawnDetached(ruleSet_.reapply(), "LaneRuleSet.reapply");
  }
}

// Dereferences ipSet_ unchecked, because install() sets the hook leading here only when there is
// an IP set.
void LaneArtefactSessions::reapplyIpSet() {
  if (auto plan = std::exchange(pendingIpSet_, std::nullopt)) {
    spawnDetached(ipSet_->commitAfterConnect(sessionSlot(kLaneIpSlot), *plan), "LaneIpSet.session");
  } else {
    spawnDetached(ipSet_->reapply(), "LaneIpSet.reapply");
  }
}

}  // namespace kq
