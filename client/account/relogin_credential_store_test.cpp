// The saved re-login credentials: the record's strict form, the queue's save rules, and a clear that
// a locked secure store refuses: not reported done, never used, and carried out once unlocked.
#include "client/account/relogin_credential_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::ScriptedMachine;
using test::StoreProcess;

// The entry's name as it appears in the preferences file, with the prefix "secure_". Tests read it
// there to see what is really stored, without going through the store.
constexpr const char* kPreference = "secure_auth_session_relogin_credentials";

// Password and digest can be varied separately, since a rebind checks both the sign-in and the
// session it is bound to.
ReloginCredentials sample(std::string password = "pw-secret-1", std::string digest = reloginSessionDigest("token-1")) {
  return {"ada@example.test", std::move(password), "AIRPORT_00000000000A", "17", std::move(digest)};
}

TEST(ReloginCredentialsTest, DigestRecordFormAndRedactedText) {
  // SHA-256 of "tessoran/relogin-session/v1", one NUL and the token.
  EXPECT_EQ(reloginSessionDigest("token-1"), "bae08e8171d2a2d2424181316573f7e7c135b3908f12cbb876ba836d02619d50");
  const ReloginCredentials c = sample();
  EXPECT_EQ(c.toJsonText(), R"({"v":1,"e":"ada@example.test","k":"pw-secret-1","a":"AIRPORT_00000000000A","o":"17","s":")" +
                                c.sessionDigest + R"("})");
  EXPECT_EQ(ReloginCredentials::parse(c.toJsonText()), c);
  std::ostringstream printed;
  printed << c;
  EXPECT_EQ(printed.str(), "ReloginCredentials(<redacted>)");

  const std::string s = c.sessionDigest;
  // Each row is meant to fail for one reason. "S" stands for the valid digest, "S0" for that
  // digest with one digit too many (65), and "UPPER" for 64 upper-case hexadecimal letters. The
  // loop fills them in before parsing.
  const char* const unusable[] = {
      "",
      "not json",
      "[1]",
      R"({"v":2,"e":"a","k":"b","a":"c","o":"d","s":"S"})",
      R"({"v":"1","e":"a","k":"b","a":"c","o":"d","s":"S"})",
      R"({"v":1.5,"e":"a","k":"b","a":"c","o":"d","s":"S"})",
      R"({"v":1,"k":"b","a":"c","o":"d","s":"S"})",
      R"({"v":1,"e":"a","k":"","a":"c","o":"d","s":"S"})",
      R"({"v":1,"e":"a","k":"b","a":7,"o":"d","s":"S"})",
      R"({"v":1,"e":"a","k":"b","a":"c","o":null,"s":"S"})",
      R"({"v":1,"e":"a","k":"b","a":"c","o":"d","s":"S0"})",
      R"({"v":1,"e":"a","k":"b","a":"c","o":"d","s":"UPPER"})",
  };
  for (std::string text : unusable) {
    // The quotes belong to the search, so the later search for "S" finds neither "S0" nor the key
    // "s".
    if (const auto at = text.find("\"S0\""); at != std::string::npos) text.replace(at, 4, "\"" + s + "0\"");
    if (const auto at = text.find("\"S\""); at != std::string::npos) text.replace(at, 3, "\"" + s + "\"");
    if (const auto at = text.find("\"UPPER\""); at != std::string::npos)
      text.replace(at, 7, "\"" + std::string(64, 'A') + "\"");
    EXPECT_EQ(ReloginCredentials::parse(text), std::nullopt) << text;
  }
  // The counterpart to the rows above: the same short record with a valid digest parses, so their
  // refusal is not due to its general shape.
  EXPECT_TRUE(ReloginCredentials::parse(R"({"v":1,"e":"a","k":"b","a":"c","o":"d","s":")" + s + R"("})"));
}

// Each process made here opens the same file with the same clock, so building a second one acts
// like a restart over the data the first one left.
class ReloginCredentialStoreTest : public testing::Test {
 protected:
  std::unique_ptr<StoreProcess> process(const HardwareIdOutcome& smbios = ScriptedMachine::absent()) {
    return std::make_unique<StoreProcess>(file, clock, smbios);
  }
  // Turns a failed initialisation into false, because a store that stays locked is an expected
  // state in these tests.
  static bool start(SecureStorage& store) {
    try {
      test::waitFor(store.ensureInitialized());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::optional<std::string> stored() const { return test::storedText(file, kPreference); }

  test::TempDir dir;
  // Built from `dir`, which therefore has to be declared before it.
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
};

TEST_F(ReloginCredentialStoreTest, RememberAndRebindOnlyTheSameSignInOfTheSameSession) {
  auto p = process();
  ASSERT_TRUE(start(*p->store));
  ReloginCredentialStore store(*p->store, clock);
  EXPECT_FALSE(test::waitFor(store.remember(sample(), [] { return false; })));
  EXPECT_EQ(test::waitFor(store.load()), std::nullopt);
  // An empty function sets no condition, so the record is written.
  ASSERT_TRUE(test::waitFor(store.remember(sample(), {})));
  EXPECT_TRUE(stored()->starts_with("ENCv3:"));  // sealed, never plain
  EXPECT_EQ(test::waitFor(store.load()), sample());

  const std::string renewed = reloginSessionDigest("token-2");
  struct Case {
    const char* name;
    ReloginCredentials bound;  // what the re-login believed was saved
    bool rebinds;
  };
  // The order matters: the two refused rows must leave the first digest in place, and the accepted
  // row comes last because it changes the saved record for good.
  const Case cases[] = {
      {"another password", sample("pw-other"), false},
      {"bound to another session", sample("pw-secret-1", reloginSessionDigest("token-0")), false},
      {"the saved record", sample(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::waitFor(store.save(c.bound, renewed)), c.rebinds) << c.name;
    EXPECT_EQ(test::waitFor(store.load())->sessionDigest, c.rebinds ? renewed : sample().sessionDigest) << c.name;
  }
  // The queue keeps the order of the calls: the clear runs after the save that was asked first.
  auto rebind = store.save(sample("pw-secret-1", renewed), reloginSessionDigest("token-3"));
  // All three operations are started before the first is awaited. The rebind names token-2's
  // digest, which the last row above saved, so it succeeds; then the clear removes the record, and
  // the load finds nothing.
  auto clear = store.clear();
  auto load = store.load();
  EXPECT_TRUE(test::waitFor(std::move(rebind)));
  EXPECT_TRUE(test::waitFor(std::move(clear)));
  EXPECT_EQ(test::waitFor(std::move(load)), std::nullopt);
  EXPECT_FALSE(stored());
}

TEST_F(ReloginCredentialStoreTest, AClearRefusedByALockedStoreIsOwedAndGoesOnUnlock) {
  {
    auto first = process();
    ASSERT_TRUE(start(*first->store));
    ReloginCredentialStore store(*first->store, clock);
    ASSERT_TRUE(test::waitFor(store.remember(sample(), {})));
  }
  // The sealed text is kept so that each pass below can put it back after the previous one removed
  // it.
  const std::optional<std::string> saved = stored();
  ASSERT_TRUE(saved);
  test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});

  // Unlocked by the owed clear's own timer, or by the next operation that comes first.
  for (const bool byTimer : {true, false}) {
    SCOPED_TRACE(byTimer ? "timer" : "next operation");
    test::seedPreferences(file, {{kPreference, *saved}});
    // With the hardware id failing, initialisation does not succeed and the store stays locked
    // while the sealed entry remains in the file.
    auto p = process(ScriptedMachine::failed());
    ASSERT_FALSE(start(*p->store));
    ASSERT_EQ(p->store->mode(), StorageKeyMode::locked);
    ReloginCredentialStore store(*p->store, clock);
    test::LogCapture log;

    EXPECT_FALSE(test::waitFor(store.clear()));
    // The second attempt is refused as well, but the log must still show a single failure.
    EXPECT_FALSE(test::waitFor(store.clear()));
    EXPECT_TRUE(store.clearOwed());
    EXPECT_EQ(stored(), saved);
    EXPECT_EQ(log.count("[SessionAutoRelogin] credential clear failed ("), 1u);
    // The entry is still in the file, yet the owed clear hides it.
    EXPECT_EQ(test::waitFor(store.load()), std::nullopt);
    clock.advance(ReloginCredentialStore::kOwedClearInterval * 2);  // still locked: nothing to do
    EXPECT_EQ(stored(), saved);

    p->machine.smbios = ScriptedMachine::ok();
    ASSERT_TRUE(start(*p->store));
    if (byTimer) {
      // The tick only starts the retry, which runs detached, so events have to be processed before
      // the clear is seen to be done.
      clock.advance(ReloginCredentialStore::kOwedClearInterval);
      test::drainEvents();
      EXPECT_TRUE(test::waitUntil([&] { return !store.clearOwed(); }));
    } else {
      // This load settles the owed clear first and so finds nothing, although the store could read
      // the entry again by now.
      EXPECT_EQ(test::waitFor(store.load()), std::nullopt);
    }
    EXPECT_FALSE(store.clearOwed());
    EXPECT_FALSE(stored());
    // Neither the password nor the digest may reach the log, even in the lines about failures.
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("pw-secret-1"), std::string::npos) << line;
      EXPECT_EQ(line.find(sample().sessionDigest), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kq
