#pragma once
// What an entry upload may carry: the route's body budget of the action, less room for the
// parameters around the entry lists, and what each entry adds to the body.
#include <cstdint>
#include <string>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

std::int64_t ruleEntryUploadBudget(const std::string& action);
std::int64_t ruleEntryUploadBytes(const RuleEntry& entry);
std::int64_t ruleRemovalUploadBytes(const std::string& host);

}  // namespace kq
