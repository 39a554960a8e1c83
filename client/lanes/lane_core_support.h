#pragma once
// What the running core declares of lane rule sets in its capability map, and the digest that
// names a data scope in the artefact stores ("ref.scope").
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/records/core_records.h"  // LaneRuleSetCapability

namespace kq {

struct LaneIpSetCapability {
  std::int64_t version = 1;
  std::int64_t maxRanges = 5120;
  bool operator==(const LaneIpSetCapability&) const = default;
};

// None unless "lane_rule_set" is schema 1 with "lrb1", asynchronous reloads and inline sources.
std::optional<LaneRuleSetCapability> laneRuleSetCapability(const nlohmann::ordered_json& capabilities);
// None unless the rule-set declaration holds, lists "lip1" and "ip_rule_sets" is lip1 with the
// empty inline withdrawal.
std::optional<LaneIpSetCapability> laneIpSetCapability(const nlohmann::ordered_json& capabilities);

// 32 lower-case hexadecimal digits: the first half of SHA-256("lrs1\n" + key).
std::optional<std::string> laneScopeDigest(const std::optional<std::string>& scopeKey);

}  // namespace kq
