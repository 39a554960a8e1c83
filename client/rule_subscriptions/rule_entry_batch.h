#pragma once
// After a batch of entry changes was applied locally: which entries took effect, which may go to
// the panel, which removals it accepts, and the name of the queued operation.
#include <chrono>
#include <string>
#include <vector>

#include "client/rule_subscriptions/rule_entry.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"

namespace kq {

// Not unsupported, not a skipped directive, not refused by both sides.
std::vector<RuleEntry> appliedEntries(const RuleMutationReport& report, const std::vector<RuleEntry>& entries);
// The applied entries the panel can take, through the mirror de-duplication.
std::vector<RuleEntry> uploadableEntries(const RuleMutationReport& report, const std::vector<RuleEntry>& entries);
std::vector<std::string> panelAcceptedRemovals(const std::vector<std::string>& hosts);
// "<host>（<reason>）" per refused host, in the report's order.
std::vector<std::string> rejectionTexts(const RuleMutationReport& report);
// The first three texts joined with "；", as a refusal message quotes them.
std::string firstRuleSamples(const std::vector<std::string>& texts);
// 24 lower-case hex characters; the time makes two equal operations distinct.
std::string ruleMutationOperationId(const std::string& airportId, const std::string& subscriptionId,
                                    const std::vector<RuleEntry>& add, const std::vector<std::string>& remove,
                                    const std::vector<RuleEntry>& update, std::chrono::system_clock::time_point now);

}  // namespace kq
