#pragma once
// The rule set service's decisions that need nothing but their inputs: which source the core is
// to run, whether a core status speaks of it, how a failure is reported, which re-entries still
// count, and what a connect's configuration references.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lanes/lane_core_support.h"
#include "client/lanes/lane_rule_set_state.h"
#include "client/lanes/rule_set_status.h"

namespace kq {

// The desired rule set while the core's engine meets its minimum (or nothing is known of the
// core); otherwise, and for an embedded source, the document's rules by their digest (recomputed).
LaneRulesSource laneEffectiveTarget(const LaneRuleSetState& state, const std::optional<LaneRuleSetCapability>& support,
                                    std::int64_t engineMin);

// A rule set's status names it as its target; an embedded one runs inline or has no target.
bool laneStatusTargets(const RuleSetStatus& status, const LaneRulesSource& source);

// "rule_set:<generation>:<raw>#<sequence>" or "embedded:<digest>#<sequence>".
std::string laneRuleSetAttemptKey(const LaneRulesSource& source, std::int64_t sequence);

struct LaneRuleSetAnomaly {
  std::string kind;
  nlohmann::ordered_json members;
};
// The anomaly a failure code is reported as.
LaneRuleSetAnomaly laneRuleSetFailureAnomaly(const std::string& code);

// The re-entry times later than now minus ten minutes.
std::vector<std::int64_t> recentReentries(const std::vector<std::int64_t>& times, std::int64_t nowMs);

// What a connect's configuration references for the dedicated lane's domain rules.
struct LaneRuleSetFileSource {
  std::string path;
  LaneRuleSetRef ref;
};
struct LaneRuleSetPlan {
  std::variant<LaneRuleSetFileSource, std::vector<LaneDownloadRule>> source;
  std::vector<LaneDownloadRule> inlineRules;
  std::optional<std::int64_t> engineBytes;
};

enum class LaneRuleSetPlanChoice { desiredFile, lastKnownGoodFile, inlineRules };

struct LaneRuleSetPlanDecision {
  LaneRuleSetPlanChoice choice = LaneRuleSetPlanChoice::inlineRules;
  std::optional<LaneRuleSetRef> ref;  // the file's rule set
  bool fetchDesired = false;          // the desired file is missing
  bool engineUnsupported = false;     // the desired rule set needs a newer engine
};

struct LaneRuleSetPlanInputs {
  std::optional<LaneRuleSetCapability> support;
  std::int64_t desiredEngineMin = 1;
  std::int64_t lastKnownGoodEngineMin = 1;
  bool desiredConfirmed = false;
  bool lastKnownGoodConfirmed = false;
  std::int64_t nowMs = 0;
};

inline constexpr std::int64_t kLaneKnownGoodMaxAgeMs = 86400000;

// The desired rule set's file when the store confirms it; while it is missing, the last known good
// one if it was ready within a day, meets the engine and is confirmed; the inline rules otherwise.
LaneRuleSetPlanDecision chooseLaneRuleSetPlan(const std::optional<LaneRuleSetState>& state,
                                              const LaneRuleSetPlanInputs& inputs);

}  // namespace kq
