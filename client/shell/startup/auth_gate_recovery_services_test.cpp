// The gate's recovery parts over the process's own services, with the application's folder in a
// temporary home: the local identity reset empties the real store's identity slots and forgets the
// keys held in memory, and a resume reported by the shell's lifecycle broadcast reaches the gate's
// listener until its subscription ends.
#include "client/shell/startup/auth_gate_recovery_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/foundation/platform/app_paths.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/shell/desktop/app_lifecycle_observers.h"
#include "client/shell/startup/startup_timeline.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBundle = "security_client_identity_key_bundle";
constexpr const char* kMutations = "security_client_mutation_operations";

class ProcessRecoveryParts : public testing::Test {
 protected:
  // Before any service of the process reads its folder.
  static void SetUpTestSuite() {
    home = new test::TempDir;
    setAppSupportDirForTesting(home->path());
  }
  static void TearDownTestSuite() { delete home; }

  static test::TempDir* home;
};

test::TempDir* ProcessRecoveryParts::home = nullptr;

TEST_F(ProcessRecoveryParts, TheResetEmptiesTheIdentitySlotsAndForgetsTheKeysInMemory) {
  SecureStorage& store = SecureStorage::instance();
  test::waitFor(store.ensureInitialized());
  const json doc = {{"storage_version", 2}, {"entries", json::object()}};
  for (const char* slot : {kBundle, kMutations})
    ASSERT_TRUE(test::waitFor(store.writeIdentitySlot(slot, doc, false, std::nullopt))) << slot;
  KeyManager::instance().holdRequestKey(Bytes(32, 9), KeyRecord{"kid_9", KeySource::remote, 1, std::nullopt});

  const AuthGate::RecoveryParts parts = productionRecoveryParts();
  // The security start-up's hook sees the process's reset exactly while it runs.
  EXPECT_FALSE(localIdentityResetInProgress());
  auto running = parts.resetLocalIdentity(false, false);
  const std::optional<SharedTask<void>> waited = localIdentityResetInProgress();
  EXPECT_EQ(waited.has_value(), !running.isReady());
  EXPECT_EQ(test::waitFor(std::move(running)), LocalIdentityResetOutcome::complete);
  if (waited) test::waitFor(waited->get());
  EXPECT_FALSE(localIdentityResetInProgress());
  for (const char* slot : {kBundle, kMutations}) {
    EXPECT_EQ(test::waitFor(store.readIdentitySlotRaw(slot)).kind, IdentitySlotRaw::Kind::absent) << slot;
    EXPECT_EQ(test::waitFor(store.readIdentitySlot(slot)), std::nullopt) << slot;  // nothing to restore
  }
  EXPECT_FALSE(KeyManager::instance().cachedKey());
  EXPECT_FALSE(KeyManager::instance().currentKeyRecord());
  const auto& lines = StartupTimeline::instance().lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("| security.local_identity.reset | complete");
  }));
  // The slots' moves reach the error journal, behind whose queue the tail is read.
  EXPECT_NE(test::waitFor(readErrorJournalTail()).find("reason=user_reset"), std::string::npos);
}

TEST_F(ProcessRecoveryParts, AResumeReachesTheGateUntilItsSubscriptionEnds) {
  const AuthGate::RecoveryParts parts = productionRecoveryParts();
  AppLifecycleBroadcast& lifecycle = AppLifecycleBroadcast::instance();
  int resumes = 0;
  Subscription watch = parts.watchResumed([&] { ++resumes; });
  lifecycle.report(AppLifecycleState::paused);
  EXPECT_EQ(parts.lifecycleState(), AppLifecycleState::paused);
  lifecycle.report(AppLifecycleState::resumed);
  lifecycle.report(AppLifecycleState::resumed);
  EXPECT_EQ(resumes, 2);
  watch.reset();
  lifecycle.report(AppLifecycleState::resumed);
  EXPECT_EQ(resumes, 2);
}

}  // namespace
}  // namespace kq
