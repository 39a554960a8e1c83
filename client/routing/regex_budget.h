#pragma once
// The regular-expression budget of the core's routing matchers. Every "regexp:" entry becomes one
// pattern of one matcher (a rule's "do" list); the core refuses a table that exceeds its limits,
// which would fail the whole connect, so the builder admits patterns one by one and drops what may
// be dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/routing_enums.h"

namespace kq {

// The layers of the routing table whose regexp entries may be dropped, in report order.
enum class RegexLayer { tier0Block, download, serverDirect, serverProxy, tier0Path };
std::string_view regexLayerName(RegexLayer layer);

// The pattern of a "regexp:" entry (prefix in any letter case), or none.
std::optional<std::string_view> regexPatternOf(std::string_view entry);

// The patterns admitted into one matcher.
struct RegexMatcher {
  std::unordered_set<std::string> patterns;
};

struct RegexTrimStats {
  std::int64_t kept[5] = {};
  std::int64_t dropped[5] = {};
  std::vector<std::pair<RegexAdmission, std::int64_t>> rejections;  // in first-seen order

  std::int64_t totalDropped() const;
  void countRejection(RegexAdmission admission);
  // "layer=dropped ... gate.<admission>=count ..."
  std::string summary() const;
};

struct RegexBudget {
  static constexpr std::size_t kMaxPatternBytes = 4096;
  static constexpr std::size_t kMaxPatternsPerMatcher = 128;
  static constexpr std::int64_t kMaxReferences = 512;
  static constexpr std::size_t kMaxUniquePatterns = 128;
  static constexpr std::int64_t kMaxSourceBytes = 65536;

  std::unordered_set<std::string> uniquePatterns;
  std::int64_t references = 0;
  std::int64_t sourceBytes = 0;

  static RegexAdmission admit(RegexBudget& budget, RegexMatcher& matcher, std::string_view entry);
  // Keeps notRegex, admitted and duplicateInMatcher entries; drops the others in place and counts
  // them. Returns whether anything was dropped.
  static bool trim(RegexBudget& budget, std::vector<std::string>& list, RegexTrimStats& stats, RegexLayer layer);
};

// Whether an admission keeps its entry.
bool keepsEntry(RegexAdmission admission);

// The first admission that refuses an entry when the finished rules' "do" lists are admitted into a
// fresh budget, one matcher per rule; none when everything fits.
std::optional<RegexAdmission> finalRegexGuard(const nlohmann::ordered_json& rules);
// Entries beginning exactly with "regexp:" in all "do" lists.
std::int64_t countRegexpEntries(const nlohmann::ordered_json& rules);
// Distinct patterns among the "do" lists of the given rules.
std::int64_t countDistinctRegexPatterns(const nlohmann::ordered_json& rules);

}  // namespace kq
