// The password change over the real request path: the test panel, the action client and the
// mutation sender with its journal (in memory), the stand-in core of this build; the remembered
// account and the re-login credentials over a real preferences file and secure store, a locked one
// and one that cannot write included.
#include "client/account/change_password.h"

#include <gtest/gtest.h>

#include "client/account/testing/signed_in_device.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using AuthApi::PasswordChangeOutcome;
using Remembered = RememberedCredentialsStore;

const char* const kEmail = "ada@example.test";

class ChangePasswordTest : public testing::Test {
 protected:
  ChangePasswordTest() {
    // What the last sign-in left on this device.
    test::waitFor(device.stores->remembered.save(kEmail, "secret-1", true));
    EXPECT_TRUE(test::waitFor(device.stores->relogin.remember(relogin(), {})));
  }

  ReloginCredentials relogin() const {
    return {kEmail, "secret-1", device.panel.airportId(), device.owner, reloginSessionDigest(*device.client.session.token)};
  }
  QCoro::Task<PasswordChangeOutcome> change(std::string current, std::string next) {
    return AuthApi::changePassword(device.changeParts(), std::move(current), std::move(next));
  }
  // The panel's code for a refused change, 0 when it went through.
  int refusal(std::string current, std::string next) {
    try {
      (void)test::waitFor(change(std::move(current), std::move(next)));
    } catch (const EncryptedHttpException& e) {
      return e.code();
    }
    return 0;
  }
  std::optional<bool> flag(const char* key) {
    device.stores->process.prefs.reload();
    return device.stores->process.prefs.getBool(key);
  }
  bool secretStored() const {
    return test::storedText(device.storesFile, std::string("secure_") + Remembered::kSecurePassword).has_value();
  }
  std::vector<json> sent() const { return test::entriesOfAction(device.panel, "user.change_pwd"); }
  void expectUntouched() {
    EXPECT_EQ(test::waitFor(device.stores->remembered.load()), (RememberedCredentials{kEmail, "secret-1"}));
    EXPECT_EQ(test::waitFor(device.stores->relogin.load()), relogin());
  }

  test::SignedInDevice device{"device-password-01", kEmail, "secret-1"};
};

TEST_F(ChangePasswordTest, TheAcceptedChangeForgetsTheOldPasswordEverywhereAndKeepsTheSession) {
  test::LogCapture log;
  EXPECT_EQ(test::waitFor(change("secret-1", " new pass ")), PasswordChangeOutcome::completed);

  // Sent as typed, blanks and all, as a journaled mutation that is settled now.
  const std::vector<json> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"]["p"], (json{{"new_password", " new pass "}, {"old_password", "secret-1"}}));
  EXPECT_TRUE(test::headerOf(requests[0], "idempotency-key"));
  EXPECT_EQ(device.pendingMutations(), 0u);
  // The sign-in form fills in the e-mail only; automatic re-login has nothing until the next sign-in.
  EXPECT_EQ(test::waitFor(device.stores->remembered.load()), (RememberedCredentials{kEmail, std::nullopt}));
  EXPECT_EQ(flag(Remembered::kPasswordUnavailable), true);
  EXPECT_EQ(flag(Remembered::kRememberMe), true);
  EXPECT_FALSE(secretStored());
  EXPECT_EQ(test::waitFor(device.stores->relogin.load()), std::nullopt);
  EXPECT_FALSE(test::waitFor(device.client.actions.query("user.info")).empty()) << "still signed in";

  // The panel holds the new password now, and nothing requires it to differ from the current one.
  EXPECT_EQ(refusal("secret-1", "other-1"), 4001);
  EXPECT_EQ(refusal(" new pass ", " new pass "), 0);
  for (const std::string& line : log.lines()) {
    for (const char* password : {"secret-1", "new pass", "other-1"})
      EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

TEST_F(ChangePasswordTest, ARefusedOrSupersededChangeLeavesTheOldPasswordWhereItWas) {
  // The wrong current password: the panel's refusal as it comes out of the action client.
  EXPECT_EQ(refusal("not-mine", "new-pass-1"), 4001);
  expectUntouched();

  // Another sign-in while the change is on its way: the answer belongs to a login that is gone.
  device.panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.change_pwd"}});
  QCoro::Task<PasswordChangeOutcome> changing = change("secret-1", "new-pass-1");
  ASSERT_TRUE(test::waitUntil([this] { return device.panel.controlGet("/faults/held")["held"] == 1; }));
  device.client.session.generation = device.cache.nextGeneration();
  device.panel.control("/faults/release");
  EXPECT_THROW(test::waitFor(std::move(changing)), AppException);
  expectUntouched();
}

TEST_F(ChangePasswordTest, APasswordALockedStoreKeepsIsOwedWhileTheChangeStillCompletes) {
  test::seedPreferences(device.storesFile, {{"storage_meta_v1_udid_expected", "1"}});
  device.restart(test::ScriptedMachine::failed());
  EXPECT_ANY_THROW(test::waitFor(device.stores->process.store->ensureInitialized()));
  ASSERT_EQ(device.stores->process.store->mode(), StorageKeyMode::locked);

  EXPECT_EQ(test::waitFor(change("secret-1", "new-pass-1")), PasswordChangeOutcome::rememberedPasswordOwed);
  EXPECT_EQ(device.pendingMutations(), 0u) << "the operation is settled: the change went through";
  EXPECT_EQ(refusal("secret-1", "other-1"), 4001);
  EXPECT_TRUE(secretStored());
  EXPECT_EQ(flag(Remembered::kDropPending), true);
  EXPECT_TRUE(device.stores->relogin.clearOwed());
  EXPECT_EQ(test::waitFor(device.stores->remembered.load()), (RememberedCredentials{kEmail, std::nullopt}));

  // The next run whose store opens removes it before the sign-in form sees anything.
  device.restart(test::ScriptedMachine::ok());
  EXPECT_EQ(test::waitFor(device.stores->remembered.load()), (RememberedCredentials{kEmail, std::nullopt}));
  EXPECT_FALSE(secretStored());
  EXPECT_EQ(flag(Remembered::kDropPending), std::nullopt);
}

TEST_F(ChangePasswordTest, WhenNotEvenTheOwedRemovalCanBeRecordedTheSameChangeIsSentAgain) {
  std::string failure;
  {
    // Every write to the account's file stops half-way.
    test::FileSizeCap cap(std::filesystem::file_size(device.storesFile) / 2);
    try {
      (void)test::waitFor(change("secret-1", "new-pass-1"));
    } catch (const StateError& e) {
      failure = e.message();
    }
  }
  EXPECT_EQ(failure, Remembered::kFailure);
  EXPECT_EQ(device.pendingMutations(), 1u) << "accepted by the panel, but not settled";

  // The same change again is matched to the reserved operation and finishes its follow-up.
  EXPECT_EQ(test::waitFor(change("secret-1", "new-pass-1")), PasswordChangeOutcome::completed);
  const std::vector<json> requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(test::headerOf(requests[0], "idempotency-key"), test::headerOf(requests[1], "idempotency-key"));
  EXPECT_EQ(device.pendingMutations(), 0u);
  EXPECT_FALSE(secretStored());
  EXPECT_EQ(test::waitFor(device.stores->relogin.load()), std::nullopt);
}

}  // namespace
}  // namespace kq
