/*
 * Weighs a change by the upload bytes of its items and returns it untouched when it fits.
 * Otherwise one pass over removals, updates and additions fills batches greedily, and each batch
 * becomes an operation with the change's subscription and creation time.
 */
#include "client/rule_subscriptions/rule_mutation_split.h"

#include <string>
#include <utility>

#include "client/foundation/text/sha256_text.h"
#include "client/rule_subscriptions/rule_upload_budget.h"

namespace kq {

std::vector<RuleSubscriptionMutationOp> splitRuleMutationOp(RuleSubscriptionMutationOp op, std::int64_t budget) {
  std::int64_t total = 0;
  for (const auto& h : op.remove) total += ruleRemovalUploadBytes(h);
  for (const auto& e : op.update) total += ruleEntryUploadBytes(e);
  for (const auto& e : op.add) total += ruleEntryUploadBytes(e);
  std::vector<RuleSubscriptionMutationOp> out;
  if (total <= budget) {
    out.push_back(std::move(op));
    return out;
  }
  struct Batch {
    std::string operationId;
    std::vector<std::string> remove;
    std::vector<RuleEntry> update;
    std::vector<RuleEntry> add;
  };
  std::vector<Batch> batches;
  // Starting full makes the first item open the first batch, so batches.back() always has one to
  // return.
  std::int64_t used = budget;
  const auto room = [&](std::int64_t bytes) -> Batch& {
    if (used + bytes > budget) {
      // batches.size() is read before the push, so the second batch is hashed with place 1. The
      // same change and budget give the same ids again.
      batches.push_back({batches.empty() ? op.operationId
                                         : sha256Hex(op.operationId + ":" + std::to_string(batches.size())).substr(0, 24),
                         {}, {}, {}});
      used = 0;
    }
    used += bytes;
    return batches.back();
  };
  // A closed batch is never reopened for a smaller item, which keeps the order.
  for (const auto& h : op.remove) room(ruleRemovalUploadBytes(h)).remove.push_back(h);
  for (const auto& e : op.update) room(ruleEntryUploadBytes(e)).update.push_back(e);
  for (const auto& e : op.add) room(ruleEntryUploadBytes(e)).add.push_back(e);
  out.reserve(batches.size());
  for (Batch& batch : batches)
    out.push_back({std::move(batch.operationId), op.subscriptionId, std::move(batch.add), std::move(batch.remove),
                   std::move(batch.update), op.createdAt});
  return out;
}

}  // namespace kq
