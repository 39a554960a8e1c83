/*
 * Limits how many regular expressions the routing rules may carry and how large they may be.
 * Entries with the regexp: prefix are admitted one by one against two kinds of state: a matcher,
 * which covers one list, and a budget, which is shared by the lists passed with it. Trimming
 * removes refused entries from a list and records why, while the final guard charges finished JSON
 * rules to a new budget and only reports the first refusal. The counting functions read the same
 * rules without any limit.
 */
#include "client/routing/regex_budget.h"

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

std::size_t layerIndex(RegexLayer layer) { return static_cast<std::size_t>(layer); }

// Calls fn for each rule object that has a "do" array and passes over everything else, so the
// callers need no shape checks beyond the entries themselves.
template <typename Fn>
void forEachDoEntry(const Json& rules, Fn fn) {
  if (!rules.is_array()) return;
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    const auto it = rule.find("do");
    if (it == rule.end() || !it->is_array()) continue;
    fn(rule, *it);
  }
}

}  // namespace

std::string_view regexLayerName(RegexLayer layer) {
  // Indexed by the enum's value, so the names have to stay in the order of the RegexLayer
  // enumerators.
  static constexpr std::string_view kNames[] = {"tier0Block", "download", "serverDirect", "serverProxy", "tier0Path"};
  return kNames[layerIndex(layer)];
}

// Ignores ASCII case in the prefix, so "RegExp:^x$" gives "^x$". "regexp:" alone gives an empty
// pattern, which is not the same as nullopt. The result points into entry and is valid only as
// long as that text is.
std::optional<std::string_view> regexPatternOf(std::string_view entry) {
  if (entry.size() < 7 || entry[6] != ':') return std::nullopt;
  static constexpr std::string_view kPrefix = "regexp";
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = entry[i] >= 'A' && entry[i] <= 'Z' ? static_cast<char>(entry[i] - 'A' + 'a') : entry[i];
    if (c != kPrefix[i]) return std::nullopt;
  }
  return entry.substr(7);
}

bool keepsEntry(RegexAdmission a) {
  return a == RegexAdmission::notRegex || a == RegexAdmission::admitted || a == RegexAdmission::duplicateInMatcher;
}

std::int64_t RegexTrimStats::totalDropped() const {
  std::int64_t total = 0;
  for (auto d : dropped) total += d;
  return total;
}

// Kinds are kept in the order they were first seen, and summary() prints them in that order.
void RegexTrimStats::countRejection(RegexAdmission admission) {
  for (auto& [kind, count] : rejections) {
    if (kind == admission) {
      ++count;
      return;
    }
  }
  rejections.emplace_back(admission, 1);
}

std::string RegexTrimStats::summary() const {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (std::size_t i = 0; i < 5; ++i)
    if (dropped[i] > 0) add(std::string(regexLayerName(static_cast<RegexLayer>(i))) + "=" + std::to_string(dropped[i]));
  for (const auto& [kind, count] : rejections) add("gate." + std::string(enumName(kind)) + "=" + std::to_string(count));
  return out;
}

// Goes from the entry's own limits to the matcher's and then to the shared ones. Nothing is
// charged until all checks have passed, so a refusal leaves both states as they were. A pattern
// "abc" used in two matchers costs two references, but one unique pattern and 3 source bytes.
RegexAdmission RegexBudget::admit(RegexBudget& budget, RegexMatcher& matcher, std::string_view entry) {
  const auto pattern = regexPatternOf(entry);
  if (!pattern) return RegexAdmission::notRegex;
  if (pattern->empty()) return RegexAdmission::emptyPattern;
  if (pattern->size() > kMaxPatternBytes) return RegexAdmission::patternTooLong;
  std::string text(*pattern);
  // Comes before the limits, so a repeat within one list is kept at no cost even when the matcher
  // or the budget is full.
  if (matcher.patterns.count(text) != 0) return RegexAdmission::duplicateInMatcher;
  if (matcher.patterns.size() >= kMaxPatternsPerMatcher) return RegexAdmission::matcherFull;
  if (budget.references + 1 > kMaxReferences) return RegexAdmission::referencesExhausted;
  if (budget.uniquePatterns.count(text) == 0) {
    if (budget.uniquePatterns.size() + 1 > kMaxUniquePatterns) return RegexAdmission::uniqueExhausted;
    const auto bytes = static_cast<std::int64_t>(text.size());
    if (budget.sourceBytes + bytes > kMaxSourceBytes) return RegexAdmission::sourceBytesExhausted;
    budget.uniquePatterns.insert(text);
    budget.sourceBytes += bytes;
  }
  budget.references += 1;
  matcher.patterns.insert(std::move(text));
  return RegexAdmission::admitted;
}

// Treats the list as one matcher and compacts it in place, keeping the order. If the second of
// three entries is refused, the third moves to index 1 and the list shrinks to two. The budget
// carries over between calls, so lists trimmed earlier are served first.
bool RegexBudget::trim(RegexBudget& budget, std::vector<std::string>& list, RegexTrimStats& stats, RegexLayer layer) {
  RegexMatcher matcher;
  std::size_t out = 0;
  bool droppedAny = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto admission = admit(budget, matcher, list[i]);
    if (keepsEntry(admission)) {
      if (admission != RegexAdmission::notRegex) ++stats.kept[layerIndex(layer)];
      // Skips the move while nothing has been dropped, as it would move a string onto itself.
      if (out != i) list[out] = std::move(list[i]);
      ++out;
    } else {
      droppedAny = true;
      ++stats.dropped[layerIndex(layer)];
      stats.countRejection(admission);
    }
  }
  list.resize(out);
  return droppedAny;
}

std::optional<RegexAdmission> finalRegexGuard(const Json& rules) {
  RegexBudget budget;
  std::optional<RegexAdmission> refused;
  forEachDoEntry(rules, [&](const Json&, const Json& entries) {
    // The walk cannot be stopped from inside, so the remaining rules are skipped here and the
    // first refusal is the one returned.
    if (refused) return;
    RegexMatcher matcher;
    for (const auto& entry : entries) {
      if (!entry.is_string()) continue;
      const auto admission = RegexBudget::admit(budget, matcher, entry.get_ref<const std::string&>());
      if (!keepsEntry(admission)) {
        refused = admission;
        return;
      }
    }
  });
  return refused;
}

// Counts every occurrence, repeats included: the same pattern in two rules counts 2 here and 1 in
// countDistinctRegexPatterns().
std::int64_t countRegexpEntries(const Json& rules) {
  std::int64_t count = 0;
  forEachDoEntry(rules, [&](const Json&, const Json& entries) {
    for (const auto& entry : entries)
      if (entry.is_string() && entry.get_ref<const std::string&>().rfind("regexp:", 0) == 0) ++count;
  });
  return count;
}

std::int64_t countDistinctRegexPatterns(const Json& rules) {
  std::unordered_set<std::string> patterns;
  forEachDoEntry(rules, [&](const Json&, const Json& entries) {
    for (const auto& entry : entries) {
      if (!entry.is_string()) continue;
      if (auto p = regexPatternOf(entry.get_ref<const std::string&>())) patterns.emplace(*p);
    }
  });
  return static_cast<std::int64_t>(patterns.size());
}

}  // namespace kq
