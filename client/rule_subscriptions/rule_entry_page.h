#pragma once
// One page of a subscription's entries as the panel lists them, and the queued local edits laid
// over entries already shown.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/rule_subscriptions/rule_entry.h"
#include "client/rule_subscriptions/rule_pending_ops.h"

namespace kq {

struct RuleEntryPage {
  std::vector<RuleEntry> entries;
  std::int64_t total = 0;  // the panel's count of the (filtered) view
  std::optional<std::string> nextCursor;

  // FormatException "Unknown rule entry page next_cursor: <value>" for a cursor that is not text.
  static RuleEntryPage fromJson(const nlohmann::ordered_json& map);
};

// Removals hide entries on every page, updates replace them where they stand, additions join the
// end of the first page only. Entries are the same when their rule keys are.
std::vector<RuleEntry> overlayRuleMutations(const std::vector<RuleSubscriptionMutationOp>& mutations,
                                            const std::vector<RuleEntry>& entries, bool firstPage = true);

}  // namespace kq
