// MirdCore: the routing hot reload while connected (requests coalesced into one loop, each reload
// under the lifecycle lock, fenced by the account and airport).
#include <exception>
#include <utility>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"
#include "client/routing/proxy_config.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// Turns a bool task into the void task handed to spawnDetached. The parameter is taken by value,
// so this coroutine's frame owns the task until it has finished.
QCoro::Task<void> dropAnswer(QCoro::Task<bool> task) { co_await std::move(task); }

// Tells whether the live plan is still the one a candidate was derived from. Only the node and the
// download rules count, so a differing downloadRegexCount alone does not make the plans differ.
// With no live plan the answer is false, so a true answer also means that the live optional may be
// dereferenced.
bool samePlan(const std::optional<LaneSplitPlan>& live, const LaneSplitPlan& derivedFrom) {
  return live && live->node == derivedFrom.node && live->downloadRules == derivedFrom.downloadRules;
}

}  // namespace

// Answers -2 when the core is not loaded or lacks the reload function, otherwise the core's own
// code. hotReloadUnderLock takes 0 as accepted and everything else, -2 included, as a rejection.
QCoro::Task<std::int64_t> MirdCore::reloadCoreRouting(std::string routingJson) {
  if (!core_->loaded() || !core_->hasSlot("dravi_reload_routing")) co_return -2;
  co_return co_await core_->reloadRouting(std::move(routingJson));
}

// Only the first call has an effect; a later one is ignored even if it passes another rules
// object. The loader keeps a reference, so rules must outlive its use through the hooks. A
// loadRoutingRules hook that was set beforehand is kept.
void MirdCore::attachRoutingRules(RoutingRules& rules) {
  if (routingRulesAttached_) return;
  routingRulesAttached_ = true;
  routingRulesSubscription_ = rules.changes([this] { onRoutingRulesChanged(); });
  if (!hooks_.loadRoutingRules) hooks_.loadRoutingRules = [&rules] { return rules.loadForConnect(); };
}

// The generation moves on before the reload is requested, so a pass started by this call already
// reads the new number. The flag must also be set first, because the loop may look at it as soon
// as it is spawned.
void MirdCore::onRoutingRulesChanged() {
  hook(hooks_.advanceLaneRulesGeneration);
  routingReload.routingRulesChanged = true;
  spawnDetached(dropAnswer(requestRoutingReload()), "routing reload after a rules change");
}

// Forces a pass without the lane candidate. The flag gets the request past the loop's check and is
// used up in hotReloadRoutingOnce once the lock is held.
QCoro::Task<bool> MirdCore::requestFullRoutingRebuild() {
  routingReload.laneRulesChanged = true;
  co_return co_await requestRoutingReload();
}

// Starts the loop, or joins the one that is running. All who join share one answer, and however
// many requests arrive during a pass, they leave a single flag and so cause one further turn of
// the loop.
QCoro::Task<bool> MirdCore::requestRoutingReload() {
  routingReload.routingReloadRequested = true;
  if (routingReloadRunning_) {
    // A local copy, because the loop clears routingReloadRunning_ while this coroutine is still
    // waiting on the shared task.
    const SharedTask<bool> running = *routingReloadRunning_;
    co_return co_await running;
  }
  Completer<bool> completer;
  const SharedTask<bool> loop = completer.future();
  // Must be stored before the loop is spawned: a loop that finishes without suspending clears this
  // member itself, and storing it afterwards would leave later requests joined to a finished loop.
  routingReloadRunning_ = loop;
  routingReload.routingReloadRunning = true;
  spawnDetached(routingReloadLoop(completer), "routing reload loop");
  co_return co_await loop;
}

// Runs passes until no request is left and answers with the result of the last real pass. A
// skipped turn leaves the result alone, so a loop that skips everything answers true.
QCoro::Task<void> MirdCore::routingReloadLoop(Completer<bool> completer) {
  bool result = true;
  std::exception_ptr error;
  try {
    while (routingReload.routingReloadRequested) {
      // Cleared before the pass, so that a request arriving while the pass is suspended is seen by
      // the next check of the loop condition.
      routingReload.routingReloadRequested = false;
      // Only a lane candidate is left as a reason: reload only when the scheduler has a new plan
      // whose back-off has run out.
      if (!routingReload.routingRulesChanged && !routingReload.laneRulesChanged &&
          !(hooks_.laneReloadDue && hooks_.laneReloadDue())) {
        continue;
      }
      // Also cleared ahead of the await, so a rules change during the reload counts as new.
      // laneRulesChanged is left for the pass to take under the lock.
      routingReload.routingRulesChanged = false;
      result = co_await hotReloadRoutingOnce();
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The running state is cleared before the completer answers: a waiter resumed by the answer may
  // request again at once and must start a new loop. Nothing suspends between the last check of
  // the loop condition and this reset, so no request falls in between.
  routingReloadRunning_.reset();
  routingReload.routingReloadRunning = false;
  if (error) {
    completer.fail(error);
  } else {
    completer.complete(result);
  }
}

// One pass under the lifecycle lock. Exceptions end here as a logged false, so the lock is
// released on both paths and the loop can go on to its next turn.
QCoro::Task<bool> MirdCore::hotReloadRoutingOnce() {
  co_await acquireLifecycleLock();
  // Taken after the lock is held, so a full rebuild requested during the wait is covered by this
  // pass, while one requested later stays set for the next.
  const bool fullRebuild = std::exchange(routingReload.laneRulesChanged, false);
  bool candidateInUse = false;
  bool result = false;
  std::exception_ptr error;
  try {
    result = co_await hotReloadUnderLock(fullRebuild, candidateInUse);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The error's text stands in for a stack trace, which this build does not capture.
    const std::string text = LogRedactor::redact(error);
    log("[MirdCore] Routing-only hot reload failed; live tunnel preserved: " + text + "\n" + text);
    // candidateInUse was filled in through the reference before the throw, which is how a failure
    // is charged to the lane candidate only when one took part.
    if (candidateInUse && hooks_.recordLaneReloadOutcome) hooks_.recordLaneReloadOutcome("exception");
    result = false;
  }
  releaseLifecycleLock();
  co_return result;
}

QCoro::Task<bool> MirdCore::hotReloadUnderLock(bool fullRebuild, bool& candidateInUse) {
  // Checked under the lock, so a request that waited behind a connect sees the session that
  // connect left. Without a session there is nothing to reload, which counts as success.
  if (!session.isRunning) co_return true;

  const auto capabilities = refreshCapabilities();
  const RoutingCapability capability = capabilities ? parseRoutingCapability(*capabilities) : RoutingCapability{};
  if (!core_->loaded() || !core_->hasSlot("dravi_reload_routing") || !capability.hotReloadSupported) {
    log("[MirdCore] Routing update deferred: loaded core does not advertise routing-only hot reload; active tunnel is "
        "preserved");
    routingUpdateDeferred = true;
    co_return false;
  }

  // Both helpers read candidateInUse when called, not here, where it is still false. Without a
  // candidate they record nothing.
  auto outcome = [this, &candidateInUse](const std::string& what) {
    if (candidateInUse && hooks_.recordLaneReloadOutcome) hooks_.recordLaneReloadOutcome(what);
  };
  auto failure = [this, &candidateInUse](const std::string& reason, const std::string& kind) {
    if (candidateInUse && hooks_.recordLaneReloadFailure) hooks_.recordLaneReloadFailure(reason, kind);
  };

  // Read before the rules are loaded. If the rules change during the load, laneRulesApplied still
  // gets this older number and not one this pass may not have covered.
  const std::uint64_t generation = hooks_.laneRulesGeneration ? hooks_.laneRulesGeneration() : 0;
  std::optional<LaneRulesCandidate> candidate;
  if (!fullRebuild && hooks_.laneReloadCandidate) candidate = hooks_.laneReloadCandidate(capability.regexSupported);
  candidateInUse = candidate.has_value();
  const std::optional<LaneSplitPlan> plan = candidate ? std::optional<LaneSplitPlan>(candidate->plan) : lanes.laneState.plan;

  auto loginGeneration = [this] { return hooks_.loginGeneration ? hooks_.loginGeneration() : std::nullopt; };
  auto airportId = [this] { return hooks_.currentAirportId ? trimmed(hooks_.currentAirportId()) : std::string(); };
  // Login and airport are noted before the first suspension and compared twice, after the loading
  // and after the core call, since either may change during an await.
  const auto capturedLogin = loginGeneration();
  const std::string capturedAirport = airportId();

  RoutingRulesPack rules;
  if (hooks_.loadRoutingRules) rules = co_await hooks_.loadRoutingRules();
  // As the connect built it: the airport groups the user switched off stay off.
  if (hooks_.connectStages) rules = withDefaultGroupToggles(std::move(rules), *hooks_.connectStages);
  std::vector<RuleSubscriptionSnapshotItem> subscriptions;
  if (hooks_.userSubscriptionSnapshot) {
    QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> reading = hooks_.userSubscriptionSnapshot();
    subscriptions = co_await std::move(reading);
  }

  if (!session.isRunning || loginGeneration() != capturedLogin || airportId() != capturedAirport) {
    log("[MirdCore] Routing hot reload fenced by account/airport change");
    outcome("fenced");
    co_return false;
  }

  // The request borrows plan, rules and subscriptions from this frame, so a builder must not keep
  // it beyond the call.
  const RoutingSectionRequest request{session.chainExitBlocksUdp, session.routeMode == RouteMode::rule,
                                      plan ? &*plan : nullptr,    session.routeMode,
                                      capability,                 rules.get(),
                                      &subscriptions};
  json section;
  try {
    section = hooks_.buildRoutingSection
                  ? hooks_.buildRoutingSection(request)
                  : ProxyConfig::instance().buildRouting(request.blockUdp, request.ruleMode, request.plan, request.routeMode,
                                                         request.capability, request.rules, request.subscriptions);
  } catch (const RoutingRegexCapabilityException& error) {
    // Without a candidate the error goes up to hotReloadRoutingOnce, which logs it and answers
    // false. With one it is recorded as the candidate's build failure.
    if (!candidateInUse) throw;
    log("[MirdCore] Routing candidate not built (" + error.code() + "); live table preserved");
    failure(error.code(), "build_error");
    co_return false;
  }

  json document = json::object();
  document["R"] = section;
  std::string text = document.dump();  // a named local: a braced temporary must not span the await
  const std::int64_t code = co_await reloadCoreRouting(std::move(text));
  // A refusal with code 7, for example, is recorded as reason "rc_7" and kind "core_rejected".
  if (code != 0) {
    const std::string coreError = LogRedactor::redact(lastCoreError().value_or(""));
    log("[MirdCore] Routing candidate rejected; live table preserved: " +
        (coreError.empty() ? std::string("unknown core error") : coreError));
    failure("rc_" + std::to_string(code), "core_rejected");
    co_return false;
  }
  // The core has already taken the section here, but the accepted snapshot, the lane plan and the
  // applied generation are left untouched, because they would be noted for another account or
  // airport.
  if (loginGeneration() != capturedLogin || airportId() != capturedAirport) {
    log("[MirdCore] Routing reload completed across an account/airport boundary; caller must not publish success");
    outcome("fenced");
    co_return false;
  }

  // The core runs this section now. Every running session has an outbound plan, so the snapshot
  // is always kept.
  session.acceptedRouting = section;
  // A candidate's rules are merged only into the plan it was derived from. If the live plan has
  // changed since, or there was no candidate, the generation noted at the start is reported with
  // false.
  if (!candidate || !samePlan(lanes.laneState.plan, candidate->previousPlan)) {
    if (hooks_.laneRulesApplied) hooks_.laneRulesApplied(generation, false);
    outcome("accepted_replaced");
  } else {
    // The node needs no copy, as samePlan has just found it equal.
    lanes.laneState.plan->downloadRules = candidate->plan.downloadRules;
    lanes.laneState.plan->downloadRegexCount = candidate->plan.downloadRegexCount;
    if (hooks_.recordLaneDiagnostic) {
      json details = json::object();
      details["rules"] = candidate->plan.downloadRules.size();
      details["digest"] = candidate->digest.substr(0, 16);
      hooks_.recordLaneDiagnostic("lane_rules_hot_reloaded", details);
    }
    if (hooks_.laneRulesApplied) hooks_.laneRulesApplied(candidate->generation, true);
  }
  if (lanes.laneState.splitActive && hooks_.recordLaneDiagnostic) {
    hooks_.recordLaneDiagnostic("reload_kept_split", json::object());
  }
  co_return true;
}

}  // namespace kq
