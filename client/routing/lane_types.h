#pragma once
// The lane records the configuration builders read: the lane split plan of the entry pool, its
// download rules and the lane rule set and IP set to install. The entry pools and lanes subsystem
// owns their meaning; only the fields the builders use are here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/lane_enums.h"
#include "client/nodes/model/server_node.h"

namespace kq {

struct LaneDownloadRule {
  std::string domain;
  EntryDownloadMatchKind matchKind = EntryDownloadMatchKind::exact;
  std::vector<int> ports;

  bool operator==(const LaneDownloadRule&) const = default;
};

// The number of distinct domains among the regex rules; 0 when the core has no regex support.
std::int64_t countDistinctRegexRules(const std::vector<LaneDownloadRule>& entries, bool regexSupported);

// The download-lane rule set to install, written as the "lane-dl" rule set entry.
struct LaneRuleSetSource {
  // {"file": {"path", "raw_sha256"}} for a rule set stored in a file, else the source's own form.
  nlohmann::ordered_json source;
  std::vector<LaneDownloadRule> fallbackRules;
  std::optional<std::int64_t> engineBytes;

  static LaneRuleSetSource fromFile(const std::string& path, const std::string& rawSha256,
                                    std::vector<LaneDownloadRule> fallbackRules,
                                    std::optional<std::int64_t> engineBytes = std::nullopt);
  nlohmann::ordered_json toJson() const;
};

// The lane IP set to install, written as the "lane-ip" rule set entry.
struct LaneIpSetSource {
  std::string path;
  std::string rawSha256;

  nlohmann::ordered_json toJson() const;
};

// The lane split plan of the entry pool. A value: every change makes a copy.
struct LaneSplitPlan {
  ServerNode node;  // the public lane's node (outbound "p2")
  std::vector<LaneDownloadRule> downloadRules;
  std::int64_t downloadRegexCount = 0;
  bool laneRuleSetInstalled = false;
  bool laneIpSetActive = false;
  std::optional<std::string> laneIpSetProtocol;

  // A new plan: both flags false, the distinct regex count of its rules.
  LaneSplitPlan(ServerNode node, std::vector<LaneDownloadRule> downloadRules, bool regexSupported);

  // A copy with another public-lane node; every other field kept.
  static LaneSplitPlan withNode(const LaneSplitPlan& plan, ServerNode node);
  static LaneSplitPlan withLaneRuleSet(const LaneSplitPlan& plan);
  static LaneSplitPlan withLaneIpSet(const LaneSplitPlan& plan, const std::string& protocol);
  static LaneSplitPlan withoutLaneIpSet(const LaneSplitPlan& plan);
  // UDP may take the lane IP set only when both the recorded protocol and the public lane's node
  // are hysteria2 or tovaque (the lane carries UDP only over those).
  static bool laneIpSetAllowsUdp(const LaneSplitPlan& plan);
};

}  // namespace kq
