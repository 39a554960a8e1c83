// The identity actions against the local test panel, with the real key cycle behind them: the
// session committed into the key bundle, lost answers and crashes repaired by the same operation,
// a sign-out that has not reached the panel sent before the next sign-in, a refused key, answers
// without usable credentials, the key rotation guard, a damaged journal and the one-at-a-time
// queue. Assertions read the panel's request log and the store's slots.
#include "client/account/session/client_auth_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "client/account/session/session_credentials.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/query_route.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/storage_keys.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/test_panel.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kLogin = "auth.login";
constexpr const char* kLogout = "auth.logout";
constexpr const char* kRefresh = "/api/v3/client/key/refresh";
constexpr const char* kMarker = "storage_meta_v1_logout_revocation_pending";

template <typename E>
E failureOf(const std::function<void()>& run) {
  // An exception of another type passes through, and a run without a failure throws as well, so
  // both fail the test. The exception is returned by value, which cuts a derived type down to E.
  try {
    run();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected the action to fail");
}

// Gives each test one panel, one directory and one clock, with as many clients as it makes. Its
// name equals that of the class under test, but it lives in the unnamed namespace, so the real one
// is reached through a client's `lifecycle`.
class ClientAuthLifecycle : public testing::Test {
 protected:
  // The panel checks request times against its own clock.
  ClientAuthLifecycle() { clock.setNow(std::chrono::system_clock::now()); }

  // The file name selects the client's store. Tests that run several cases pass a new name for
  // each, so no case inherits the journal, key or session of the one before, although they share
  // the panel.
  std::unique_ptr<kq::test::AuthClient> client(const std::string& file = "shared_preferences.json") {
    return std::make_unique<kq::test::AuthClient>(
        kq::test::PanelEndpoint{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file(file), clock);
  }
  json user(const std::string& email, const std::string& password = "secret-1") const {
    return panel.control("/users", {{"email", email}, {"password", password}});
  }
  void fault(json body) const { panel.control("/faults", body); }
  // The panel's log entries of one action from the client's device.
  std::vector<json> sent(kq::test::AuthClient& c, const std::string& action) const {
    // The panel's log covers the whole test, so entries are narrowed to this client's device.
    // Without that, a count of requests would include those of earlier cases.
    std::vector<json> out;
    for (json& entry : kq::test::entriesOfAction(panel, action))
      if (kq::test::headerOf(entry, "X-Device-ID") == c.identity.deviceId()) out.push_back(std::move(entry));
    return out;
  }
  static std::string operationOf(const json& entry) {
    // A request without the header gives an empty string, which the canonical UUID check then
    // refuses.
    return kq::test::headerOf(entry, "idempotency-key").value_or("");
  }
  static bool markerSet(kq::test::AuthClient& c) { return c.identity.store.prefs.contains(kMarker); }

  kq::test::TestPanel panel;
  kq::test::TempDir dir;
  kq::test::FakeClock clock;
};

// Follows one session from sign-in to sign-out and compares what the panel received with what the
// bundle holds, then covers the two refusals that come before any request.
TEST_F(ClientAuthLifecycle, SignInCommitsTheSessionIntoTheKeyBundleAndSignOutClearsIt) {
  const json account = user("ada@example.test");
  auto c = client();
  kq::test::LogCapture log;
  const json data = c->signIn("ada@example.test", "secret-1");

  const auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 1u);
  const json& request = logins[0]["request"];
  EXPECT_EQ(logins[0]["path"], kq::kPreAuthQueryPath);
  EXPECT_EQ(request["v"], 2);
  EXPECT_EQ(request["p"], (json{{"e", "ada@example.test"}, {"k", "secret-1"}}));
  // A sign-in has no session to name yet, so "s" is null; the sign-out further down carries the
  // token there.
  EXPECT_TRUE(request["s"].is_null());
  EXPECT_TRUE(kq::isCanonicalUuid(operationOf(logins[0])));
  // The id and creation time travel both in headers and in "o". Both come from the one journal
  // record, so the two places have to agree.
  EXPECT_EQ(request["o"]["id"], operationOf(logins[0]));
  EXPECT_EQ(std::to_string(request["o"]["created_at"].get<std::int64_t>()),
            kq::test::headerOf(logins[0], "x-client-operation-created-at"));

  const json bundle = *c->bundle();
  // The panel's numeric id is kept as decimal text: an account with id 5 has the owner "5".
  EXPECT_EQ(bundle["account_owner"], std::to_string(account["id"].get<int>()));
  EXPECT_EQ(bundle["session_token"], data["s"]);
  EXPECT_EQ(bundle["completed_auth_operation"], operationOf(logins[0]));
  EXPECT_EQ(bundle["completed_auth_data"], data);
  EXPECT_EQ(bundle["refresh_credential"], data["refresh_credential"]);
  EXPECT_TRUE(bundle["refresh_credential"].get<std::string>().starts_with("rcr_"));
  EXPECT_EQ(kq::test::headerOf(logins[0], "X-Key-ID"), bundle["key_info"]["key_id"]);
  EXPECT_FALSE(c->journal());
  EXPECT_EQ(kq::test::waitFor(c->identity.keys.sessionToken()), data["s"]);

  EXPECT_EQ(c->run(kLogout), json::object());
  const auto logouts = sent(*c, kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["path"], kq::kV3QueryPath);
  EXPECT_EQ(logouts[0]["request"]["s"], data["s"]);
  EXPECT_EQ(logouts[0]["answer"]["c"], 0);
  const json after = *c->bundle();
  // Signing out empties the session and the refresh credential, but the bundle still names the
  // finished operation, now the sign-out's.
  EXPECT_TRUE(after["session_token"].is_null());
  EXPECT_TRUE(after["refresh_credential"].is_null());
  EXPECT_EQ(after["completed_auth_operation"], operationOf(logouts[0]));
  EXPECT_FALSE(c->journal());
  EXPECT_FALSE(markerSet(*c));

  // Nothing left to revoke: no request.
  EXPECT_EQ(c->run(kLogout), json::object());
  EXPECT_EQ(sent(*c, kLogout).size(), 1u);
  // The capture began before the sign-in, so these lines cover both actions. None may contain the
  // password, the session token or the refresh credential.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(data["s"].get<std::string>()), std::string::npos) << line;
    EXPECT_EQ(line.find(data["refresh_credential"].get<std::string>()), std::string::npos) << line;
  }

  EXPECT_EQ(failureOf<kq::ArgumentError>([&] { c->run("auth.forget"); }).message(), "unsupported identity action");
  // Without a trusted origin the action stops before the key or the journal is used.
  c->identity.scope.origin.reset();
  EXPECT_EQ(failureOf<kq::StateError>([&] { c->signIn("ada@example.test", "secret-1"); }).message(),
            "V3 identity scope unavailable");
}

// The panel completes the sign-in but its answer does not arrive, so the client cannot tell
// whether a session exists.
TEST_F(ClientAuthLifecycle, ASignInWhoseAnswerIsLostIsResentAsTheSameOperation) {
  user("ada@example.test");
  auto c = client();
  // The panel handles the request first and then drops the connection. The client sees a network
  // failure, which is not among the answers that end an operation, so the record survives.
  fault({{"kind", "reset_after"}, {"handled", true}, {"action", kLogin}});
  EXPECT_ANY_THROW(c->signIn("ada@example.test", "secret-1"));
  const std::optional<json> journal = c->journal();
  ASSERT_TRUE(journal);
  // The record binds the request by its fingerprint; the parameters themselves are not kept.
  EXPECT_EQ(journal->dump().find("secret-1"), std::string::npos);
  EXPECT_EQ(journal->dump().find("ada@example.test"), std::string::npos);

  // The same address and password give the same fingerprint under the same key, so
  // prepareOperation takes the journaled record instead of creating one.
  const json data = c->signIn("ada@example.test", "secret-1");
  const auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[0]["status"].is_null());
  EXPECT_EQ(operationOf(logins[0]), operationOf(logins[1]));
  // The whole "o" must repeat, creation time included; a new time would mean a new record had been
  // made.
  EXPECT_EQ(logins[0]["request"]["o"], logins[1]["request"]["o"]);
  // The panel answered the resend from the operation it had finished: one session.
  EXPECT_EQ(logins[0]["answer"]["d"]["s"], data["s"]);
  EXPECT_EQ((*c->bundle())["session_token"], data["s"]);
  EXPECT_FALSE(c->journal());
}

// Rebuilds by hand the state between the commit and the record's removal, then signs in once with
// the matching request and once with another.
TEST_F(ClientAuthLifecycle, ARecordThatSurvivedItsCommitIsAnsweredFromTheBundle) {
  user("ada@example.test");
  auto c = client();
  const json data = c->signIn("ada@example.test", "secret-1");
  const json login = sent(*c, kLogin)[0];
  const std::string airport = c->identity.scope.airportId;
  const std::string device = c->identity.deviceId();
  const kq::Bytes key = kq::test::waitFor(c->identity.keys.currentKey());
  // authOperationFingerprint does not sort, so the members are written here in ascending order, e
  // before k, as the lifecycle would pass them.
  const json parameters{{"e", "ada@example.test"}, {"k", "secret-1"}};
  // As a crash between the commit and the record's removal leaves it.
  const json record{{"id", operationOf(login)},
                    {"created_at", login["request"]["o"]["created_at"]},
                    {"airport", airport},
                    {"device", device},
                    {"owner", ""},
                    {"action", kLogin},
                    {"key_id", *kq::test::headerOf(login, "X-Key-ID")},
                    {"session", nullptr},
                    {"fingerprint", kq::authOperationFingerprint(key, kLogin, parameters, nullptr)}};
  // The record's owner is empty, as it was before the sign-in, while the bundle already names the
  // account. It still counts as completed, because that branch compares the operation id and the
  // request but not the owner.
  kq::test::waitFor(kq::AuthJournal::putRecord(c->store(), airport, device, record));

  // The stored answer comes back because its token is still the bundle's session token; the
  // unchanged request count shows that nothing was sent.
  EXPECT_EQ(c->signIn("ada@example.test", "secret-1"), data);
  EXPECT_EQ(sent(*c, kLogin).size(), 1u);
  EXPECT_FALSE(c->journal());

  // Another password is another request: a new operation, which the panel refuses.
  kq::test::waitFor(kq::AuthJournal::putRecord(c->store(), airport, device, record));
  // The record's id is the completed one, but "other" changes the fingerprint. The record is
  // removed, a new operation is sent, and its 2001 answer ends that one too, which leaves the
  // journal empty.
  const auto refused = failureOf<kq::EncryptedHttpException>([&] { c->signIn("ada@example.test", "other"); });
  EXPECT_EQ(refused.code(), 2001);
  const auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(operationOf(logins[1]), operationOf(logins[0]));
  EXPECT_FALSE(c->journal());
  // A refused sign-in does not reach the commit, so the earlier session stays in the bundle.
  EXPECT_EQ((*c->bundle())["session_token"], data["s"]);
}

// Loses a sign-out before it reaches the panel, then signs in again while the resent sign-out gets
// one of four answers.
TEST_F(ClientAuthLifecycle, ASignOutThatDidNotReachThePanelIsSentBeforeTheNextSignIn) {
  struct Case {
    const char* name;
    std::optional<int> answer;  // the resent sign-out's business code; none: accepted
    bool signsIn;
  };
  // Acceptance, 2001 and 4100 settle the old sign-out and let the sign-in proceed. 5000 settles
  // nothing, so the sign-in has to fail and the record has to remain.
  const Case cases[] = {{"accepted", std::nullopt, true},
                        {"session already gone (2001)", 2001, true},
                        {"operation gone (4100)", 4100, true},
                        {"another panel error (5000)", 5000, false}};
  int run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string email = "user" + std::to_string(++run) + "@example.test";
    user(email);
    auto c = client("client" + std::to_string(run) + ".json");
    const json first = c->signIn(email, "secret-1");
    // The fault is tied to the path of signed-in requests. The sign-in uses the pre-auth path and
    // is not affected by it.
    fault({{"kind", "reset_before"}, {"path", kq::kV3QueryPath}});
    EXPECT_ANY_THROW(c->run(kLogout));
    const std::optional<json> record =
        kq::authJournalRecord(c->journal(), c->identity.scope.airportId, c->identity.deviceId());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["action"], kLogout);
    // The journal keeps the session token itself, since the local one is cleared next and the
    // resend would have nothing to name.
    EXPECT_EQ((*record)["session"], first["s"]);
    EXPECT_TRUE(markerSet(*c));
    // The sign-out ends the local session whether or not the panel heard of it.
    kq::test::waitFor(kq::applySessionCredentials(c->config, c->identity.scope.loginGeneration(), std::nullopt,
                                                  std::nullopt, true, std::nullopt));
    // This state is required for the resend: finishPendingSignOut returns at once while a token is
    // still there.
    EXPECT_FALSE(kq::test::waitFor(c->identity.keys.sessionToken()));

    if (k.answer) fault({{"kind", "inner"}, {"action", kLogout}, {"code", *k.answer}, {"message", "fault"}});
    if (k.signsIn) {
      const json second = c->signIn(email, "secret-1");
      EXPECT_NE(second["s"], first["s"]);
      EXPECT_FALSE(c->journal());
      EXPECT_FALSE(markerSet(*c));
    } else {
      // The sign-in reports the sign-out's code, because the failure came up before its own
      // request was made.
      EXPECT_EQ(failureOf<kq::EncryptedHttpException>([&] { c->signIn(email, "secret-1"); }).code(), *k.answer);
      EXPECT_TRUE(c->journal());
      EXPECT_TRUE(markerSet(*c));
    }
    const auto logouts = sent(*c, kLogout);
    ASSERT_EQ(logouts.size(), 1u);  // the reset one never reached the log
    // The resend carries the id from the journal, so it is the original sign-out and not a second
    // one.
    EXPECT_EQ(operationOf(logouts[0]), (*record)["id"]);
    EXPECT_EQ(logouts[0]["request"]["s"], first["s"]);
    const auto logins = sent(*c, kLogin);
    // The first sign-in counts in both cases. One entry therefore means that the blocked sign-in
    // never sent its request.
    ASSERT_EQ(logins.size(), k.signsIn ? 2u : 1u);
    if (k.signsIn) {
      // The panel's sequence numbers show the order of arrival: the old session is revoked before
      // the new one is made.
      EXPECT_LT(logouts[0]["seq"], logins[1]["seq"]);
    }
  }
}

// The program ended between the journal's last write and the marker's removal: the marker says a
// sign-out has not reached the panel when none is left. The next sign-out, finding nothing to
// revoke, sends nothing and takes the marker away.
TEST_F(ClientAuthLifecycle, AMarkerLeftBehindItsJournalGoesWithTheNextSignOutThatFindsNothingToRevoke) {
  user("ada@example.test");
  auto c = client();
  c->signIn("ada@example.test", "secret-1");
  EXPECT_EQ(c->run(kLogout), json::object());
  ASSERT_FALSE(c->journal());
  ASSERT_TRUE(c->identity.store.prefs.setString(kMarker, R"({"since":1})"));

  EXPECT_EQ(c->run(kLogout), json::object());
  // The one entry is the sign-out made before the marker was planted; the second call added none.
  EXPECT_EQ(sent(*c, kLogout).size(), 1u);
  EXPECT_FALSE(markerSet(*c));
}

// With the file unable to grow, memory is the one place left for the sign-out. It has to survive
// there until the next sign-in can journal and send it.
TEST_F(ClientAuthLifecycle, ASignOutThatCouldNotBeJournaledIsKeptInMemoryAndSentBeforeTheNextSignIn) {
  user("ada@example.test");
  auto c = client();
  const json first = c->signIn("ada@example.test", "secret-1");
  {
    // The preferences file cannot grow: neither the revocation marker nor the record is written.
    kq::test::FileSizeCap full(std::filesystem::file_size(dir.file("shared_preferences.json")));
    // The marker is what fails to be written, and the lifecycle passes that error on after keeping
    // the record in memory. The cap ends with this block, so the later sign-in can write again.
    EXPECT_EQ(failureOf<kq::StateError>([&] { c->run(kLogout); }).message(), "logout pending marker commit failed");
  }
  EXPECT_TRUE(sent(*c, kLogout).empty());
  EXPECT_FALSE(c->journal());
  ASSERT_TRUE(c->lifecycle.pendingSignOut());
  EXPECT_EQ((*c->lifecycle.pendingSignOut())["session"], first["s"]);
  kq::test::waitFor(kq::applySessionCredentials(c->config, c->identity.scope.loginGeneration(), std::nullopt,
                                                std::nullopt, true, std::nullopt));

  // finishPendingSignOut finds no journal record and falls back on the copy in memory.
  // prepareOperation then journals a new sign-out with the remembered token, and that is what gets
  // sent.
  const json second = c->signIn("ada@example.test", "secret-1");
  const auto logouts = sent(*c, kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["request"]["s"], first["s"]);
  EXPECT_EQ(logouts[0]["answer"]["c"], 0);
  EXPECT_LT(logouts[0]["seq"], sent(*c, kLogin).back()["seq"]);
  // Memory was emptied once the record was journaled, and the journal once the sign-out was
  // committed, so nothing is left to resend.
  EXPECT_FALSE(c->lifecycle.pendingSignOut());
  EXPECT_EQ((*c->bundle())["session_token"], second["s"]);
  EXPECT_FALSE(c->journal());
  EXPECT_FALSE(markerSet(*c));
}

// Covers both ends of the single retry: a new key that is accepted, then one that is refused as
// well.
TEST_F(ClientAuthLifecycle, ARefusedKeyIsRefreshedOnceAndTheSignInResentUnderANewOperation) {
  user("ada@example.test");
  auto c = client();
  (void)kq::test::waitFor(c->identity.keys.currentKey());
  fault({{"kind", "code"}, {"action", kLogin}, {"code", 1001}, {"reason", "key_unknown"}});
  const json data = c->signIn("ada@example.test", "secret-1");
  auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 2u);
  // The first record was bound to the refused key and was removed before the refresh, so the
  // second request has a new id as well as a new key.
  EXPECT_NE(operationOf(logins[0]), operationOf(logins[1]));
  EXPECT_NE(kq::test::headerOf(logins[0], "X-Key-ID"), kq::test::headerOf(logins[1], "X-Key-ID"));
  EXPECT_EQ(kq::test::entriesOnPath(panel, kRefresh).size(), 1u);
  const json bundle = *c->bundle();
  EXPECT_EQ(bundle["key_info"]["key_id"], kq::test::headerOf(logins[1], "X-Key-ID"));
  EXPECT_EQ(bundle["session_token"], data["s"]);
  EXPECT_FALSE(c->journal());

  // A second refusal after the refresh ends the sign-in; its operation stays for the next run.
  fault({{"kind", "code"}, {"action", kLogin}, {"code", 1001}, {"reason", "key_unknown"}, {"times", 2}});
  // Both requests are refused this time. The first refusal brings a refresh; the second arrives
  // with `retry` set and goes to the caller.
  EXPECT_EQ(failureOf<kq::EncryptedHttpException>([&] { c->signIn("ada@example.test", "secret-1"); }).code(), 1001);
  logins = sent(*c, kLogin);
  // Two requests from the first sign-in and two from this one. The refresh count of 2 likewise
  // means one for each sign-in, not one for each refusal.
  ASSERT_EQ(logins.size(), 4u);
  EXPECT_EQ(kq::test::entriesOnPath(panel, kRefresh).size(), 2u);
  const std::optional<json> record =
      kq::authJournalRecord(c->journal(), c->identity.scope.airportId, c->identity.deviceId());
  ASSERT_TRUE(record);
  // logins[3] is the resend. The record of logins[2] was removed ahead of the refresh, so this is
  // the one that stays.
  EXPECT_EQ((*record)["id"], operationOf(logins[3]));
}

TEST_F(ClientAuthLifecycle, AnAnswerWithoutUsableCredentialsCommitsNothing) {
  struct Case {
    const char* name;
    json data;
  };
  const json account{{"id", 5}, {"email", "ada@example.test"}};
  // Each row spoils one credential and leaves the rest usable: a token of 4097 characters with a
  // good refresh credential, then a good token with a credential that does not begin with "rcr_".
  const Case cases[] = {
      {"a token of 4097 characters",
       {{"s", std::string(4097, 's')}, {"refresh_credential", "rcr_abc"}, {"u", account}}},
      {"a credential without the prefix", {{"s", "token"}, {"refresh_credential", "abc_def"}, {"u", account}}},
  };
  int run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client("client" + std::to_string(++run) + ".json");
    (void)kq::test::waitFor(c->identity.keys.currentKey());
    // Taken after the key was obtained, because fetching the key writes the bundle too and would
    // show up as a difference.
    const json before = *c->bundle();
    // Code 0 makes the answer a success for the HTTP layer, so the refusal has to come from
    // reading the credentials.
    fault({{"kind", "inner"}, {"action", kLogin}, {"code", 0}, {"data", k.data}});
    EXPECT_EQ(failureOf<kq::FormatException>([&] { c->signIn("ada@example.test", "secret-1"); }).message(),
              "incomplete V3 authentication credentials");
    EXPECT_EQ(*c->bundle(), before);
    const std::optional<json> record =
        kq::authJournalRecord(c->journal(), c->identity.scope.airportId, c->identity.deviceId());
    ASSERT_TRUE(record);
    // The format error is raised after the send and before the commit. It does not end the
    // operation, so its record is still journaled.
    EXPECT_EQ((*record)["id"], operationOf(sent(*c, kLogin).back()));
  }
}

TEST_F(ClientAuthLifecycle, KeyRotationWaitsForASignInBegunWithTheCurrentKeyUntilThatKeyExpires) {
  // The lifetime is set before the client asks for its first key, so that key gets the 120
  // seconds.
  panel.control("/keys/lifetime", {{"seconds", 120}});
  user("ada@example.test");
  auto c = client();
  // The request is dropped before the panel handles it, which leaves a record bound to the key in
  // use.
  fault({{"kind", "reset_before"}, {"path", kq::kPreAuthQueryPath}});
  EXPECT_ANY_THROW(c->signIn("ada@example.test", "secret-1"));
  ASSERT_TRUE(c->journal());

  std::function<QCoro::Task<kq::Bytes>()> rotate = [&c] { return c->identity.keys.ensureIdentityKey(true); };
  const auto refused = failureOf<kq::StateError>([&] { kq::test::waitFor(c->identity.keys.runExclusive(rotate)); });
  EXPECT_EQ(refused.message(), "authentication operation must settle before key rotation");
  // The rotation is refused locally, before a refresh request is made, and the record is
  // untouched.
  EXPECT_TRUE(kq::test::entriesOnPath(panel, kRefresh).empty());
  EXPECT_TRUE(c->journal());

  // Once the key it was begun with has expired, the operation could never be resent: it goes.
  panel.control("/keys/lifetime", {{"seconds", 86400}});
  // 150 seconds is past the 120 of the first key. The lifetime was raised beforehand because the
  // clock is now ahead of the panel: another 120-second key would count as expired on arrival.
  clock.advance(150s);
  ASSERT_EQ(kq::test::waitFor(c->identity.keys.currentKey()).size(), 32u);
  EXPECT_EQ(kq::test::entriesOnPath(panel, kRefresh).size(), 1u);
  EXPECT_FALSE(c->journal());
}

// First lets a key refresh meet a journal it cannot accept, then calls the quarantine directly
// with a changed and an unchanged copy.
TEST_F(ClientAuthLifecycle, AMalformedJournalIsQuarantinedBeforeTheNextKeyOperation) {
  auto c = client();
  (void)kq::test::waitFor(c->identity.keys.currentKey());
  const std::string airport = c->identity.scope.airportId;
  const std::string device = c->identity.deviceId();
  const json record{{"id", kq::newUuidV4()}, {"created_at", 1}, {"airport", airport}, {"device", device},
                    {"owner", ""}, {"action", kLogin}, {"key_id", "kid_other"}, {"session", nullptr},
                    {"fingerprint", "00"}};
  // Under a key that is not the SHA-256 key of its own scope.
  const json misplaced{{std::string(64, '0'), record}};
  ASSERT_TRUE(kq::test::waitFor(
      c->store().writeIdentitySlot(kq::kAuthOperationsSlot, misplaced, false, std::nullopt)));

  // The refresh goes through: the damaged journal is moved aside and does not block the key as an
  // unresolved operation would.
  ASSERT_TRUE(kq::test::waitFor(c->identity.keys.tryRefreshKey()));
  EXPECT_EQ(kq::test::entriesOnPath(panel, kRefresh).size(), 1u);
  EXPECT_FALSE(c->identity.store.prefs.contains(kq::storage_keys::valueKey(kq::kAuthOperationsSlot)));
  // The slot is gone but a backup exists, so the damaged content is set aside and not lost.
  EXPECT_TRUE(c->identity.store.prefs.contains(kq::backupKeyFor(kq::kAuthOperationsSlot)));

  // The quarantine of a journal read as records: only while the stored one is still the same.
  const json journal{{kq::authOperationScopeKey(airport, device), record}};
  ASSERT_TRUE(kq::test::waitFor(c->store().writeIdentitySlot(kq::kAuthOperationsSlot, journal, false, std::nullopt)));
  json changed = journal;
  // One changed owner makes the copy differ from the stored journal. The call returns false and
  // the journal stays, which protects a record written after the caller read it.
  changed.begin().value()["owner"] = "someone";
  EXPECT_FALSE(kq::test::waitFor(c->identity.keys.quarantineAuthJournal(changed)));
  EXPECT_TRUE(c->journal());
  const std::string slotKey = kq::storage_keys::valueKey(kq::kAuthOperationsSlot);
  // The stored text is read before the quarantine, so the backup can be compared with exactly what
  // was in the slot.
  const std::optional<std::string> sealed = c->store().preferenceText(slotKey);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(kq::test::waitFor(c->identity.keys.quarantineAuthJournal(journal)));
  EXPECT_FALSE(c->identity.store.prefs.contains(slotKey));
  const auto quarantined = kq::decodeBackupRecord(c->store().preferenceText(kq::backupKeyFor(kq::kAuthOperationsSlot)));
  ASSERT_TRUE(quarantined);
  const auto copies = kq::parseBackupRecord(*quarantined);
  // The backup may also hold the copy from the first quarantine, so the text is looked for among
  // all entries and not at a fixed place.
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [&](const kq::BackupEntry& e) { return e.raw == *sealed; }));
}

TEST_F(ClientAuthLifecycle, TwoActionsRunOneAtATime) {
  user("ada@example.test");
  user("bob@example.test");
  auto c = client();
  (void)kq::test::waitFor(c->identity.keys.currentKey());
  // The panel holds the request until it is released by id, which keeps the first action running
  // for as long as the test needs.
  const json held = panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", kLogin}});
  auto first = c->lifecycle.run(kLogin, {{"e", "ada@example.test"}, {"k", "secret-1"}}, 1);
  auto second = c->lifecycle.run(kLogin, {{"e", "bob@example.test"}, {"k", "secret-1"}}, 1);
  // A QCoro task starts when it is called, and run() counts before it queues, so the running and
  // the waiting action are both included here.
  EXPECT_EQ(c->lifecycle.inFlight(), 2);
  ASSERT_TRUE(kq::test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; }));
  // The second waits for the first: nothing else reaches the panel meanwhile.
  EXPECT_FALSE(kq::test::waitUntil([&] { return !sent(*c, kLogin).empty(); }, 300ms));
  panel.control("/faults/release", {{"id", held["id"]}});
  (void)kq::test::waitFor(std::move(first));
  const json bob = kq::test::waitFor(std::move(second));
  EXPECT_EQ(c->lifecycle.inFlight(), 0);
  const auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 2u);
  // The panel saw the sign-ins in the order of the calls, although the second was ready while the
  // first was held.
  EXPECT_EQ(logins[0]["request"]["p"]["e"], "ada@example.test");
  EXPECT_EQ(logins[1]["request"]["p"]["e"], "bob@example.test");
  // The later sign-in committed last, so the bundle holds its session.
  EXPECT_EQ((*c->bundle())["session_token"], bob["s"]);
}

// Moves the login generation while the panel holds the answer, the point at which a session could
// be committed for a login that is already over.
TEST_F(ClientAuthLifecycle, AMovedLoginGenerationEndsTheActionAndKeepsItsRecord) {
  user("ada@example.test");
  auto c = client();
  (void)kq::test::waitFor(c->identity.keys.currentKey());
  const json held = panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", kLogin}});
  auto signIn = c->lifecycle.run(kLogin, {{"e", "ada@example.test"}, {"k", "secret-1"}}, 1);
  ASSERT_TRUE(kq::test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; }));
  // The action was started under generation 1. With 2 in the scope, the guard after the request no
  // longer matches and the action ends ahead of the commit.
  c->identity.scope.loginGeneration_ = 2;
  panel.control("/faults/release", {{"id", held["id"]}});
  EXPECT_ANY_THROW((void)kq::test::waitFor(std::move(signIn)));
  // The panel had signed the account in, yet its token did not reach the bundle.
  EXPECT_FALSE((*c->bundle())["session_token"].is_string());
  ASSERT_TRUE(c->journal());

  // The next run, under the new generation, finishes the same operation.
  const json data = c->signIn("ada@example.test", "secret-1");
  const auto logins = sent(*c, kLogin);
  ASSERT_EQ(logins.size(), 2u);
  // The fingerprint covers the action, parameters and session but not the login generation, so the
  // record still matches under generation 2 and the same operation is sent again.
  EXPECT_EQ(operationOf(logins[0]), operationOf(logins[1]));
  EXPECT_EQ((*c->bundle())["session_token"], data["s"]);
  EXPECT_FALSE(c->journal());
}

}  // namespace
