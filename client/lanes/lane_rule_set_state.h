#pragma once
// The lane rule set service's record of one data scope, kept as "ref.json": the desired source of
// the dedicated lane's domain rules (a published rule set, or the document's own rules handed over
// inline), what the core applied, the last rule set it confirmed, the document's rules and its
// hot-reload flag, and the recent re-entries of a withdrawn rule set.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"
#include "client/lanes/lane_descriptors.h"
#include "client/routing/lane_types.h"

namespace kq {

inline constexpr std::size_t kLaneRuleSetStateMaxBytes = 262144;

// A published rule set as the record keeps it.
struct LaneRuleSetRef {
  std::int64_t generation = 0;
  std::string rawSha256;
  std::string sha256;  // of the gzip download
  std::int64_t engineBytes = 0;
  bool operator==(const LaneRuleSetRef&) const = default;

  static LaneRuleSetRef fromDescriptor(const LaneRuleSetDescriptor& descriptor);
};

// The document's rules, built by the core from the inline text.
struct LaneRulesEmbedded {
  std::string digest;
  bool operator==(const LaneRulesEmbedded&) const = default;
};

using LaneRulesSource = std::variant<LaneRulesEmbedded, LaneRuleSetRef>;

struct LaneRuleSetDesired {
  LaneRulesSource source;
  bool withdrawn = false;  // only with an embedded source
  std::optional<std::int64_t> withdrawnAt;
  bool operator==(const LaneRuleSetDesired&) const = default;
};

struct LaneRuleSetApplied {
  LaneRulesSource source;
  std::int64_t readyAt = 0;
  std::optional<LaneRuleSetAppliedReason> reason;
  bool operator==(const LaneRuleSetApplied&) const = default;
};

struct LaneRuleSetLastKnownGood {
  LaneRuleSetRef ref;
  std::int64_t readyAt = 0;
  bool operator==(const LaneRuleSetLastKnownGood&) const = default;
};

// Applied, last known good and version may be cleared (set to none); the rest only replaced.
struct LaneRuleSetStatePatch {
  std::optional<LaneRuleSetDesired> desired = std::nullopt;
  std::optional<std::optional<LaneRuleSetApplied>> applied = std::nullopt;
  std::optional<std::optional<LaneRuleSetLastKnownGood>> lastKnownGood = std::nullopt;
  std::optional<std::optional<std::string>> version = std::nullopt;
  std::optional<std::int64_t> confirmedAt = std::nullopt;
  std::optional<std::vector<LaneDownloadRule>> inlineRules = std::nullopt;
  std::optional<bool> hotReload = std::nullopt;
  std::optional<std::vector<std::int64_t>> flapReentries = std::nullopt;
};

struct LaneRuleSetState {
  LaneRuleSetDesired desired;
  std::optional<LaneRuleSetApplied> applied;
  std::optional<LaneRuleSetLastKnownGood> lastKnownGood;
  std::optional<std::string> version;
  std::int64_t confirmedAt = 0;
  std::vector<LaneDownloadRule> inlineRules;
  bool hotReload = true;
  std::vector<std::int64_t> flapReentries;

  // LaneStateInvalid for any violated rule.
  static LaneRuleSetState fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;
  std::string toJsonText() const;
  LaneRuleSetState copyWith(const LaneRuleSetStatePatch& patch) const;
  bool operator==(const LaneRuleSetState& other) const { return toJsonText() == other.toJsonText(); }
};

}  // namespace kq
