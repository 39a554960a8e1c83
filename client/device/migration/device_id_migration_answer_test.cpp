// The answer of the migration request read as the journal needs it: the outcome table, the retry
// schedules, the bearer header, the new id and the secrets, and the server's clock.
#include "client/device/migration/device_id_migration_answer.h"

#include <gtest/gtest.h>

#include "client/device/device_fingerprint.h"
#include "client/device/testing/migration_secrets.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using Action = DeviceIdMigrationAction;
using namespace std::chrono_literals;

// Builds the optional body that deviceIdMigrationOutcome expects. With exceptions switched off,
// parse reports broken text such as "oops" as a discarded value, and an array or a bare number is
// turned into none as well.
std::optional<ordered_json> decode(const std::string& text) {
  auto doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Each row fixes the action together with the code and status kept beside it. The status is
// expected to be empty in the 200 rows and filled in the others, so a change that starts recording
// 200 fails here even when the action stays right.
TEST(DeviceIdMigrationOutcome, StatusAndBodyTable) {
  struct Case {
    int status;
    std::string body;
    DeviceIdMigrationOutcome expected;
  };
  // Several rows share a code and differ only in status, which pins the order of the checks: 4090
  // is a replay under 501 but an operation conflict under 409, and 4007 is a replay under 503 but
  // a rejected credential under 403.
  const std::vector<Case> cases = {
      {501, R"({"code":4061,"message":"MIRD_ONLY_ROUTE_UNAVAILABLE"})", {Action::routeUnavailable, 4061, 501}},
      {501, R"({"code":4090})", {Action::replay, 4090, 501}},
      {501, "oops", {Action::routeUnavailable, std::nullopt, 501}},
      {200, R"({"code":0})", {Action::invalidResponse, 0, std::nullopt}},
      {200, R"({"code":0,"data":[]})", {Action::invalidResponse, 0, std::nullopt}},
      {200, R"({"code":0,"data":{}})", {Action::commit, 0, std::nullopt}},
      {200, R"({"data":{}})", {Action::routeUnavailable, std::nullopt, std::nullopt}},
      {200, R"({"code":"0","data":{}})", {Action::routeUnavailable, std::nullopt, std::nullopt}},
      {200, R"({"code":4092})", {Action::replayNow, 4092, std::nullopt}},
      {200, R"({"code":1003})", {Action::replayNewTimestamp, 1003, std::nullopt}},
      {404, R"({"code":4061})", {Action::unavailable, 4061, 404}},
      {404, "<html>", {Action::routeUnavailable, std::nullopt, 404}},
      {429, "", {Action::rateLimited, std::nullopt, 429}},
      {429, R"({"code":4290})", {Action::rateLimited, 4290, 429}},
      {503, R"({"code":4007})", {Action::replay, 4007, 503}},
      {400, R"({"code":4001})", {Action::invalidRequest, 4001, 400}},
      {403, R"({"code":4007})", {Action::credentialRejected, 4007, 403}},
      {409, R"({"code":4091})", {Action::replay, 4091, 409}},
      {409, R"({"code":4100})", {Action::newOperation, 4100, 409}},
      {409, R"({"code":4101})", {Action::newOperation, 4101, 409}},
      {409, R"({"code":4102})", {Action::superseded, 4102, 409}},
      {409, R"({"code":4060})", {Action::notEligible, 4060, 409}},
      {409, R"({"code":4090})", {Action::operationConflict, 4090, 409}},
      {409, R"({"code":7})", {Action::unknownCode, 7, 409}},
      {400, R"({"code":0})", {Action::routeUnavailable, 0, 400}},
  };
  // The body goes in twice, decoded and raw, because the 501 rule also searches the text as
  // received.
  for (const auto& c : cases) {
    EXPECT_EQ(deviceIdMigrationOutcome(c.status, decode(c.body), c.body), c.expected) << c.status << " " << c.body;
  }
}

// Attempts count from 1, so the first failure takes the first wait of its list. The rows also
// cover both ends: 0 is treated like 1, and a count beyond the list stays at its last wait.
TEST(DeviceIdMigrationOutcome, RetrySchedules) {
  struct Case {
    Action action;
    std::int64_t attempts;
    std::chrono::seconds delay;
  };
  // Rate limiting has six waits: attempt 3 takes the third, 4h, while attempt 7 would be past the
  // end and keeps the sixth, 24h.
  const std::vector<Case> cases = {
      {Action::commit, 1, 0s},
      {Action::rateLimited, 1, 1h},
      {Action::rateLimited, 3, 4h},
      {Action::rateLimited, 7, 24h},
      {Action::replay, 0, 10min},
      {Action::replayNow, 2, 1h},
      {Action::replayNewTimestamp, 9, 24h},
      {Action::credentialRejected, 1, 0s},
      {Action::credentialRejected, 4, 24h},
      {Action::newOperation, 2, 30min},
      {Action::notEligible, 1, 7 * 24h},
      {Action::unavailable, 5, 24h},
      {Action::invalidResponse, 1, 24h},
      {Action::superseded, 1, 24h},
  };
  for (const auto& c : cases)
    EXPECT_EQ(migrationRetrySchedule(c.action, c.attempts), c.delay) << enumName(c.action) << " " << c.attempts;
}

TEST(DeviceIdMigrationOutcome, BearerOnlyForAVisibleAsciiTokenOfAtMost128) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(bearerHeaders(std::string("tok")), (Headers{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(bearerHeaders(std::string(128, 'a')).size(), 1u);
  // Each value breaks one condition: absent, empty, an inner space, one character too long, DEL
  // just above the last visible character 0x7e, and the two UTF-8 bytes of an accented letter.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("a b"),
        std::optional<std::string>(std::string(129, 'a')), std::optional<std::string>("t\x7f"),
        std::optional<std::string>("t\xc3\xa9")})
    EXPECT_TRUE(bearerHeaders(bad).empty()) << bad.value_or("<none>");
}

TEST(DeviceIdMigrationOutcome, NewDeviceIdTable) {
  test::ScriptedMachine machine;
  const std::string collided(32, 'c');
  // The collided id is itself 32 lower-case hex digits and differs from the old id, so only the
  // fingerprint's table can be the reason for its refusal below.
  DeviceFingerprint fingerprint(machine, {{collided, "A"}});
  const std::string old = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(isValidNewDeviceId("fedcba9876543210fedcba9876543210", old, fingerprint));
  EXPECT_FALSE(isValidNewDeviceId("FEDCBA9876543210FEDCBA9876543210", old, fingerprint));
  EXPECT_FALSE(isValidNewDeviceId(old, old, fingerprint));
  EXPECT_FALSE(isValidNewDeviceId(collided, old, fingerprint));
  // One digit short, at 31.
  EXPECT_FALSE(isValidNewDeviceId("fedcba9876543210fedcba987654321", old, fingerprint));
  EXPECT_FALSE(isValidNewDeviceId(42, old, fingerprint));
}

TEST(DeviceIdMigrationOutcome, HttpDateForms) {
  // Only the two-digit-year form depends on this value; the other two carry a full year.
  const std::int64_t now = 1'700'000'000;  // 2023-11-14
  const std::int64_t t1994 = 784111777;     // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", now), t1994);
  // With now in 2023, 94 is first read as 2094, which is beyond 2073, and so becomes 1994.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", now), t1994);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994", now), t1994);
  // The year 23 becomes 2023, inside the window, and no century is taken off.
  EXPECT_EQ(parseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT", now), now);
  // 2000 is a leap year because 400 divides it; 1900 in the list below is not, so its 29 February
  // is refused.
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT", now), 951782400);
  // Apart from the empty text and the bare number, each entry is close to a valid form: a wrong
  // zone, a one-digit day where two are required, a day its month lacks, hour 24, or trailing
  // characters. The asctime entry fails only through its final space, since a two-digit day is
  // accepted there.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 29 Feb 1900 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun Nov 06 08:49:37 1994 ", "1700000000",
                          "Sun, 06 Nov 1994 08:49:37 GMTx"})
    EXPECT_FALSE(parseHttpDate(bad, now)) << bad;
}

TEST(DeviceIdMigrationOutcome, ServerClockOffsetTakesTheLastDateHeader) {
  const std::int64_t now = 784111777;
  // The second header is 60 seconds ahead of now; using the first would give -37. Its lower-case
  // name also shows that the case of header names does not matter.
  EXPECT_EQ(serverClockOffset({{"Date", "Sun, 06 Nov 1994 08:49:00 GMT"}, {"date", "Sun, 06 Nov 1994 08:50:37 GMT"}}, now), 60);
  EXPECT_EQ(serverClockOffset({{"Date", "garbage"}}, now), 0);
  EXPECT_EQ(serverClockOffset({}, now), 0);
}

class MigrationSecretsTest : public testing::Test {
 protected:
  // Encrypts to the public half of the fixture's pair, as the panel would, so that the private
  // half can open the result.
  std::string seal(const Bytes& message) {
    return test::oaepEncryptToSpki(CryptoService::encodePublicKeySpki(pair.publicKey), message);
  }
  // GoogleTest builds a new fixture for each test, so every test works with its own pair.
  RsaKeyPair pair = CryptoService::generateRsaKeyPair();
};

TEST_F(MigrationSecretsTest, OpensAKeyOf32BytesAndAPrefixedCredential) {
  const Bytes key(32, 0x41);
  const auto secrets = decryptMigrationSecrets(pair.privateKey, seal(key), seal(toBytes("rcr_abc")));
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->clientKey, key);
  EXPECT_EQ(secrets->refreshCredential, "rcr_abc");
}

// Each case spoils one of the two values and leaves the other good, so a refusal can be traced to
// the defect it names.
TEST_F(MigrationSecretsTest, RefusesWhatTheAnswerMustNotCarry) {
  const std::string goodKey = seal(Bytes(32, 1));
  const std::string goodCredential = seal(toBytes("rcr_abc"));
  struct Case {
    const char* name;
    std::string key;
    std::string credential;
  };
  // The byte 0xff never occurs in UTF-8, and the long credential is 4 + 125 = 129 characters. The
  // last case is well-formed base64 and fails only when decrypted.
  const std::vector<Case> cases = {
      {"31-byte key", seal(Bytes(31, 1)), goodCredential},
      {"no prefix", goodKey, seal(toBytes("abc_def"))},
      {"upper-case prefix", goodKey, seal(toBytes("RCR_abc"))},
      {"not UTF-8", goodKey, seal(Bytes{'r', 'c', 'r', '_', 0xff})},
      {"129 characters", goodKey, seal(toBytes("rcr_" + std::string(125, 'x')))},
      {"not base64", "!!!", goodCredential},
      {"other key", test::oaepEncryptToSpki(CryptoService::encodePublicKeySpki(CryptoService::generateRsaKeyPair().publicKey),
                                            Bytes(32, 1)),
       goodCredential},
  };
  for (const auto& c : cases) EXPECT_FALSE(decryptMigrationSecrets(pair.privateKey, c.key, c.credential)) << c.name;
  // The counterpart at the limit, 4 + 124 = 128 characters, shows that the good key is accepted
  // and that the length case above fails by a single character.
  EXPECT_TRUE(decryptMigrationSecrets(pair.privateKey, goodKey, seal(toBytes("rcr_" + std::string(124, 'x')))));
}

}  // namespace
}  // namespace kq
