/*
 * Hashes download rules regardless of their order, and builds the lanes plan from a snapshot or
 * for an unchanged answer. An unchanged plan leaves the lane fields at their defaults, so a reader
 * must check carriesSnapshot or unchanged before taking them to mean that there are no lanes.
 */
#include "client/lanes/lane_rules_digest.h"

#include <algorithm>
#include <set>

#include "client/foundation/text/sha256_text.h"
#include "client/lanes/entry_pool_snapshot.h"

namespace kq {

std::string laneRulesDigest(const std::vector<LaneDownloadRule>& rules) {
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const auto& rule : rules) {
    // Sorts by number and drops duplicates: 443, 80, 443 gives "80,443".
    const std::set<int> ports(rule.ports.begin(), rule.ports.end());
    std::string line = rule.domain + "\t" + std::string(enumName(rule.matchKind)) + "\t";
    bool first = true;
    for (const int port : ports) {
      if (!first) line += ",";
      line += std::to_string(port);
      first = false;
    }
    lines.push_back(line + "\n");
  }
  // std::string compares as unsigned bytes through char_traits, a prefix first.
  std::sort(lines.begin(), lines.end());
  // Hashed as well, so an empty list still has a digest. Repeated rules each keep their line and
  // do alter the result.
  std::string text = "lrd1\n";
  for (const auto& line : lines) text += line;
  return sha256Hex(text);
}

EntryLanesPlan EntryLanesPlan::fromSnapshot(const EntryPoolSnapshot& snapshot, std::optional<std::string> reason,
                                            std::optional<std::string> scopeKey) {
  EntryLanesPlan plan;
  plan.snapshotVersion = snapshot.version;
  plan.reason = std::move(reason);
  plan.scopeKey = std::move(scopeKey);
  // Without lanes the digest stays none and hotReload stays true.
  if (const auto& lanes = snapshot.lanes) {
    plan.rulesDigest = snapshot.rulesDigest();
    plan.downloadRules = lanes->downloadRules;
    plan.hotReload = lanes->hotReload;
    plan.ruleSet = lanes->ruleSet;
    plan.ruleSetInvalid = lanes->ruleSetInvalid;
    plan.ipRuleSet = lanes->ipRuleSet;
    plan.ipRuleSetInvalid = lanes->ipRuleSetInvalid;
  }
  return plan;
}

EntryLanesPlan EntryLanesPlan::unchangedPlan(std::string version, std::optional<std::string> reason,
                                             std::optional<std::string> scopeKey) {
  EntryLanesPlan plan;
  plan.carriesSnapshot = false;
  plan.unchanged = true;
  plan.snapshotVersion = std::move(version);
  plan.reason = std::move(reason);
  plan.scopeKey = std::move(scopeKey);
  return plan;
}

}  // namespace kq
