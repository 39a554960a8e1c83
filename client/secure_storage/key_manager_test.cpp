/*
 * Checks the key manager against a scripted issuer: what it answers without an issuer, when it
 * serves a held key or asks for another, what the identity reset drops, and how exclusive bodies
 * queue. The issuer fills every key with the number of the call that made it, so comparing bytes
 * tells which call a key came from. Tests that depend on time move a fake clock by hand, and
 * `test::waitFor` runs a task to its result or error.
 */
#include "client/secure_storage/key_manager.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class ScriptedIssuer : public ClientKeyIssuer {
 public:
  explicit ScriptedIssuer(std::optional<std::int64_t> expiresAt) : expiresAt_(expiresAt) {}
  QCoro::Task<IssuedClientKey> issue(bool forceRefresh) override {
    // Counted before the refusal, so a refused refresh uses up a number too: after keys 1 and 2
    // and one refusal, the next key issued would be filled with 4.
    ++calls;
    if (forceRefresh && failRefresh) throw StateError("panel refused");
    co_return IssuedClientKey{Bytes(32, static_cast<std::uint8_t>(calls)),
                              {"kid_" + std::to_string(calls), ClientKeySource::remote, 1, expiresAt_}};
  }
  int calls = 0;
  bool failRefresh = false;

 private:
  std::optional<std::int64_t> expiresAt_;
};

std::int64_t seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

TEST(KeyManager, WithoutKeyOperationsNoKeyIsAvailable) {
  test::FakeClock clock;
  KeyManager keys(ClientBootstrapTransportMode::v3Required, clock);
  // Caught by hand because the message is checked as well as the type.
  try {
    (void)test::waitFor(keys.currentKey());
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "client key registration not available");
  }
  EXPECT_FALSE(test::waitFor(keys.tryRefreshKey()));
}

TEST(KeyManager, HeldKeyServesUntilItsRecordExpires) {
  test::FakeClock clock;
  KeyManager keys(ClientBootstrapTransportMode::v3Required, clock);
  // With the clock starting at s, the record expires at s + 60. The key is still served at s + 60
  // itself; at s + 61 the second one is issued.
  auto issuer = std::make_unique<ScriptedIssuer>(seconds(clock) + 60);
  auto* script = issuer.get();
  keys.setClientKeyIssuer(std::move(issuer));
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 1));
  clock.setNow(clock.now() + 60s);  // expiry not yet passed
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 1));
  clock.setNow(clock.now() + 1s);
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 2));
  EXPECT_EQ(keys.currentKeyRecord()->keyId, "kid_2");
  EXPECT_EQ(script->calls, 2);
}

TEST(KeyManager, RefreshForcesANewKeyAndAFailureAnswersFalse) {
  test::FakeClock clock;
  KeyManager keys(ClientBootstrapTransportMode::v3Required, clock);
  auto issuer = std::make_unique<ScriptedIssuer>(std::nullopt);
  auto* script = issuer.get();
  keys.setClientKeyIssuer(std::move(issuer));
  (void)test::waitFor(keys.currentKey());
  EXPECT_TRUE(test::waitFor(keys.tryRefreshKey()));
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 2));
  script->failRefresh = true;
  EXPECT_FALSE(test::waitFor(keys.tryRefreshKey()));
  // An unforced call would still succeed at the issuer and bring key 4, so the bytes of 2 show
  // that the refused refresh left the cache alone.
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 2));  // the held key stays
}

TEST(KeyManager, TheIdentityResetDropsEveryCachedKey) {
  test::FakeClock clock;
  test::TempDir dir;
  test::StoreProcess store(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent());
  KeyManager keys(ClientBootstrapTransportMode::v3Required, clock);
  keys.setClientKeyIssuer(std::make_unique<ScriptedIssuer>(std::nullopt));
  Bytes salt(32, 7);
  // The salt is captured by reference: changing it below makes a newly derived sub-key differ from
  // the cached one, which is how the test tells them apart.
  keys.setRsaKeyPairStore(
      std::make_unique<RsaKeyPairStore>(*store.store, [&salt] { return std::optional<Bytes>(salt); }));
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 1));
  const std::optional<Bytes> subKey = keys.integritySubKey();
  ASSERT_TRUE(subKey);
  salt = Bytes(32, 8);
  EXPECT_EQ(keys.integritySubKey(), subKey);  // kept until the reset

  keys.clearCaches();
  EXPECT_FALSE(keys.cachedKey());
  EXPECT_FALSE(keys.currentKeyRecord());
  EXPECT_FALSE(keys.cachedKeyHash());
  EXPECT_NE(keys.integritySubKey(), subKey);
  EXPECT_EQ(test::waitFor(keys.currentKey()), Bytes(32, 2));  // registered anew
}

TEST(KeyManager, ExclusiveBodiesRunOneAfterAnotherInArrivalOrder) {
  test::FakeClock clock;
  KeyManager keys(ClientBootstrapTransportMode::v3Required, clock);
  std::vector<std::string> trail;
  std::function<QCoro::Task<int>()> slow = [&]() -> QCoro::Task<int> {
    trail.push_back("slow begins");
    co_await clock.sleep(1s);
    trail.push_back("slow ends");
    throw StateError("slow failed");
  };
  std::function<QCoro::Task<int>()> quick = [&]() -> QCoro::Task<int> {
    trail.push_back("quick");
    co_return 2;
  };
  // A task runs at once up to its first wait. The slow body therefore holds the slot, asleep on
  // the fake clock, before the other two calls arrive and wait.
  auto first = keys.runExclusive(slow);
  auto second = keys.runExclusive(quick);
  auto third = keys.runExclusive(quick);
  EXPECT_EQ(trail, std::vector<std::string>{"slow begins"});
  clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(first)), StateError);  // a failure releases the slot too
  EXPECT_EQ(test::waitFor(std::move(second)), 2);
  EXPECT_EQ(test::waitFor(std::move(third)), 2);
  EXPECT_EQ(trail, (std::vector<std::string>{"slow begins", "slow ends", "quick", "quick"}));
}

TEST(KeyManager, LegacyTransportHasNoKeyFetch) {
  // No legacy key source is installed, so the legacy mode has nowhere to take a key from.
  KeyManager keys(ClientBootstrapTransportMode::legacy);
  EXPECT_THROW(test::waitFor(keys.currentKey()), StateError);
  EXPECT_FALSE(test::waitFor(keys.tryRefreshKey()));
}

}  // namespace
}  // namespace kq
