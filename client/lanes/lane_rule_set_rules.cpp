/*
 * Pure decisions over the stored record, the core's capability and a core status; nothing here
 * reads a clock, a file or the core. The target for a running core and the plan for a connect
 * share one engine check, so both turn to the inline rules for the same engine.
 */
#include "client/lanes/lane_rule_set_rules.h"

#include "client/lanes/lane_rules_digest.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kReentryWindowMs = 600000;

bool meetsEngine(const std::optional<LaneRuleSetCapability>& support, std::int64_t engineMin) {
  // An unknown capability passes, so a missing answer alone does not push the core off the desired
  // set.
  return !support || support->engineVersion >= engineMin;
}

}  // namespace

LaneRulesSource laneEffectiveTarget(const LaneRuleSetState& state, const std::optional<LaneRuleSetCapability>& support,
                                    std::int64_t engineMin) {
  if (std::holds_alternative<LaneRuleSetRef>(state.desired.source) && meetsEngine(support, engineMin)) {
    return state.desired.source;
  }
  return LaneRulesEmbedded{laneRulesDigest(state.inlineRules)};
}

bool laneStatusTargets(const RuleSetStatus& status, const LaneRulesSource& source) {
  if (const auto* ref = std::get_if<LaneRuleSetRef>(&source)) return status.targetSha == ref->rawSha256;
  // A status with source "inline" and a target_sha matches both kinds: the embedded source here,
  // and above the rule set whose raw digest it names.
  return status.source == "inline" || !status.targetSha;
}

std::string laneRuleSetAttemptKey(const LaneRulesSource& source, std::int64_t sequence) {
  const std::string tail = "#" + std::to_string(sequence);
  if (const auto* ref = std::get_if<LaneRuleSetRef>(&source)) {
    return "rule_set:" + std::to_string(ref->generation) + ":" + ref->rawSha256 + tail;
  }
  return "embedded:" + std::get<LaneRulesEmbedded>(source).digest + tail;
}

LaneRuleSetAnomaly laneRuleSetFailureAnomaly(const std::string& code) {
  if (code == "budget" || code == "headroom") return {code, json{{"last_error", code}}};
  if (code == "fallback_failed") {
    return {"headroom", json{{"last_error", "headroom"}, {"admission", "fallback_rebuild"}, {"detail", "fallback_failed"}}};
  }
  if (code == "no_fallback") return {"failed", json{{"detail", "no_fallback"}}};
  if (code == "abi" || code == "sha" || code == "format") return {"failed", json{{"last_error", code}}};
  std::string detail;
  // Spells the minus sign out, so "rc_-9" is reported as "rc_neg9".
  for (char c : code) detail += c == '-' ? std::string("neg") : std::string(1, c);
  return {"rejected", json{{"detail", detail}}};
}

std::vector<std::int64_t> recentReentries(const std::vector<std::int64_t>& times, std::int64_t nowMs) {
  std::vector<std::int64_t> recent;
  for (std::int64_t at : times) {
    if (at > nowMs - kReentryWindowMs) recent.push_back(at);
  }
  return recent;
}

LaneRuleSetPlanDecision chooseLaneRuleSetPlan(const std::optional<LaneRuleSetState>& state,
                                              const LaneRuleSetPlanInputs& inputs) {
  LaneRuleSetPlanDecision decision;
  if (!state) return decision;
  const auto* desired = std::get_if<LaneRuleSetRef>(&state->desired.source);
  if (!desired) return decision;
  if (!meetsEngine(inputs.support, inputs.desiredEngineMin)) {
    // Returns before the file is looked at: no fetch is asked for and the last known good set is
    // not tried either.
    decision.engineUnsupported = true;
    return decision;
  }
  if (inputs.desiredConfirmed) {
    decision.choice = LaneRuleSetPlanChoice::desiredFile;
    decision.ref = *desired;
    return decision;
  }
  // Set before the last known good set is considered, so the desired file is fetched even when
  // that one serves the connect.
  decision.fetchDesired = true;
  const auto& lkg = state->lastKnownGood;
  // The age limit is exclusive: a set that became ready exactly 86400000 ms ago is refused.
  if (lkg && inputs.nowMs - lkg->readyAt < kLaneKnownGoodMaxAgeMs && meetsEngine(inputs.support, inputs.lastKnownGoodEngineMin) &&
      inputs.lastKnownGoodConfirmed) {
    decision.choice = LaneRuleSetPlanChoice::lastKnownGoodFile;
    decision.ref = lkg->ref;
  }
  return decision;
}

}  // namespace kq
