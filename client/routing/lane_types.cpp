/*
 * Counts regex rules, writes the rule set and IP set entries as JSON, and derives changed lane
 * split plans. A plan starts in the constructor with both flags off; the with and without
 * functions then return an edited copy and leave their argument as it was. The UDP check reads the
 * flag and protocol that withLaneIpSet stored, together with the node the plan holds now.
 */
#include "client/routing/lane_types.h"

#include <unordered_set>

#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

bool carriesLaneUdp(const std::string& protocol) {
  // Lower-cased first, so "Hysteria2" matches as well.
  const std::string lower = toLowerAscii(protocol);
  return lower == "hysteria2" || lower == "tovaque";
}

}  // namespace

std::int64_t countDistinctRegexRules(const std::vector<LaneDownloadRule>& entries, bool regexSupported) {
  if (!regexSupported) return 0;
  std::unordered_set<std::string> domains;
  for (const auto& rule : entries)
    if (rule.matchKind == EntryDownloadMatchKind::regex) domains.insert(rule.domain);
  return static_cast<std::int64_t>(domains.size());
}

LaneRuleSetSource LaneRuleSetSource::fromFile(const std::string& path, const std::string& rawSha256,
                                              std::vector<LaneDownloadRule> fallbackRules,
                                              std::optional<std::int64_t> engineBytes) {
  return {Json{{"file", {{"path", path}, {"raw_sha256", rawSha256}}}}, std::move(fallbackRules), engineBytes};
}

Json LaneRuleSetSource::toJson() const {
  Json out = {{"name", "lane-dl"}, {"source", source}};
  // Left out when the size is unknown, while "fallback" is written even when empty.
  if (engineBytes) out["engine_bytes"] = *engineBytes;
  Json fallback = Json::array();
  for (const auto& rule : fallbackRules)
    fallback.push_back({{"domain", rule.domain}, {"match_kind", enumName(rule.matchKind)}, {"ports", rule.ports}});
  out["fallback"] = std::move(fallback);
  return out;
}

Json LaneIpSetSource::toJson() const {
  return {{"name", "lane-ip"},
          {"kind", "ip"},
          {"source", {{"file", {{"path", path}, {"raw_sha256", rawSha256}}}}},
          {"engine_bytes_max", 262144}};
}

// Counts from the member downloadRules, since the parameter has been moved from by then; this
// relies on downloadRules being declared before downloadRegexCount in the struct.
LaneSplitPlan::LaneSplitPlan(ServerNode node_, std::vector<LaneDownloadRule> rules, bool regexSupported)
    : node(std::move(node_)), downloadRules(std::move(rules)),
      downloadRegexCount(countDistinctRegexRules(downloadRules, regexSupported)) {}

LaneSplitPlan LaneSplitPlan::withNode(const LaneSplitPlan& plan, ServerNode node) {
  LaneSplitPlan out = plan;
  out.node = std::move(node);
  return out;
}

LaneSplitPlan LaneSplitPlan::withLaneRuleSet(const LaneSplitPlan& plan) {
  LaneSplitPlan out = plan;
  out.laneRuleSetInstalled = true;
  // The count goes to 0 with the flag, but downloadRules stay in the plan.
  out.downloadRegexCount = 0;
  return out;
}

LaneSplitPlan LaneSplitPlan::withLaneIpSet(const LaneSplitPlan& plan, const std::string& protocol) {
  LaneSplitPlan out = plan;
  out.laneIpSetActive = true;
  out.laneIpSetProtocol = protocol;
  return out;
}

// The protocol stays recorded; the cleared flag alone is enough for laneIpSetAllowsUdp to refuse.
LaneSplitPlan LaneSplitPlan::withoutLaneIpSet(const LaneSplitPlan& plan) {
  LaneSplitPlan out = plan;
  out.laneIpSetActive = false;
  return out;
}

bool LaneSplitPlan::laneIpSetAllowsUdp(const LaneSplitPlan& plan) {
  return plan.laneIpSetActive && plan.laneIpSetProtocol && carriesLaneUdp(*plan.laneIpSetProtocol) &&
         carriesLaneUdp(plan.node.protocol());
}

}  // namespace kq
