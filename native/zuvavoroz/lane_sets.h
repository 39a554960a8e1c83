#pragma once
// The lane sets the core puts into the engine's routing: the lane IP set ("lip1" bytes) and the
// lane rule set ("lrb1" text, or the same rules given inline as JSON). The readers are strict and
// bounded: input that is not exactly the format is refused whole, with the reason, before any of
// it is used.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuv {

class LaneSetFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kLaneMaxRanges = 5120;         // IPv4 and IPv6 ranges together
inline constexpr std::size_t kLaneMaxRulesPerKind = 5120;   // exact, suffix and regex each
inline constexpr std::size_t kLaneRuleSetMaxBytes = 8 << 20;
inline constexpr std::size_t kLaneIpSetMaxBytes = 16 + kLaneMaxRanges * 32;

enum class LaneMatch { exact, suffix, regex };

struct LaneRule {
  LaneMatch match = LaneMatch::exact;
  std::string domain;      // a host name, or for regex the pattern
  std::vector<int> ports;  // ascending; empty for any port
  bool operator==(const LaneRule&) const = default;
};

// An address range, first and last included; IPv4 addresses fill the first 4 bytes.
struct LaneIpRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> last{};
  bool operator==(const LaneIpRange&) const = default;
};

// What the routing's "ext:<name>" entries stand for: the IP set's networks, or the rule set's
// engine domain entries ("full:", "domain:", "regexp:") by their port list ("" for any port,
// else "80", "443", "80,443" ...).
struct LaneSetEntries {
  bool ip = false;
  std::vector<std::string> cidrs;
  std::map<std::string, std::vector<std::string>> domainsByPorts;
  std::size_t engineBytes = 0;  // what the entries take in the engine, roughly
};

// Throw LaneSetFormatError.
std::vector<LaneIpRange> readLip1(std::string_view bytes);
std::vector<LaneRule> readLrb1(std::string_view text);
// [{"domain", "match_kind", "ports"}, ...] as an inline reload or a fallback gives them.
std::vector<LaneRule> laneRulesFromJson(const nlohmann::ordered_json& rules);

// Whether a regex rule's pattern lies in the anchored subset every engine reads alike.
bool isLanePattern(std::string_view pattern);

// The fewest networks that cover the range exactly ("10.0.0.0/8", "2001:db8::/32").
std::vector<std::string> laneRangeCidrs(const LaneIpRange& range);

LaneSetEntries laneSetEntries(const std::vector<LaneIpRange>& ranges);
LaneSetEntries laneSetEntries(const std::vector<LaneRule>& rules);

}  // namespace zuv
