#pragma once
// Local changes to a user subscription's rules: applied at once on this machine, before or without
// the panel, and replayed over freshly loaded lists while the panel has not confirmed them.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/routing/routing_inputs.h"
#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

// Insertion-ordered text sets and maps, as the report shows them.
struct OrderedTexts {
  std::vector<std::string> items;
  void insert(const std::string& text);
  bool operator==(const OrderedTexts&) const = default;
};
struct OrderedTextMap {
  std::vector<std::pair<std::string, std::string>> items;
  void set(const std::string& key, std::string value);
  bool operator==(const OrderedTextMap&) const = default;
};

struct RuleMutationReport {
  OrderedTexts unsupportedHosts;
  OrderedTexts skippedDirectives;
  OrderedTextMap serverRejectedHosts;  // filled by the remote operations
  OrderedTextMap localOnlyHosts;       // host -> why the panel cannot take it
  bool operator==(const RuleMutationReport&) const = default;
};

struct RuleMutationResult {
  RoutingRuleLists rules;
  RuleMutationReport report;
};

struct RuleMutationBatch {
  std::vector<RuleEntry> add;
  std::vector<std::string> remove;
  std::vector<RuleEntry> update;
};

// Updates then additions first leave every list holding an equal rule, then join their target
// list at its end; removals drop every rule of an equal key. Version "local-<µs>", fetched at `now`.
RoutingRuleLists applyRuleEntryMutations(const RoutingRuleLists& current, const std::vector<RuleEntry>& add,
                                         const std::vector<std::string>& remove, const std::vector<RuleEntry>& update,
                                         RuleMutationReport* report, std::chrono::system_clock::time_point now);
RoutingRuleLists applyRuleMutationBatches(const RoutingRuleLists& current, const std::vector<RuleMutationBatch>& batches,
                                          std::chrono::system_clock::time_point now);
// The empty starting point of an imported file's local entries.
RoutingRuleLists emptyLocalFileRuleLists(const std::string& airportId, std::chrono::system_clock::time_point now);

// From this many items (changes plus the rules already held) the work leaves the UI thread.
inline constexpr std::size_t kRuleWorkerThreshold = 2000;
std::size_t ruleItemCount(const RoutingRuleLists& lists);

}  // namespace kq
