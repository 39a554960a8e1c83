#pragma once
// The two artefacts a lanes document may point to: the lane IP set ("lip1") and the lane rule set
// ("lrb1+gzip"), as the client accepts their descriptors.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

struct LaneIpSetDescriptor {
  std::string rawSha256;
  std::string gzSha256;
  std::int64_t rawBytes = 0;
  std::int64_t v4Count = 0;
  std::int64_t v6Count = 0;
  std::string path;
  bool operator==(const LaneIpSetDescriptor&) const = default;
};

struct LaneRuleSetDescriptor {
  std::int64_t generation = 0;
  std::string sha256;
  std::string rawSha256;
  std::int64_t bytes = 0;
  std::int64_t rawBytes = 0;
  std::int64_t engineBytes = 0;
  std::int64_t exactCount = 0;
  std::int64_t suffixCount = 0;
  std::int64_t regexCount = 0;
  std::string path;
  std::int64_t engineMin = 1;
  bool operator==(const LaneRuleSetDescriptor&) const = default;
};

inline constexpr std::string_view kLaneArtefactPathPrefix = "/api/v3/client/rules/lanes/";

// None for any violation.
std::optional<LaneIpSetDescriptor> parseLaneIpSetDescriptor(const nlohmann::ordered_json& value);
std::optional<LaneRuleSetDescriptor> parseLaneRuleSetDescriptor(const nlohmann::ordered_json& value);
// 64 characters of 0-9 and a-f.
bool isLowerHexDigest(const nlohmann::ordered_json& value);

}  // namespace kq
