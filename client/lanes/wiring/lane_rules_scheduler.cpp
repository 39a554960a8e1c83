/*
 * Keeps the download rules of a running lane split in step with the entry pool. A published plan
 * leads to tick(), which compares rule digests and starts a detached reload when one is due and
 * not held back. The core service then comes back through the installed hooks to fetch the
 * candidate and to report the outcome. Those reports set the attempt count and the last refusal,
 * which decide the next check.
 */
#include "client/lanes/wiring/lane_rules_scheduler.h"

#include "client/connection/mird_core.h"
#include "client/foundation/async/detached.h"
#include "client/lanes/entry_pool.h"
#include "client/routing/entry_lanes.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

// The answer can be dropped because outcomes come back through the reload hooks.
QCoro::Task<void> reloadIgnoringAnswer(MirdCore& mird) { (void)co_await mird.requestRoutingReload(); }

}  // namespace

LaneRulesScheduler::LaneRulesScheduler(MirdCore& mird, EntryPool& pool, EntryLanes& lanes)
    : mird_(mird), pool_(pool), lanes_(lanes) {}

void LaneRulesScheduler::install() {
  MirdCoreHooks& hooks = mird_.hooks();
  // The candidate is kept because the outcome hooks carry no rules: noteFailure() and summary()
  // read the digest, generation and rule count from it.
  hooks.laneReloadCandidate = [this](bool regexSupported) {
    lastRequest_ = prepareHotReloadCandidate(*this, regexSupported);
    return lastRequest_;
  };
  hooks.laneReloadDue = [this] { return reloadDue(); };
  hooks.laneRulesGeneration = [this] { return requestGeneration_; };
  hooks.advanceLaneRulesGeneration = [this] { ++requestGeneration_; };
  hooks.laneRulesApplied = [this](std::uint64_t generation, bool taken) { noteApplied(generation, taken); };
  hooks.recordLaneReloadOutcome = [this](const std::string& outcome) { defer(outcome); };
  hooks.recordLaneReloadFailure = [this](const std::string& reason, const std::string& kind) { noteFailure(reason, kind); };
  hooks.resetLaneRulesScheduler = [this] { reset(); };
  // lastAttemptAt_ is kept, so a restart still waits out the first 10 s after the latest attempt
  // unless the timer has already fired.
  hooks.restartLaneRulesScheduler = [this] {
    lastFailure_.reset();
    attempts_ = 0;
    tick();
  };
  lanePlans_ = pool_.lanePlans().subscribe([this](const EntryLanesPlan&) { tick(); });
}

// --- due check and timing ---

std::optional<LaneSplitPlan> LaneRulesScheduler::currentPlan() const {
  if (!mird_.session.isRunning || mird_.routingUpdateDeferred) return std::nullopt;
  return mird_.lanes.laneState.plan;
}

std::optional<EntryLanesPlan> LaneRulesScheduler::dueLanesPlan(const std::optional<LaneSplitPlan>& plan) const {
  // A plan with an active lane IP set is left alone, whatever rules the pool publishes.
  if (!plan || plan->laneIpSetActive) return std::nullopt;
  const SharedEntryPoolSnapshot snapshot = pool_.currentSnapshot();
  if (!snapshot) return std::nullopt;
  EntryLanesPlan lanes = EntryLanesPlan::fromSnapshot(*snapshot);
  if (!lanes.rulesDigest || !lanes.hotReload) return std::nullopt;
  if (*lanes.rulesDigest == laneRulesDigest(plan->downloadRules)) return std::nullopt;  // the rules in force are current
  // A refused candidate is not tried again until a forced reload moves the generation on.
  if (lastFailure_ && lastFailure_->first == *lanes.rulesDigest && lastFailure_->second == requestGeneration_)
    return std::nullopt;
  return lanes;
}

std::optional<LaneRulesStatus> LaneRulesScheduler::pendingLaneRules(const std::optional<LaneSplitPlan>& plan) const {
  auto lanes = dueLanesPlan(plan);
  if (!lanes) return std::nullopt;
  return LaneRulesStatus{*lanes->rulesDigest, std::move(lanes->downloadRules), true};
}

std::chrono::steady_clock::time_point LaneRulesScheduler::now() const { return mird_.clock().monotonicNow(); }

// Zero attempts give 10 s, one gives 20 s, two give 40 s; the third doubling would reach 80 s and
// is cut to 60 s. Returning at the cap also keeps a long run of attempts from overflowing the
// value.
std::chrono::milliseconds LaneRulesScheduler::currentBackoff() const {
  std::chrono::milliseconds wait = kFirstBackoff;
  for (int i = 0; i < attempts_; ++i) {
    wait *= 2;
    if (wait >= kMaxBackoff) return kMaxBackoff;
  }
  return wait;
}

// With one deferral and the last attempt 5 s ago, 15 s remain. No recorded attempt means no wait,
// and an elapsed wait gives zero, not a negative delay.
std::chrono::milliseconds LaneRulesScheduler::remainingBackoff(std::chrono::steady_clock::time_point at) const {
  if (!lastAttemptAt_) return std::chrono::milliseconds::zero();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*lastAttemptAt_ + currentBackoff() - at);
  return left.count() > 0 ? left : std::chrono::milliseconds::zero();
}

// The earlier timer is cancelled first, so at most one retry is pending. The flag is set before
// tick() so that the call passes the back-off check.
void LaneRulesScheduler::armRetryTimer(std::chrono::milliseconds delay) {
  timer_.cancel();
  timer_ = mird_.clock().singleShot(delay, [this] {
    timerFired_ = true;
    tick();
  });
}

bool LaneRulesScheduler::reloadDue() const {
  return dueLanesPlan(currentPlan()) && (timerFired_ || remainingBackoff(now()) == std::chrono::milliseconds::zero());
}

// A fired timer overrides the back-off, but never the due check. When nothing is due the flag is
// cleared, so an old firing cannot let later rules skip their wait. The attempt time is not stored
// here; it arrives through recordAttempt().
void LaneRulesScheduler::tick() {
  if (!dueLanesPlan(currentPlan())) {
    timerFired_ = false;
    return;
  }
  if (!timerFired_) {
    const auto wait = remainingBackoff(now());
    if (wait > std::chrono::milliseconds::zero()) {
      armRetryTimer(wait);
      return;
    }
  }
  spawnDetached(reloadIgnoringAnswer(mird_), "lane rules reload");
}

// The hooks and the pool subscription survive, and with no last attempt the next due plan is tried
// at once.
void LaneRulesScheduler::reset() {
  timer_.cancel();
  timerFired_ = false;
  lastFailure_.reset();
  lastAppliedGeneration_.reset();
  lastAttemptAt_.reset();
  attempts_ = 0;
  lastRequest_.reset();
}

// --- outcomes ---

Json LaneRulesScheduler::summary(const std::optional<std::string>& reason, const std::optional<std::string>& code) const {
  Json extras = Json::object();
  if (reason) extras["reason"] = *reason;
  if (code) extras["code"] = *code;
  extras["rules"] = lastRequest_ ? lastRequest_->plan.downloadRules.size() : 0;
  extras["digest"] = lastRequest_ ? lastRequest_->digest.substr(0, 8) : std::string();
  return extras;
}

void LaneRulesScheduler::record(const std::string& code, const Json& extras) const {
  lanes_.recordReason(code, mird_.lanes.laneState.poolKey, extras);
}

// The generation is stored even when the routing was applied without the candidate, because
// noteFailure() compares against it. Only a taken candidate clears the failure and the back-off.
void LaneRulesScheduler::noteApplied(std::uint64_t generation, bool candidateTaken) {
  lastAppliedGeneration_ = generation;
  if (!candidateTaken) return;
  lastFailure_.reset();
  attempts_ = 0;
}

// The pair stored here makes dueLanesPlan() skip the same digest on the same generation. In the
// record the word goes under "reason" and the detail under "code", for example "core_rejected" and
// "rc_3".
void LaneRulesScheduler::noteFailure(const std::string& detail, const std::string& reasonWord) {
  if (!lastRequest_) return;
  lastFailure_ = std::pair(lastRequest_->digest, lastRequest_->generation);
  attempts_ = 0;
  record("lane_rules_reload_failed", summary(reasonWord, detail));
  // A candidate of another generation than the routing in force: one more pass rebuilds from the plan in force.
  if (lastRequest_->generation != lastAppliedGeneration_) {
    // With no applied generation noted yet the comparison also differs, so this pass is asked for
    // then too.
    mird_.routingReload.laneRulesChanged = true;
    mird_.routingReload.routingReloadRequested = true;
  }
}

// The count goes up before the wait is computed, so the first deferral waits 20 s from the last
// attempt, not 10 s. Without a recorded attempt there is nothing to measure from and no timer is
// armed.
void LaneRulesScheduler::defer(const std::string& reasonWord) {
  ++attempts_;
  record("lane_rules_reload_deferred", summary(reasonWord, std::nullopt));
  if (lastAttemptAt_) armRetryTimer(remainingBackoff(now()));
}

}  // namespace kq
