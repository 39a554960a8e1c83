// The order fences over a real secure store in a temporary folder: sealed in the preferences,
// quarantined when unreadable, folded back from the field backup the store keeps.
#include <gtest/gtest.h>

#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/shop/plan_order_fence.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The preferences entry is the store's own name for the document with "secure_" in front; calls on
// the store itself, such as backupStateValue below, take the name without it.
constexpr const char* kPref = "secure_payment_plan_order_submission_fences";

// Builds one client's storage stack over a temporary folder. The order matters: the store is
// initialised before the fence storage and the fence are made over it, and `dir` is declared
// before `file`, whose path comes from it. Members are destroyed in reverse, so the fence goes
// before the storage and store it refers to.
class SecureFenceStorageTest : public ::testing::Test {
 protected:
  SecureFenceStorageTest() {
    clock.setNow(std::chrono::system_clock::time_point(1'700'000'000'500ms));
    process = std::make_unique<test::StoreProcess>(file, clock, test::ScriptedMachine::absent());
    installFieldBackups(*process->store, process->prefs, clock, process->status);
    test::waitFor(process->store->ensureInitialized());
    storage = std::make_unique<SecurePlanOrderFenceStorage>(*process->store);
    fence = std::make_unique<PlanOrderFence>(*storage, clock);
  }

  std::optional<std::string> stored() const { return test::storedText(file, kPref); }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  std::unique_ptr<test::StoreProcess> process;
  std::unique_ptr<SecurePlanOrderFenceStorage> storage;
  std::unique_ptr<PlanOrderFence> fence;
};

TEST_F(SecureFenceStorageTest, AFenceLivesSealedUntilItsLastSettle) {
  const auto armed = test::waitFor(fence->arm("air", "user", "", "month_price", 1));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->find(armed.attemptId), std::string::npos);  // sealed, never in clear
  test::waitFor(fence->recordOrderId("air", "user", armed.attemptId, "o1", 1));

  // A second store over the same file finds it.
  test::StoreProcess other(file, clock, test::ScriptedMachine::absent());
  // The first store is still open, so this one has only the file to learn from; finding "o1" below
  // shows that the order id was written out and not just held in memory.
  test::waitFor(other.store->ensureInitialized());
  SecurePlanOrderFenceStorage otherStorage(*other.store);
  PlanOrderFence otherFence(otherStorage, clock);
  EXPECT_EQ(test::waitFor(otherFence.lookup("air", "user", 1))->orderId, "o1");

  EXPECT_TRUE(test::waitFor(fence->settle("air", "user", armed.attemptId, 1)));
  // Settling the only fence removes the entry altogether instead of leaving an empty document
  // behind.
  EXPECT_FALSE(stored());
}

TEST_F(SecureFenceStorageTest, AnUnreadableDocumentIsSetAsideAndTheFencesStartAgain) {
  test::waitFor(fence->arm("air", "user", "", "month_price", 1));
  // Written through the preferences, beneath the store, so the entry is present but cannot be
  // unsealed.
  process->prefs.setString(kPref, "ENCv3:not-a-sealed-value");
  EXPECT_FALSE(test::waitFor(fence->lookup("air", "user", 1)));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(test::storedText(file, "storage_unreadable_v1_payment_plan_order_submission_fences"));
  test::waitFor(fence->arm("air", "user", "", "month_price", 1));  // the plan is free again
}

TEST_F(SecureFenceStorageTest, FencesSetAsideReadablyComeBackAndTheirCopyIsConsumed) {
  const auto armed = test::waitFor(fence->arm("air", "user", "", "month_price", 1));
  // The backup moves the value rather than copying it, as the empty entry on the next line shows.
  ASSERT_TRUE(test::waitFor(process->store->backupStateValue("payment_plan_order_submission_fences", "key_change")));
  EXPECT_FALSE(stored());
  // The lookup itself folds the backup in. The same attempt id shows that the old fence returned,
  // not a new one.
  EXPECT_EQ(test::waitFor(fence->lookup("air", "user", 1))->attemptId, armed.attemptId);
  EXPECT_TRUE(stored());
  EXPECT_TRUE(test::waitFor(process->store->listRestorableBackups("payment_plan_order_submission_fences")).empty());
}

}  // namespace
}  // namespace kq
