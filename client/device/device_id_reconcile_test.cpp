/*
 * Exercises the device-id settle on a store backed by a preferences file in a temporary folder,
 * with a fake clock and settle steps supplied by the tests. The cases differ in what the store
 * holds beforehand, and check the answered id, how often the settle step ran and how many pending
 * warnings the status noted. Where callers have to overlap, a gate completed by the test holds the
 * settle open.
 */
#include "client/device/device_id_reconcile.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using test::ScriptedMachine;
using test::StoreProcess;

class DeviceIdReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installFieldBackups(*p.store, p.prefs, clock, p.status);
    test::waitFor(p.store->ensureInitialized());
  }

  // Declared before p, whose initializer uses both dir and clock: members are built in this order
  // and destroyed in reverse.
  test::TempDir dir;
  test::FakeClock clock;
  StoreProcess p{dir.file("shared_preferences.json"), clock, ScriptedMachine::absent()};
};

TEST_F(DeviceIdReconcileTest, NoProvisionalIdLeavesTheIdAsItIs) {
  int settles = 0;
  DeviceIdReconcile reconcile(*p.store, p.status, clock, [&](std::string id, IdentitySlotStates) -> QCoro::Task<std::string> {
    ++settles;
    // The suffix would show up in the answer as "dev-1-settled" if the step ran by mistake.
    co_return id + "-settled";
  });
  EXPECT_EQ(test::waitFor(reconcile.reconcileDeviceIdOnce("dev-1")), "dev-1");
  EXPECT_EQ(settles, 0);
  EXPECT_EQ(p.status.warningCount("device_id_settle=pending"), 0);
}

TEST_F(DeviceIdReconcileTest, ConcurrentCallersShareOneSettle) {
  test::waitFor(p.store->write("device_id_provisional", "prov-1"));
  Completer<std::string> gate;
  int settles = 0;
  IdentitySlotStates seen;
  DeviceIdReconcile reconcile(*p.store, p.status, clock,
                              [&](std::string, IdentitySlotStates slots) -> QCoro::Task<std::string> {
                                ++settles;
                                seen = slots;
                                auto waiting = gate.future().get();
                                co_return co_await std::move(waiting);
                              });
  auto first = reconcile.reconcileDeviceIdOnce("dev-1");
  // Asks with another id on purpose: "prov-1" for both callers then shows that the second took the
  // first one's result.
  auto second = reconcile.reconcileDeviceIdOnce("dev-2");
  test::waitUntil([&] { return settles == 1; });
  gate.complete("prov-1");
  EXPECT_EQ(test::waitFor(std::move(first)), "prov-1");
  EXPECT_EQ(test::waitFor(std::move(second)), "prov-1");
  EXPECT_EQ(settles, 1);
  EXPECT_EQ(seen.provisional, IdentitySlotState::readable);
  EXPECT_EQ(seen.bundle, IdentitySlotState::absent);
  // Cleared once it ended: the next caller settles afresh.
  Completer<std::string> again;
  // The settle step captured gate by reference, so the next settle waits on this new, uncompleted
  // one instead of finishing at once.
  gate = again;
  auto third = reconcile.reconcileDeviceIdOnce("dev-3");
  test::waitUntil([&] { return settles == 2; });
  gate.complete("dev-3");
  EXPECT_EQ(test::waitFor(std::move(third)), "dev-3");
}

TEST_F(DeviceIdReconcileTest, SettleStaysPendingWhileTheBundleCannotBeRead) {
  test::waitFor(p.store->write("device_id_provisional", "prov-1"));
  const std::string bundleKey = "secure_security_client_identity_key_bundle";
  // The random key is kept nowhere, so the store has no means to open this value.
  p.prefs.setString(bundleKey, sealed_value::seal(CryptoService::randomBytes(32), "{}", bundleKey));
  int settles = 0;
  DeviceIdReconcile reconcile(*p.store, p.status, clock, [&](std::string id, IdentitySlotStates) -> QCoro::Task<std::string> {
    ++settles;
    co_return id + "-settled";
  });
  {
    // The bundle does not open and cannot be copied away either: it stays, pending.
    const test::FileSizeCap cap(64);
    EXPECT_EQ(test::waitFor(reconcile.reconcileDeviceIdOnce("dev-1")), "dev-1");
  }
  EXPECT_EQ(settles, 0);
  EXPECT_EQ(p.status.warningCount("device_id_settle=pending"), 1);
  EXPECT_TRUE(test::storedText(dir.file("shared_preferences.json"), bundleKey));

  // Without a settle step the id stands whatever the probe finds, and the settle stays pending.
  DeviceIdReconcile bare(*p.store, p.status, clock);
  EXPECT_EQ(test::waitFor(bare.reconcileDeviceIdOnce("dev-2")), "dev-2");
  // Both reconcilers note on the same status, hence one warning from before plus one from here.
  EXPECT_EQ(p.status.warningCount("device_id_settle=pending"), 2);
}

}  // namespace
}  // namespace kq
