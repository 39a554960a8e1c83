/*
 * Turns the scheduler's pending lane rules into a reload candidate, or gives nullopt when there is
 * no plan, nothing is pending or backoff time remains. A due scheduler skips the backoff check.
 */
#include "client/routing/lane_rules_candidate.h"

namespace kq {

std::optional<LaneRulesCandidate> prepareHotReloadCandidate(LaneRulesReapplyScheduler& scheduler, bool regexSupported) {
  const auto plan = scheduler.currentPlan();
  const auto pending = scheduler.pendingLaneRules(plan);
  if (!plan || !pending) {
    scheduler.setDue(false);
    return std::nullopt;
  }
  const auto now = scheduler.now();
  if (!scheduler.due()) {
    const auto wait = scheduler.remainingBackoff(now);
    if (wait > std::chrono::milliseconds::zero()) {
      scheduler.armRetryTimer(wait);
      return std::nullopt;
    }
  }
  scheduler.setDue(false);
  scheduler.recordAttempt(now);
  // A candidate the reload does not accept is tried again when this timer fires.
  scheduler.armRetryTimer(scheduler.currentBackoff());
  LaneSplitPlan candidate(plan->node, pending->downloadRules, regexSupported);
  // The plan and generation go along to tell what state the candidate was built from.
  return LaneRulesCandidate{std::move(candidate), pending->digest, *plan, scheduler.generation()};
}

}  // namespace kq
