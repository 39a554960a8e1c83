/*
 * Decides whether a lanes plan that arrives during a session leads to a reconnect. A plan with a
 * snapshot raises the generation and starts a detached check, which tests eligibility, awaits the
 * two questions of the setup, tests eligibility again and then asks for the reconnect. A plan that
 * meets a settling connection or a refused reconnect waits in heldPlan_ until scheduleRecheck
 * passes it to check again. A newer snapshot or reset raises the generation, and a check that
 * carries an older one ends before it can reconnect.
 */
#include "client/lanes/late_lane_pool.h"

#include <exception>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"

namespace kq {

using namespace std::chrono_literals;

std::string lateLaneKey(const EntryLanesPlan& plan) {
  const std::string ruleSet = plan.ruleSet ? std::to_string(plan.ruleSet->generation) + ":" + plan.ruleSet->rawSha256 : "";
  return plan.scopeKey.value_or("") + "\n" + plan.snapshotVersion + "\n" + ruleSet;
}

LateLanePool::LateLanePool(LateLanePoolSetup setup)
    : setup_(std::move(setup)), clock_(setup_.clock ? *setup_.clock : Clock::system()) {}

void LateLanePool::log(const std::string& text) const {
  const std::string line = "[LateLanePool] " + setup_.owner + ": " + text;
  if (setup_.log) {
    setup_.log(line);
  } else {
    appLog(line);
  }
}

void LateLanePool::onLanesPlan(const EntryLanesPlan& plan) {
  if (!plan.carriesSnapshot) return;
  // This comes before the test for a rule set: a snapshot without one still outdates the held plan
  // and the checks under way.
  heldPlan_.reset();
  ++generation_;
  if (!plan.ruleSet || !plan.scopeKey) return;
  spawnDetached(check(plan, generation_), "LateLanePool.check");
}

void LateLanePool::reset() {
  heldPlan_.reset();
  ++generation_;
}

bool LateLanePool::isEligible(const EntryLanesPlan& plan) {
  if (!setup_.scopeKey || plan.scopeKey != setup_.scopeKey()) return false;
  if (lastReconnectKey_ == lateLaneKey(plan)) return false;
  switch (setup_.connectionState ? setup_.connectionState() : LateLanePoolConnection::idle) {
    case LateLanePoolConnection::connected: return true;
    case LateLanePoolConnection::settling:
      // Not a pure test: a settling connection stores the plan here, so either call in check may
      // hold it.
      heldPlan_ = plan;
      log("connection settling, pool held");
      return false;
    case LateLanePoolConnection::idle: break;
  }
  return false;
}

void LateLanePool::scheduleRecheck() {
  if (!heldPlan_ || recheckScheduled_) return;
  recheckScheduled_ = true;
  recheck_ = clock_.singleShot(0ms, [this] {
    auto* self = this;  // dropping the handle may drop this callback
    self->recheckScheduled_ = false;
    std::optional<EntryLanesPlan> plan = std::exchange(self->heldPlan_, std::nullopt);
    self->recheck_ = TimerHandle();
    // The held plan runs under the current generation, because a later snapshot or reset would
    // have removed it from heldPlan_.
    if (plan) spawnDetached(self->check(std::move(*plan), self->generation_), "LateLanePool.recheck");
  });
}

QCoro::Task<void> LateLanePool::check(EntryLanesPlan plan, std::int64_t generation) {
  co_await clock_.sleep(0ms);
  if (generation != generation_ || !isEligible(plan)) co_return;
  bool ok = false;
  try {
    if (!setup_.isDesired || !setup_.planCheck) co_return;
    auto desired = setup_.isDesired(*plan.ruleSet);
    if (co_await std::move(desired)) {
      auto ready = setup_.planCheck(plan);
      ok = co_await std::move(ready);
    }
  } catch (const std::exception& e) {
    log("check failed (" + errorTypeName(e) + ")");
    co_return;
  }
  // Scope, connection and generation may all have changed during the awaits, so they are tested
  // again just before the reconnect.
  if (!ok || generation != generation_ || !isEligible(plan)) co_return;
  if (setup_.reconnect && setup_.reconnect()) {
    // The key is kept only when the reconnect started; a refused plan stays eligible for its
    // recheck.
    lastReconnectKey_ = lateLaneKey(plan);
    ++reconnectCount_;
    log("reconnecting (reason=late_entry_pool_rule_set, count=" + std::to_string(reconnectCount_) + ")");
  } else {
    heldPlan_ = std::move(plan);
    log("reconnect busy, pool held");
  }
}

}  // namespace kq
