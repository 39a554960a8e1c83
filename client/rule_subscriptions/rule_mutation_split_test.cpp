// An entry change cut into the operations that carry it within the body budget.
#include "client/rule_subscriptions/rule_mutation_split.h"

#include <gtest/gtest.h>

#include "client/foundation/text/sha256_text.h"
#include "client/rule_subscriptions/rule_upload_budget.h"

namespace kq {
namespace {

// Hosts of one length, so each item of a kind adds the same bytes.
std::string host(char kind, int i) { return std::string(1, kind) + std::to_string(i) + ".example"; }
// Updates and additions share this shape and one action, so an update weighs as much as an
// addition while the index has one digit.
RuleEntry entry(char kind, int i) { return {host(kind, i), RuleEntryAction::block}; }

// Builds the three lists first and assigns each whole. The fixed id, subscription and time let the
// tests see what every batch carries over.
RuleSubscriptionMutationOp change(int removals, int updates, int additions) {
  RuleSubscriptionMutationOp op;
  op.operationId = "op-1";
  op.subscriptionId = "s1";
  op.createdAt = 42;
  std::vector<std::string> remove;
  std::vector<RuleEntry> update, add;
  for (int i = 0; i < removals; ++i) remove.push_back(host('r', i));
  for (int i = 0; i < updates; ++i) update.push_back(entry('u', i));
  for (int i = 0; i < additions; ++i) add.push_back(entry('a', i));
  op.remove = std::move(remove);
  op.update = std::move(update);
  op.add = std::move(add);
  return op;
}

// "<id>: -removed ~updated +added", the id shortened to its place: "op" for the change's own,
// "#k" for the digest of it and k.
std::string describe(const RuleSubscriptionMutationOp& batch, std::size_t place) {
  std::string id = batch.operationId == "op-1" ? "op" : batch.operationId;
  // The digest is worked out here again from the id and the place, so a batch with a wrong place
  // or a wrong digest shows its raw id and fails the comparison.
  if (place > 0 && batch.operationId == sha256Hex("op-1:" + std::to_string(place)).substr(0, 24))
    id = "#" + std::to_string(place);
  std::string out = id + ":";
  for (const auto& h : batch.remove) out += " -" + h;
  for (const auto& e : batch.update) out += " ~" + e.host();
  for (const auto& e : batch.add) out += " +" + e.host();
  return out;
}

TEST(RuleMutationSplit, BatchesKeepTheOrderAndEachFitsTheBudget) {
  // Budgets are built from measured sizes, so the rows hold whatever an item really weighs.
  const std::int64_t removal = ruleRemovalUploadBytes(host('r', 0));
  const std::int64_t item = ruleEntryUploadBytes(entry('a', 0));
  struct Row {
    const char* name;
    int removals, updates, additions;
    std::int64_t budget;
    std::vector<std::string> batches;
  };
  // With 3 * item - 1 two additions fit and the third opens #1. In the third row both removals and
  // the update leave one byte free, so a0 moves on, and a1 no longer fits beside it. With item - 1
  // each addition is over the budget by itself and still gets a batch of its own.
  const Row rows[] = {
      {"exactly the budget", 0, 0, 3, 3 * item, {"op: +a0.example +a1.example +a2.example"}},
      {"a byte over", 0, 0, 3, 3 * item - 1, {"op: +a0.example +a1.example", "#1: +a2.example"}},
      {"removals, updates, additions in turn", 2, 1, 2, 2 * removal + item + 1,
       {"op: -r0.example -r1.example ~u0.example", "#1: +a0.example", "#2: +a1.example"}},
      {"items over the budget go alone", 1, 0, 2, item - 1,
       {"op: -r0.example", "#1: +a0.example", "#2: +a1.example"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RuleSubscriptionMutationOp op = change(row.removals, row.updates, row.additions);
    const std::vector<RuleSubscriptionMutationOp> batches = splitRuleMutationOp(op, row.budget);
    std::vector<std::string> described;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      described.push_back(describe(batches[i], i));
      EXPECT_EQ(batches[i].subscriptionId, "s1");
      EXPECT_EQ(batches[i].createdAt, 42);
    }
    // Comparing the whole list also fixes the number of batches, so an empty one at either end
    // would show.
    EXPECT_EQ(described, row.batches);
  }
}

TEST(RuleMutationSplit, AChangeThatFitsIsQueuedAsItIsWithoutACopy) {
  const RuleSubscriptionMutationOp op = change(1, 1, 2000);
  // A budget of 1 GiB is far above what 2002 short hosts weigh, so the change takes the early
  // return.
  const std::vector<RuleSubscriptionMutationOp> batches = splitRuleMutationOp(op, 1 << 30);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], op);
  // Equality alone would also hold for a deep copy. This asks that the 2000 additions are still
  // the same shared storage after passing through by value.
  EXPECT_TRUE(batches[0].add.sharesItemsWith(op.add));
}

}  // namespace
}  // namespace kq
