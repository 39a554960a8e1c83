#pragma once
// The order-independent fingerprint of a list of download rules, and the summary of a snapshot's
// lanes that the entry pool publishes each time it adopts a snapshot.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/lanes/lane_descriptors.h"
#include "client/routing/lane_types.h"

namespace kq {

class EntryPoolSnapshot;

// 64 lower-case hex digits over "lrd1\n" and the sorted rule lines.
std::string laneRulesDigest(const std::vector<LaneDownloadRule>& rules);

struct EntryLanesPlan {
  std::optional<std::string> rulesDigest;
  std::vector<LaneDownloadRule> downloadRules;
  bool hotReload = true;
  std::optional<LaneRuleSetDescriptor> ruleSet;
  bool ruleSetInvalid = false;
  std::optional<LaneIpSetDescriptor> ipRuleSet;
  bool ipRuleSetInvalid = false;
  bool carriesSnapshot = true;
  bool unchanged = false;
  std::string snapshotVersion;
  std::optional<std::string> reason;
  std::optional<std::string> scopeKey;

  static EntryLanesPlan fromSnapshot(const EntryPoolSnapshot& snapshot, std::optional<std::string> reason = std::nullopt,
                                     std::optional<std::string> scopeKey = std::nullopt);
  // What an "unchanged" answer publishes: no lanes, only the kept version.
  static EntryLanesPlan unchangedPlan(std::string version, std::optional<std::string> reason,
                                      std::optional<std::string> scopeKey);
};

}  // namespace kq
