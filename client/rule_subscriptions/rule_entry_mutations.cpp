/*
 * Applies local changes to the six rule lists and returns a new set, leaving the given one
 * untouched. Entries and removals are first turned into keys and into additions with a target
 * list; then each list is filtered by key, and last the additions are appended unless their exact
 * text is there. Filtering must end before the first append, or an entry would remove itself along
 * with its old copies. Replayed batches run through the same function, each on the result of the
 * one before.
 */
#include "client/rule_subscriptions/rule_entry_mutations.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"

namespace kq {
namespace {

using Micros = std::chrono::microseconds;

// The six lists in field order, and the one an action and a kind choose.
enum ListIndex { kDirectDomains, kDirectIps, kBlockDomains, kProxyDomains, kBlockIps, kProxyIps };

// Kinds other than ip go to the domain lists, so keywords and regexps are stored there too. Proxy
// leaves the switch and is handled by the last return.
ListIndex targetList(RuleEntryAction action, RoutingEntryKind kind) {
  const bool ip = kind == RoutingEntryKind::ip;
  switch (action) {
    case RuleEntryAction::direct: return ip ? kDirectIps : kDirectDomains;
    case RuleEntryAction::block: return ip ? kBlockIps : kBlockDomains;
    case RuleEntryAction::proxy: break;
  }
  return ip ? kProxyIps : kProxyDomains;
}

// The order must match ListIndex, because positions in this array and in the arrays of
// applyRuleEntryMutations are used interchangeably. The pointers are valid as long as the lists
// passed in.
std::array<const RuleTextList*, 6> listsOf(const RoutingRuleLists& l) {
  return {&l.directDomains, &l.directIps, &l.blockDomains, &l.proxyDomains, &l.blockIps, &l.proxyIps};
}

struct Addition {
  std::string value;
  ListIndex list;
};

// Keys looked up by view: a list's texts are read in place, never copied to be looked up.
struct TextHash {
  using is_transparent = void;
  // Stored strings are hashed as views too, so a key and a looked-up view of equal text land in
  // the same bucket.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace

void OrderedTexts::insert(const std::string& text) {
  if (std::find(items.begin(), items.end(), text) == items.end()) items.push_back(text);
}

void OrderedTextMap::set(const std::string& key, std::string value) {
  for (auto& item : items) {
    // A key that is set again keeps its place in the order and takes the new value.
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  items.emplace_back(key, std::move(value));
}

std::size_t ruleItemCount(const RoutingRuleLists& lists) {
  std::size_t n = 0;
  for (const RuleTextList* list : listsOf(lists)) n += list->size();
  return n;
}

RoutingRuleLists applyRuleEntryMutations(const RoutingRuleLists& current, const std::vector<RuleEntry>& add,
                                         const std::vector<std::string>& remove, const std::vector<RuleEntry>& update,
                                         RuleMutationReport* report, std::chrono::system_clock::time_point now) {
  std::vector<Addition> additions;
  TextSet removalKeys;
  for (const std::string& text : remove) removalKeys.insert(ruleEntryKey(text));

  const auto consider = [&](const RuleEntry& entry) {
    RuleParseCounters counters("local");
    const std::optional<ParsedRuleEntry> parsed = RoutingRulesParse::parseRuleText(entry.host(), counters);
    if (!parsed) {
      if (report) {
        // The counters are new for each entry, so a count above zero belongs to this host: the
        // parser knew the directive and skipped it on purpose.
        if (counters.skippedDirective > 0) {
          report->skippedDirectives.insert(entry.host());
        } else {
          report->unsupportedHosts.insert(entry.host());
        }
      }
      return;
    }
    if (report) {
      // A refusal by the panel is only noted; the entry is still applied below. Without a report,
      // as in a replay, the check is skipped.
      const RuleEntryPanelCheck check = checkRuleEntryForPanel(parsed->value, entry.host());
      if (check.message) report->localOnlyHosts.set(entry.host(), *check.message);
    }
    // The entry's own key counts as removed, which is how a rule moves: adding "a.lan" as proxy
    // drops "domain:a.lan" from the direct list. A host that is both removed and added ends up
    // present.
    removalKeys.insert(ruleEntryKey(entry.host()));
    additions.push_back({parsed->value, targetList(entry.action(), parsed->kind)});
  };
  for (const RuleEntry& entry : update) consider(entry);
  for (const RuleEntry& entry : add) consider(entry);

  std::array<std::size_t, 6> added{};
  // Counts repeats as well, so it is an upper bound, good for reserving room and for seeing
  // whether a list gains anything.
  for (const Addition& addition : additions) ++added[addition.list];
  // A list that loses no rule and gains none is handed over as it is; any other is built anew.
  const auto sources = listsOf(current);
  std::array<std::optional<std::vector<std::string>>, 6> built;
  std::string scratch;
  for (std::size_t i = 0; i < built.size(); ++i) {
    const RuleTextList& source = *sources[i];
    const auto removed = [&](const std::string& rule) {
      // The empty test comes first to spare making a key for each rule. The view into scratch is
      // used up within this expression, so the next call may overwrite it.
      return !removalKeys.empty() && removalKeys.contains(ruleEntryKeyView(rule, scratch));
    };
    const auto first = std::find_if(source.begin(), source.end(), removed);
    // A list with an addition never stops here, which is why the loop over the additions may
    // dereference its built list without a test.
    if (first == source.end() && added[i] == 0) continue;
    std::vector<std::string>& list = built[i].emplace();
    // Room for the additions too: the held texts below view the list's strings in place.
    list.reserve(source.size() + added[i]);
    // Rules before the first match are already known to stay and are copied without being tested
    // again.
    list.insert(list.end(), source.begin(), first);
    for (auto rule = first; rule != source.end(); ++rule)
      if (!removed(*rule)) list.push_back(*rule);
  }
  // Exact texts already in a list, filled for a list when its first addition arrives.
  std::array<std::optional<std::unordered_set<std::string_view>>, 6> held;
  for (Addition& addition : additions) {
    std::vector<std::string>& list = *built[addition.list];
    auto& texts = held[addition.list];
    if (!texts) texts.emplace(list.begin(), list.end());
    if (texts->contains(addition.value)) continue;
    list.push_back(std::move(addition.value));
    // The view must be of the string now in the list, since addition.value has been moved from. It
    // stays valid because the reserved room keeps the vector from reallocating.
    texts->insert(list.back());
  }
  const auto listAt = [&](ListIndex i) {
    // Moves the built list out, so it may be called just once for each index.
    return built[i] ? RuleTextList(std::move(*built[i])) : *sources[i];
  };

  const auto micros = std::chrono::duration_cast<Micros>(now.time_since_epoch()).count();
  // Fields not named here, such as airportId, carry over from the current lists.
  return current.copyWith({.version = "local-" + std::to_string(micros),
                           .fetchedAt = wideTime(now),
                           .directDomains = listAt(kDirectDomains),
                           .directIps = listAt(kDirectIps),
                           .blockDomains = listAt(kBlockDomains),
                           .proxyDomains = listAt(kProxyDomains),
                           .blockIps = listAt(kBlockIps),
                           .proxyIps = listAt(kProxyIps)});
}

RoutingRuleLists applyRuleMutationBatches(const RoutingRuleLists& current, const std::vector<RuleMutationBatch>& batches,
                                          std::chrono::system_clock::time_point now) {
  // Order matters: a later batch can remove or move what an earlier one added.
  RoutingRuleLists lists = current;
  for (const RuleMutationBatch& batch : batches)
    lists = applyRuleEntryMutations(lists, batch.add, batch.remove, batch.update, nullptr, now);
  return lists;
}

RoutingRuleLists emptyLocalFileRuleLists(const std::string& airportId, std::chrono::system_clock::time_point now) {
  RoutingRuleLists lists;
  lists.version = "local-file-empty";
  lists.airportId = airportId;
  lists.fetchedAt = wideTime(now);
  return lists;
}

}  // namespace kq
