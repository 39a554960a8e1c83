// The client identity key cycle against the local test panel: registration, refresh under a proof
// the panel checks, the replacement key after a rejected proof, the refused refresh credential,
// the expired operation, transient answers that keep the journaled operation, and one request for
// concurrent callers. Assertions read the panel's request log and the store's slots.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_key_errors.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/testing/identity_key_client.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kRegister = "/api/v3/client/key/register";
constexpr const char* kRefresh = "/api/v3/client/key/refresh";

// One panel, one directory and one clock per test. Clients made by the same test share all three,
// so request counts add up across them until the panel is reset.
class KeyManagerTest : public testing::Test {
 protected:
  // Starts the fake clock at the real time; the client's timestamps and expiry checks are read
  // from it.
  KeyManagerTest() { clock.setNow(std::chrono::system_clock::now()); }

  // The file name decides whose state the client sees: the same name reopens the earlier store
  // like a restart, a new name starts with no key and no journal.
  std::unique_ptr<test::IdentityKeyClient> client(const std::string& file = "shared_preferences.json") {
    return std::make_unique<test::IdentityKeyClient>(
        test::PanelEndpoint{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file(file), clock);
  }
  std::vector<json> entries(const std::string& path) const { return test::entriesOnPath(panel, path); }
  static std::string idempotencyKey(const json& entry) { return test::headerOf(entry, "idempotency-key").value_or(""); }
  static std::optional<json> bundleOf(test::IdentityKeyClient& c) { return test::waitFor(c.keys.readSessionBundle()); }
  // Reads the journal slot for the client's own airport and device; an empty result means that no
  // operation is waiting.
  static std::optional<json> pendingOf(test::IdentityKeyClient& c) {
    return test::waitFor(c.keys.readScopedEntry(kPendingKeyOperationSlot, c.scope.airportId, c.deviceId()));
  }
  // The key operation itself, behind the key lock, so its failure reaches the test.
  static Bytes ensure(test::IdentityKeyClient& c, bool force) {
    // Kept in a named std::function and then moved into runExclusive, which takes over the call
    // while waitFor blocks until its result is there.
    std::function<QCoro::Task<Bytes>()> body = [&c, force] { return c.keys.ensureIdentityKey(force); };
    return test::waitFor(c.keys.runExclusive(std::move(body)));
  }
  // Turns a StateError into its message so tests can compare it. Other exception types escape and
  // fail the test, and "no failure" makes an unexpected success show up in the comparison.
  static std::string failureOf(test::IdentityKeyClient& c, bool force) {
    try {
      ensure(c, force);
    } catch (const StateError& e) {
      return e.message();
    }
    return "no failure";
  }
  // Queues an answer for the panel to give instead of its own. Without "times" it applies to one
  // request, as the expired-operation test shows; with "times" 2 it covers two.
  void fault(json body) const { panel.control("/faults", body); }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
};

// Follows one key through registration, refresh and restart, checking at each stage that request
// log, bundle and journal agree.
TEST_F(KeyManagerTest, RegistersThenRefreshesUnderAProofThePanelAccepts) {
  auto c = client();
  const Bytes key = test::waitFor(c->keys.currentKey());
  ASSERT_EQ(key.size(), 32u);

  const auto registers = entries(kRegister);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_TRUE(isCanonicalUuid(idempotencyKey(registers[0])));
  EXPECT_TRUE(test::headerOf(registers[0], "x-client-operation-created-at"));
  EXPECT_EQ(test::headerOf(registers[0], "X-Device-ID"), c->deviceId());
  const json& body = registers[0]["body"];
  EXPECT_EQ(body["client_version"], "1.2.52");
  EXPECT_EQ(body["platform"], "linux");
  // A DER public key of this size begins with the bytes 30 82 01, which Base64 writes as "MIIB",
  // so the prefix shows that an encoded key was sent.
  EXPECT_TRUE(body["public_key"].get<std::string>().starts_with("MII"));
  // A fresh store has no credential to offer; the one checked below arrives with the first answer.
  EXPECT_FALSE(body.contains("refresh_credential"));

  const json bundle = *bundleOf(*c);
  EXPECT_EQ(bundle["key_info"]["key_id"], registers[0]["answer"]["data"]["key_id"]);
  EXPECT_EQ(bundle["completed_operation"], idempotencyKey(registers[0]));
  EXPECT_TRUE(bundle["refresh_credential"].get<std::string>().starts_with("rcr_"));
  // The entry must be gone once the bundle is written, or the next call would take up the finished
  // operation again.
  EXPECT_FALSE(pendingOf(*c));

  ASSERT_TRUE(test::waitFor(c->keys.tryRefreshKey()));
  const auto refreshes = entries(kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["answer"]["code"], 0) << refreshes[0]["answer"].dump();
  EXPECT_EQ(refreshes[0]["body"]["current_key_id"], bundle["key_info"]["key_id"]);
  const Bytes refreshed = test::waitFor(c->keys.currentKey());
  EXPECT_NE(refreshed, key);
  const json after = *bundleOf(*c);
  // The refresh replaces the key but keeps the credential from the registration.
  EXPECT_EQ(after["refresh_credential"], bundle["refresh_credential"]);
  EXPECT_EQ(after["completed_operation"], idempotencyKey(refreshes[0]));

  // A new process over the same store takes the stored key without asking the panel.
  c.reset();
  auto restarted = client();
  EXPECT_EQ(test::waitFor(restarted->keys.currentKey()), refreshed);
  // One registration and one refresh so far; a third request would mean that the restarted client
  // did not use its stored key.
  EXPECT_EQ(entries(kRegister).size() + entries(kRefresh).size(), 2u);
}

// Both calls are started before either is waited for, so the second arrives while the first is
// still under way. Equal keys and a single registration show that it did not start one of its own.
TEST_F(KeyManagerTest, TwoConcurrentCallersShareOneRegistration) {
  auto c = client();
  auto first = c->keys.currentKey();
  auto second = c->keys.currentKey();
  EXPECT_EQ(test::waitFor(std::move(first)), test::waitFor(std::move(second)));
  EXPECT_EQ(entries(kRegister).size(), 1u);
}

TEST_F(KeyManagerTest, RejectedRefreshProofRegistersAReplacementKey) {
  const std::vector<json> rejections = {{{"code", 1001}, {"reason", "key_unknown"}},
                                        {{"code", 1003}, {"reason", "key_proof_rejected"}}};
  for (const json& rejection : rejections) {
    SCOPED_TRACE(rejection.dump());
    // Clears the request log, so the counts below start from zero in each round.
    panel.control("/reset");
    auto c = client(std::to_string(rejection["code"].get<int>()) + ".json");
    const Bytes first = test::waitFor(c->keys.currentKey());
    const json credential = (*bundleOf(*c))["refresh_credential"];
    // Only the refresh path is faulted, so the registration that follows gets the panel's real
    // answer.
    fault({{"kind", "code"}, {"path", kRefresh}, {"code", rejection["code"]}, {"reason", rejection["reason"]}});

    const Bytes replacement = ensure(*c, true);
    EXPECT_NE(replacement, first);
    const auto registers = entries(kRegister);
    // The first registration plus the replacement. The rejected refresh is logged under its own
    // path.
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(registers[1]["body"]["refresh_credential"], credential);
    // The replacement is a new operation with a new key pair, not a resend of the old body.
    EXPECT_NE(registers[1]["body"]["public_key"], registers[0]["body"]["public_key"]);
    const json bundle = *bundleOf(*c);
    EXPECT_EQ(bundle["completed_operation"], idempotencyKey(registers[1]));
    EXPECT_EQ(bundle["key_info"]["key_id"], registers[1]["answer"]["data"]["key_id"]);
    EXPECT_FALSE(pendingOf(*c));
  }
}

TEST_F(KeyManagerTest, RefusedRefreshCredentialIsDroppedFromTheBundle) {
  auto c = client();
  const Bytes key = test::waitFor(c->keys.currentKey());
  fault({{"kind", "code"}, {"path", kRefresh}, {"code", 1001}, {"reason", "key_unknown"}});
  // Two refusals are needed: one for the registration with the credential and one for the repeat
  // without it. With a single one the repeat would succeed and there would be no failure to check.
  fault({{"kind", "code"}, {"path", kRegister}, {"code", 4007}, {"reason", "credential_revoked"}, {"times", 2}});

  EXPECT_EQ(failureOf(*c, true), "V3 key operation rejected (code=4007)");
  const auto registers = entries(kRegister);
  // Entry 0 is the successful first registration, entry 1 the refused one with the credential,
  // entry 2 the refused one without it.
  ASSERT_EQ(registers.size(), 3u);
  EXPECT_TRUE(registers[1]["body"].contains("refresh_credential"));
  EXPECT_FALSE(registers[2]["body"].contains("refresh_credential"));
  // Null, not missing: the member stays in the bundle and only its value is cleared.
  EXPECT_TRUE((*bundleOf(*c))["refresh_credential"].is_null());
  EXPECT_FALSE(pendingOf(*c));
  // The stored key stays usable until the next operation.
  EXPECT_EQ(test::waitFor(c->keys.currentKey()), key);
}

TEST_F(KeyManagerTest, ExpiredOperationIsRetriedOnceWithANewOne) {
  auto c = client();
  fault({{"kind", "code"}, {"path", kRegister}, {"code", 4101}});
  ASSERT_EQ(test::waitFor(c->keys.currentKey()).size(), 32u);
  auto registers = entries(kRegister);
  ASSERT_EQ(registers.size(), 2u);
  // Different ids show that the expired operation was given up and not resent.
  EXPECT_NE(idempotencyKey(registers[0]), idempotencyKey(registers[1]));

  // A second store, so this client has no key yet and has to register.
  auto other = client("second.json");
  fault({{"kind", "code"}, {"path", kRegister}, {"code", 4101}, {"times", 2}});
  EXPECT_EQ(failureOf(*other, false), "V3 key operation rejected (code=4101)");
  // Two requests from the first client and two from this one; a third attempt after the second
  // 4101 would make it five.
  EXPECT_EQ(entries(kRegister).size(), 4u);
  EXPECT_FALSE(pendingOf(*other));
}

TEST_F(KeyManagerTest, TransientFailureKeepsTheOperationAndTheNextAttemptResendsIt) {
  // Covers both ways to a transient failure: a code in the panel's answer and a bare HTTP status.
  const std::vector<json> transients = {{{"kind", "code"}, {"code", 5000}},
                                        {{"kind", "code"}, {"code", 4091}},
                                        {{"kind", "status"}, {"status", 429}},
                                        {{"kind", "status"}, {"status", 503}}};
  int run = 0;
  // Taken by value because the path is added to the copy below.
  for (json transient : transients) {
    SCOPED_TRACE(transient.dump());
    panel.control("/reset");
    auto c = client("transient" + std::to_string(run++) + ".json");
    transient["path"] = kRegister;
    fault(transient);
    const std::string failure = failureOf(*c, false);
    EXPECT_TRUE(failure.starts_with("V3 key operation network failure: ")) << failure;
    // The entry must outlive the failure, as the resend takes its id, creation time and body from
    // it.
    ASSERT_TRUE(pendingOf(*c));

    ASSERT_EQ(ensure(*c, false).size(), 32u);
    const auto registers = entries(kRegister);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(idempotencyKey(registers[0]), idempotencyKey(registers[1]));
    EXPECT_EQ(test::headerOf(registers[0], "x-client-operation-created-at"),
              test::headerOf(registers[1], "x-client-operation-created-at"));
    json first = registers[0]["body"], second = registers[1]["body"];
    // The timestamp is set at each send and may differ, so it is removed before the rest of the
    // bodies is compared.
    first.erase("timestamp");
    second.erase("timestamp");
    EXPECT_EQ(first, second);
    EXPECT_FALSE(pendingOf(*c));
  }
}

// The same code 1003 that leads to a replacement key for key_proof_rejected must not do so for
// clock_skew: the refresh stays in the journal and no new key is registered.
TEST_F(KeyManagerTest, ClockSkewRejectionKeepsTheJournaledRefresh) {
  auto c = client();
  test::waitFor(c->keys.currentKey());
  fault({{"kind", "code"}, {"path", kRefresh}, {"code", 1003}, {"reason", "clock_skew"},
         {"message", "invalid transport timestamp"}});
  EXPECT_EQ(failureOf(*c, true), "V3 key operation rejected (code=1003, detail=clock_skew)");
  const std::optional<json> pending = pendingOf(*c);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["kind"], "refresh");
  // The same refresh goes out again, now with a fresh proof, and settles.
  ASSERT_EQ(ensure(*c, true).size(), 32u);
  const auto refreshes = entries(kRefresh);
  ASSERT_EQ(refreshes.size(), 2u);
  // The same id on both requests shows that the journaled refresh was resent instead of a new one
  // being prepared.
  EXPECT_EQ(idempotencyKey(refreshes[0]), idempotencyKey(refreshes[1]));
  EXPECT_EQ(refreshes[1]["answer"]["code"], 0);
  EXPECT_FALSE(pendingOf(*c));
}

TEST_F(KeyManagerTest, WithoutABootstrapOrADeviceNothingIsSent) {
  auto c = client();
  c->scope.origin.reset();
  EXPECT_EQ(failureOf(*c, false), "V3 bootstrap unavailable");
  // The origin is put back first, so the second failure can come only from the missing device id.
  c->scope.origin = panel.origins()[0];
  test::waitFor(c->store.store->remove("device_id"));
  EXPECT_EQ(failureOf(*c, false), "V3 device unavailable");
  // Both failures must arise before a request leaves, so the panel's log stays empty.
  EXPECT_TRUE(entries(kRegister).empty());
}

}  // namespace
}  // namespace kq
