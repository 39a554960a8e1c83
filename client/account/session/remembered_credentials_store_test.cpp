// The remembered sign-in account over a real preferences file and a real secure store: what a save
// leaves on disk, what a load gives back, a password change, a removal a locked store refuses, and
// writes that fail on the way.
#include "client/account/session/remembered_credentials_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using Store = RememberedCredentialsStore;

// Fixture over one preferences file and one secure store. Members are built in declaration order,
// since process needs the path and the clock, and store keeps references into process; destruction
// runs in reverse, so store goes first. The fixture shares its name with the credentials struct
// and hides it here, which is why the struct is written with its namespace.
class RememberedCredentials : public testing::Test {
 protected:
  std::optional<kq::RememberedCredentials> load() { return test::waitFor(store.load()); }
  void save(const std::string& email, const std::string& password, bool remember) {
    test::waitFor(store.save(email, password, remember));
  }
  // Every later preferences write stops half-way.
  std::unique_ptr<test::FileSizeCap> failWrites() {
    // The cap is half of the file's current size, so a save must have created the file first:
    // file_size throws on a missing one. The limit holds as long as the returned object lives.
    return std::make_unique<test::FileSizeCap>(std::filesystem::file_size(file) / 2);
  }
  // Reloads before reading, so the answer comes from the file and not from values held in memory.
  // None means the key is absent, which the tests keep apart from a stored false.
  std::optional<bool> flag(const char* key) {
    process.prefs.reload();
    return process.prefs.getBool(key);
  }
  bool secretStored() { return test::waitFor(process.store->containsKey(Store::kSecurePassword)); }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  test::StoreProcess process{file, clock, test::ScriptedMachine::ok()};
  Store store{process.prefs, *process.store};
};

TEST_F(RememberedCredentials, SaveWritesEveryValueAndForgettingRemovesThem) {
  // An entry under the older password key is planted so that the save has something to clean up.
  test::seedPreferences(file, {{"remember_password", "older-way"}});
  save("  ada@example.test ", "  pass word ", true);
  EXPECT_EQ(process.prefs.getString(Store::kEmail), "ada@example.test");
  EXPECT_EQ(test::waitFor(process.store->read(Store::kSecurePassword)), "  pass word ");
  EXPECT_EQ(flag(Store::kPasswordUnavailable), false);
  EXPECT_EQ(flag(Store::kRememberMe), true);
  EXPECT_FALSE(process.prefs.contains(Store::kOlderPassword));
  // The password is sealed, never in plain text on disk.
  EXPECT_EQ(test::storedText(file, std::string("secure_") + Store::kSecurePassword)->find("pass word"), std::string::npos);
  // The address comes back trimmed while the password keeps its outer spaces, which are part of
  // what was typed.
  EXPECT_EQ(load(), (kq::RememberedCredentials{"ada@example.test", "  pass word "}));

  // Planted again because the first save removed it; the forgetting branch has to remove it by
  // itself.
  test::seedPreferences(file, {{"remember_password", "older-way"}});
  save("ada@example.test", "pass word", false);
  EXPECT_FALSE(process.prefs.contains(Store::kEmail));
  EXPECT_FALSE(process.prefs.contains(Store::kOlderPassword));
  EXPECT_FALSE(secretStored());
  EXPECT_EQ(flag(Store::kRememberMe), false);
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_FALSE(store.unsettled());
}

TEST_F(RememberedCredentials, DroppingThePasswordKeepsTheEmail) {
  save("ada@example.test", "secret-1", true);
  // A check that answers false means nothing is to be done, and this also returns true: false is
  // kept for a removal that is owed.
  EXPECT_TRUE(test::waitFor(store.dropPassword([] { return false; })));
  EXPECT_EQ(load(), (kq::RememberedCredentials{"ada@example.test", "secret-1"}));

  EXPECT_TRUE(test::waitFor(store.dropPassword([] { return true; })));
  EXPECT_FALSE(secretStored());
  EXPECT_EQ(flag(Store::kPasswordUnavailable), true);
  EXPECT_EQ(load(), (kq::RememberedCredentials{"ada@example.test", std::nullopt}));
}

TEST_F(RememberedCredentials, ARemovalALockedStoreRefusesIsOwedUntilALaterRunCanDoIt) {
  save("ada@example.test", "secret-1", true);
  const std::string secret = std::string("secure_") + Store::kSecurePassword;
  // Kept for comparison after the refused removal. The assertion matters because two missing
  // entries would also compare equal and let the later check pass for nothing.
  const std::optional<std::string> sealed = test::storedText(file, secret);
  ASSERT_TRUE(sealed);
  // The next store starts from this entry and a failing machine; the mode assertion below confirms
  // that it really ends up locked.
  test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});
  {
    // This run's secure store is locked: it keeps the sealed password whatever is asked of it.
    test::StoreProcess locked{file, clock, test::ScriptedMachine::failed()};
    EXPECT_ANY_THROW(test::waitFor(locked.store->ensureInitialized()));
    ASSERT_EQ(locked.store->mode(), StorageKeyMode::locked);
    Store lockedStore{locked.prefs, *locked.store};
    EXPECT_FALSE(test::waitFor(lockedStore.dropPassword([] { return true; })));
    EXPECT_EQ(test::storedText(file, secret), sealed);
    // This reads through the fixture's own preferences object, not the locked store's, so it shows
    // that the record reached the file.
    EXPECT_EQ(flag(Store::kDropPending), true);
    // Every load tries again; none hands out the old password meanwhile.
    EXPECT_EQ(test::waitFor(lockedStore.load()), (kq::RememberedCredentials{"ada@example.test", std::nullopt}));
    EXPECT_EQ(flag(Store::kDropPending), true);
    EXPECT_FALSE(lockedStore.unsettled());
  }
  // The next run, whose store opens, removes it at its first load.
  test::StoreProcess next{file, clock, test::ScriptedMachine::ok()};
  Store nextStore{next.prefs, *next.store};
  // The same answer as in the locked run, but now because the password is gone: the two checks
  // below find neither the sealed entry nor the record.
  EXPECT_EQ(test::waitFor(nextStore.load()), (kq::RememberedCredentials{"ada@example.test", std::nullopt}));
  EXPECT_EQ(test::storedText(file, secret), std::nullopt);
  EXPECT_EQ(flag(Store::kDropPending), std::nullopt);
}

TEST_F(RememberedCredentials, ASaveSettlesAnOwedRemovalAndOnlyAnUnwritableRecordRaises) {
  // Both ways of saving must settle the debt: true replaces the old password, false forgets it.
  for (const bool remember : {true, false}) {
    save("ada@example.test", "secret-1", true);
    // Writing the record directly stands for a removal that failed earlier, without needing a
    // locked store.
    test::seedPreferences(file, {{Store::kDropPending, true}});
    save("ada@example.test", "secret-2", remember);
    EXPECT_EQ(flag(Store::kDropPending), std::nullopt) << remember;
    EXPECT_EQ(load(), remember ? std::optional(kq::RememberedCredentials{"ada@example.test", "secret-2"}) : std::nullopt);
  }
  // The last round of the loop forgot everything, so there has to be a password again before a
  // drop can fail.
  save("ada@example.test", "secret-1", true);
  {
    const auto cap = failWrites();
    QCoro::Task<bool> dropping = store.dropPassword([] { return true; });
    // With writes capped, neither the removal nor the record of it can be stored, so the exception
    // is the one sign the caller gets.
    EXPECT_THROW(test::waitFor(std::move(dropping)), StateError);
  }
  EXPECT_EQ(flag(Store::kDropPending), std::nullopt);
}

TEST_F(RememberedCredentials, ASaveThatCannotWriteLeavesNothingToFillIn) {
  // Leaves a complete older account on disk, so that an empty load later proves the failed save
  // blocks it and not that there was nothing to read.
  save("ada@example.test", "secret-1", true);
  {
    // The flag write itself fails: not even "remember_me" false could be written.
    const auto cap = failWrites();
    EXPECT_THROW(
        {
          try {
            save("bob@example.test", "secret-2", true);
          } catch (const StateError& e) {
            // EXPECT_THROW checks only the type, so the message is compared here and the exception
            // thrown on for the outer check.
            EXPECT_EQ(e.message(), Store::kFailure);
            throw;
          }
        },
        StateError);
  }
  EXPECT_TRUE(store.unsettled());
  // The cap is gone by now and reading would work; it is the unsettled state that holds the older
  // account back.
  EXPECT_EQ(load(), std::nullopt);
  // The next save that goes through settles it again.
  save("bob@example.test", "secret-2", true);
  EXPECT_FALSE(store.unsettled());
  EXPECT_EQ(load(), (kq::RememberedCredentials{"bob@example.test", "secret-2"}));
}

TEST_F(RememberedCredentials, OperationsRunInCallOrderAndAFailureDoesNotStopTheQueue) {
  save("ada@example.test", "secret-1", true);
  // QCoro tasks start when they are called, so these five operations are all requested before the
  // first wait and have to line up in the store's queue.
  QCoro::Task<std::optional<kq::RememberedCredentials>> before = store.load();
  QCoro::Task<void> forgetting = store.save("ada@example.test", "secret-1", false);
  // The return after the throw is never reached, but it gives the lambda the bool result that the
  // parameter type requires.
  QCoro::Task<bool> dropping = store.dropPassword([] { throw std::runtime_error("check failed"); return true; });
  QCoro::Task<void> remembering = store.save("cy@example.test", "secret-3", true);
  QCoro::Task<std::optional<kq::RememberedCredentials>> after = store.load();
  // The last operation is awaited first: it can finish only if the queue got past the failing
  // check.
  EXPECT_EQ(test::waitFor(std::move(after)), (kq::RememberedCredentials{"cy@example.test", "secret-3"}));
  // Still the first account, although the forgetting save was requested before this result was
  // collected.
  EXPECT_EQ(test::waitFor(std::move(before)), (kq::RememberedCredentials{"ada@example.test", "secret-1"}));
  test::waitFor(std::move(forgetting));
  EXPECT_ANY_THROW(test::waitFor(std::move(dropping)));
  test::waitFor(std::move(remembering));
}

}  // namespace
}  // namespace kq
