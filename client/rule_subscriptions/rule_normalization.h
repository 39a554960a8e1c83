#pragma once
// How the panel will normalise a batch of entries before it is uploaded: which it refuses and which
// it folds into an earlier one. The panel's equivalences are wider than ours, so a duplicate only it
// sees would refuse the whole order; the plan narrows the batch to what it keeps. Without a usable
// plan the batch falls back to our own mirror of the panel's de-duplication.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

struct RuleNormalizationPlan {
  std::vector<std::string> hosts;  // as sent, in batch order
  std::set<std::size_t> dropped;   // refused or folded
  std::map<std::size_t, std::string> refusals;
  std::map<std::size_t, std::size_t> folds;  // index -> the index it folds into

  std::size_t refusedCount() const { return refusals.size(); }
  std::size_t foldedCount() const { return folds.size(); }

  // None when any invariant of the answer fails: one bad item discards it whole.
  static std::optional<RuleNormalizationPlan> fromResponse(const nlohmann::ordered_json& response,
                                                           const std::vector<std::string>& hosts);
};

namespace RuleNormalization {

// The batch narrowed by a plan that fits it; otherwise the mirror de-duplication.
std::vector<RuleEntry> applyPlan(const std::vector<RuleEntry>& batch, const std::optional<RuleNormalizationPlan>& plan);
// The first entry of each panel form (the raw host where the panel refuses the entry).
std::vector<RuleEntry> mirrorDedupe(const std::vector<RuleEntry>& batch);
// Counts and logs one time the negotiation could not be used.
void noteFallback(const std::string& reason);

// The process-wide counters, for the fallback line.
std::int64_t negotiatedCount();
std::int64_t fellBackCount();

}  // namespace RuleNormalization
}  // namespace kq
