// Sign-out against the local test panel, with a real installation behind it (the key bundle, the
// identity journal, automatic re-login, the chat's data and the relay manager): online, with a
// revocation that does not reach the panel and is sent before the next sign-in, overtaken by a
// sign-in while the revocation is on its way, and the legacy transport's one-by-one clear.
#include "client/account/auth_logout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/account/session/api_config.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/lanes/entry_pool.h"
#include "client/panel/query_route.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/support/cs_chat_service.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kLogin = "auth.login";
constexpr const char* kLogout = "auth.logout";
// Preference key behind markerSet(): expected after a sign-out whose revocation missed the panel,
// and gone once the next sign-in has sent that revocation.
constexpr const char* kMarker = "storage_meta_v1_logout_revocation_pending";
constexpr const char* kPassword = "secret-1";

// Runs the task to its end and hands its exception back as a value, so that a test can go on
// checking local state after a failed sign-out. Success gives a null pointer.
std::exception_ptr failureOf(QCoro::Task<void> task) {
  try {
    test::waitFor(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Takes the shared task by value, so the coroutine frame keeps its own copy while it is suspended
// and does not depend on the lambda that started it.
QCoro::Task<void> awaitRevocation(SharedTask<void> revocation) { co_await revocation; }

// One signed-in client installation against the panel, with the parts a sign-out ends. Its identity
// scope follows the session data cache's login generation, as the production scope does.
class Installation {
 public:
  Installation(test::TestPanel& panel, test::FakeClock& clock)
      : panel_(panel), client({panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("shared_preferences.json"),
                              clock),
        reloginStore(client.store(), clock),
        relogin({reloginStore, cache, [this] { return panel_.airportId(); },
                 [this] { return client.config.getSessionToken(); },
                 [this](json parameters, std::int64_t generation) {
                   return client.lifecycle.run(kLogin, std::move(parameters), follow(generation));
                 },
                 [this](std::int64_t generation, std::optional<std::string> refresh, std::string token, std::string owner) {
                   return applySessionCredentials(client.config, generation, std::move(refresh), std::move(token), false,
                                                  std::move(owner));
                 },
                 clock, makeRandomSource(7)}) {}

  // As the sign-in form does it: a new login generation first.
  json signIn(const std::string& email) {
    const std::int64_t generation = follow(cache.nextGeneration());
    return test::waitFor(client.lifecycle.run(kLogin, {{"e", email}, {"k", kPassword}}, generation));
  }
  // Moves the identity scope to the given generation and returns that number, so the call can
  // stand inside an argument list. Arguments are evaluated before the call, so the scope already
  // agrees with the generation when run() begins.
  std::int64_t follow(std::int64_t generation) {
    client.identity.scope.loginGeneration_ = generation;
    return generation;
  }
  QCoro::Task<void> revoke(std::int64_t generation) {
    // Noted before the request is made, so the step is listed even when the request fails or turns
    // out to be unnecessary.
    steps.push_back("revoke");
    QCoro::Task<json> sending = client.lifecycle.run(kLogout, json::object(), follow(generation));
    co_await std::move(sending);
  }

  // The production order's parts; `send` replaces the real revocation.
  AuthApi::LogoutParts parts(std::function<QCoro::Task<void>(std::int64_t)> send = {}) {
    // An empty function selects the real revocation. A replacement neither records "revoke" nor
    // moves the identity scope unless it does so itself.
    if (!send) send = [this](std::int64_t generation) { return revoke(generation); };
    return {cache,
            [this] {
              steps.push_back("forget");
              return relogin.forget();
            },
            std::move(send),
            chat,
            [this] {
              steps.push_back("relay");
              // The chat is handed over as a plain reference and leaves no entry in `steps`. Its
              // place in the order is seen from here instead: the owner key must already be gone
              // when the relay session is reset.
              chatWipedBeforeRelay = !prefs().contains(CsChatService::kCacheOwnerKey);
              client.middleware.resetSession();
            },
            [this] {
              steps.push_back("pool");
              return pool.clearOnLogout();
            },
            client.config};
  }

  // The chat data of the signed-in account, and a relay session pinned to the panel.
  void useAccount() {
    // Leaves two preferences and one cached file, the three traces chatDataGone() looks for. Call
    // it after the sign-in, because the relay success below is recorded under the cache's current
    // generation.
    prefs().setString(CsChatService::kCacheOwnerKey, "owner-digest");
    prefs().setString("cs_last_session_uuid_owner-digest", "s-1");
    std::filesystem::create_directories(dir.path() / "cs_cache" / "owner-digest");
    std::ofstream(dir.path() / "cs_cache" / "owner-digest" / "msgs_s-1.json") << "[]";
    const std::int64_t epoch = client.middleware.bindRequestAirport(panel_.airportId());
    client.middleware.recordValidatedSuccess(panel_.origins()[0], cache.generation(), panel_.airportId(), true, true,
                                             epoch);
  }
  bool chatDataGone() {
    // True once both preferences and the whole cache directory are gone; a single one left over
    // makes it false.
    return !prefs().contains(CsChatService::kCacheOwnerKey) && !prefs().contains("cs_last_session_uuid_owner-digest") &&
           !std::filesystem::exists(dir.path() / "cs_cache");
  }
  std::optional<std::string> sessionToken() { return test::waitFor(client.identity.keys.sessionToken()); }
  std::optional<json> revocationRecord() {
    return authJournalRecord(client.journal(), client.identity.scope.airportId, client.identity.deviceId());
  }
  bool markerSet() { return prefs().contains(kMarker); }
  PreferencesStore& prefs() { return client.identity.store.prefs; }

 private:
  test::TestPanel& panel_;

 public:
  // Declaration order is construction order and matters here: the client takes its preferences
  // path from `dir`, the cache and the chat take parts of the client, and `relogin` is given the
  // store and the cache. Destruction runs in reverse, so users go before what they use.
  test::TempDir dir;
  test::AuthClient client;
  SessionDataCache cache{client.identity.clock};
  CsChatService chat{client.identity.store.prefs, dir.path()};
  ReloginCredentialStore reloginStore;
  SessionAutoRelogin relogin;
  EntryPool pool;
  std::vector<std::string> steps;
  bool chatWipedBeforeRelay = false;
};

class AuthLogout : public testing::Test {
 protected:
  AuthLogout() { clock.setNow(std::chrono::system_clock::now()); }

  // Registers the user at the panel first, since the sign-in needs the account. The installation
  // lives on the heap and keeps one address, which its callbacks rely on because they capture
  // `this`.
  std::unique_ptr<Installation> install(const std::string& email) {
    panel.control("/users", {{"email", email}, {"password", kPassword}});
    return std::make_unique<Installation>(panel, clock);
  }
  std::vector<json> sent(Installation& at, const std::string& action) const {
    std::vector<json> out;
    // One panel serves all installations of a test, so entries are filtered by device id;
    // otherwise a loop over several cases would count the requests of earlier ones.
    for (json& entry : test::entriesOfAction(panel, action))
      if (test::headerOf(entry, "X-Device-ID") == at.client.identity.deviceId()) out.push_back(std::move(entry));
    return out;
  }

  // Members of the fixture, so both outlive the installations, which are locals of the test bodies
  // and keep references to them.
  test::TestPanel panel;
  test::FakeClock clock;
};

TEST_F(AuthLogout, ASignOutRevokesTheSessionAndEndsEverythingOfItLocally) {
  auto at = install("ada@example.test");
  const json first = at->signIn("ada@example.test");
  const json signedIn = *at->client.bundle();
  // Gives the sign-out saved credentials to forget; without them the empty load() further down
  // would prove nothing. The affinity check below serves the relay reset in the same way.
  ASSERT_TRUE(test::waitFor(at->relogin.rememberCredentials(panel.airportId(), "ada@example.test", {},
                                                            signedIn["account_owner"].get<std::string>(), kPassword,
                                                            first["s"].get<std::string>())));
  at->useAccount();
  ASSERT_TRUE(at->client.middleware.affinityUrl());
  const std::int64_t generation = at->cache.generation();
  const std::int64_t reloginEpoch = at->relogin.epoch();
  // Capturing starts after the sign-in, so the search for secrets at the end of the checks covers
  // the lines of the sign-out alone.
  test::LogCapture log;

  test::waitFor(AuthApi::logout(at->parts()));
  EXPECT_EQ(at->steps, (std::vector<std::string>{"forget", "revoke", "relay", "pool"}));
  EXPECT_TRUE(at->chatWipedBeforeRelay);
  // The sign-out takes exactly one new generation, and nothing in its course takes another.
  EXPECT_EQ(at->cache.generation(), generation + 1);
  const auto logouts = sent(*at, kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["request"]["s"], first["s"]);
  EXPECT_EQ(logouts[0]["answer"]["c"], 0);

  // The account owner and the client key stay; the session is gone.
  const json bundle = *at->client.bundle();
  EXPECT_TRUE(bundle["session_token"].is_null());
  EXPECT_TRUE(bundle["refresh_credential"].is_null());
  EXPECT_EQ(bundle["account_owner"], signedIn["account_owner"]);
  EXPECT_EQ(bundle["key_info"], signedIn["key_info"]);
  EXPECT_EQ(at->sessionToken(), std::nullopt);
  EXPECT_FALSE(at->client.journal());
  EXPECT_FALSE(at->markerSet());
  EXPECT_EQ(test::waitFor(at->reloginStore.load()), std::nullopt);
  EXPECT_GT(at->relogin.epoch(), reloginEpoch);
  EXPECT_TRUE(at->chatDataGone());
  // The count starts at 0, as the overtaken sign-out below shows, so 1 means the chat was reset
  // once.
  EXPECT_EQ(at->chat.accountGeneration(), 1);
  EXPECT_FALSE(at->client.middleware.affinityUrl());
  EXPECT_FALSE(at->client.middleware.currentUrl());
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(first["s"].get<std::string>()), std::string::npos) << line;
    EXPECT_EQ(line.find(first["refresh_credential"].get<std::string>()), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  // Signed out already: nothing to revoke, no request, and the local end runs again harmlessly.
  at->steps.clear();
  test::waitFor(AuthApi::logout(at->parts()));
  EXPECT_EQ(sent(*at, kLogout).size(), 1u);
  // "revoke" is listed although the panel got no second request, because revoke() notes its step
  // before it runs the lifecycle.
  EXPECT_EQ(at->steps, (std::vector<std::string>{"forget", "revoke", "relay", "pool"}));
}

TEST_F(AuthLogout, ARevocationThatMissesThePanelEndsTheSessionLocallyAndGoesBeforeTheNextSignIn) {
  // `fault` is what keeps the revocation from succeeding; `panelStays` tells whether a second
  // sign-in can be tried afterwards.
  struct Case {
    const char* name;
    std::function<void()> fault;
    bool panelStays;
  };
  // The stopped panel has to come last: the cases share the fixture's panel, and install() needs
  // it running to register the next user.
  const Case cases[] = {
      {"connection reset", [this] { panel.control("/faults", {{"kind", "reset_before"}, {"path", kV3QueryPath}}); },
       true},
      {"server error",
       [this] { panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"action", kLogout}}); }, true},
      {"panel gone", [this] { panel.stop(); }, false},
  };
  int run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A user of its own for each case: user1, user2 and user3 at example.test.
    const std::string email = "user" + std::to_string(++run) + "@example.test";
    auto at = install(email);
    const json first = at->signIn(email);
    const json signedIn = *at->client.bundle();
    at->useAccount();
    // Set up only now, because the sign-in before it has to succeed; the connection reset is tied
    // to a path and not to the sign-out action.
    k.fault();

    const std::exception_ptr failure = failureOf(AuthApi::logout(at->parts()));
    ASSERT_TRUE(failure);
    // A superseded error would mean that another login had taken over, which is a different case
    // from a revocation that missed the panel.
    EXPECT_NE(errorTypeName(failure), "UserDataSupersededException") << errorText(failure);
    // Signed out here whatever the panel heard.
    EXPECT_EQ(at->steps, (std::vector<std::string>{"forget", "revoke", "relay", "pool"}));
    EXPECT_EQ(at->sessionToken(), std::nullopt);
    EXPECT_EQ((*at->client.bundle())["account_owner"], signedIn["account_owner"]);
    EXPECT_TRUE(at->chatDataGone());
    // The revocation stays owed.
    const std::optional<json> record = at->revocationRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["action"], kLogout);
    // The record holds the old session's token itself. The bundle has lost it by now, yet the
    // request sent later must still name that session.
    EXPECT_EQ((*record)["session"], first["s"]);
    EXPECT_TRUE(at->markerSet());
    if (!k.panelStays) continue;

    const json second = at->signIn(email);
    // The number of attempts listed by the panel is left open; what counts is the last one, which
    // must carry the journaled id as its idempotency key.
    const auto logouts = sent(*at, kLogout);
    ASSERT_FALSE(logouts.empty());
    const json& resent = logouts.back();
    EXPECT_EQ(test::headerOf(resent, "idempotency-key"), (*record)["id"]);
    EXPECT_EQ(resent["request"]["s"], first["s"]);
    EXPECT_EQ(resent["answer"]["c"], 0);
    // This installation has signed in twice, so back() is the second sign-in. The lower sequence
    // number shows that the owed revocation reached the panel before it.
    EXPECT_LT(resent["seq"], sent(*at, kLogin).back()["seq"]);
    EXPECT_FALSE(at->client.journal());
    EXPECT_FALSE(at->markerSet());
    EXPECT_EQ(at->sessionToken(), second["s"]);
  }
}

TEST_F(AuthLogout, ASignInThatTookOverWhileTheRevocationWasOnItsWayKeepsEverythingLocal) {
  for (const bool revocationFails : {false, true}) {
    SCOPED_TRACE(revocationFails ? "the revocation fails" : "the revocation succeeds");
    const std::string email = revocationFails ? "bob@example.test" : "ada@example.test";
    auto at = install(email);
    at->signIn(email);
    // Keeps the revocation open until the test settles it, which leaves room for a whole sign-in
    // in between.
    Completer<void> revocation;
    std::function<QCoro::Task<void>(std::int64_t)> held = [future = revocation.future()](std::int64_t) {
      return awaitRevocation(future);
    };
    // Not awaited yet. QCoro tasks start at once, so the sign-out has its generation when this
    // returns: with the first sign-in at n, the sign-out holds n + 1 and the next sign-in takes n
    // + 2. The comparison in logout() then fails and the local end is skipped.
    QCoro::Task<void> signingOut = AuthApi::logout(at->parts(std::move(held)));

    const json second = at->signIn(email);
    // Written after the second sign-in, so this data belongs to the new session and has to survive
    // the old one's sign-out.
    at->useAccount();
    if (revocationFails) {
      revocation.fail(std::make_exception_ptr(StateError("revocation lost")));
    } else {
      revocation.complete();
    }
    const std::exception_ptr failure = failureOf(std::move(signingOut));
    // Being overtaken does not swallow the revocation's failure; it is still raised to the caller.
    EXPECT_EQ(failure != nullptr, revocationFails);

    // Forgetting comes before the revocation and so has happened already. The held sender records
    // no step, and the relay and the pool are not reached.
    EXPECT_EQ(at->steps, (std::vector<std::string>{"forget"}));
    EXPECT_EQ(at->sessionToken(), second["s"]);
    EXPECT_FALSE(at->chatDataGone());
    EXPECT_EQ(at->chat.accountGeneration(), 0);
    EXPECT_TRUE(at->client.middleware.affinityUrl());
  }
}

// The legacy transport: when the credentials cannot be cleared together (here the refresh
// credential, which no legacy key source holds), the session token still goes on its own.
TEST(AuthLogoutLegacy, AFailedCombinedClearStillRemovesTheSessionToken) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  test::FixedIdentityScope scope{{"https://panel.test", "", "AIRPORT_00000000000A"}};
  KeyManager keys{ClientBootstrapTransportMode::legacy, clock};
  keys.setIdentityStorage(process.store.get(), &scope);
  test::waitFor(process.store->ensureInitialized());
  ApiConfig config{{ClientBootstrapTransportMode::legacy, *process.store, process.prefs, keys, nullptr,
                    std::make_shared<ApiConfigMemos>()}};
  SessionDataCache cache{clock};
  CsChatService chat{process.prefs, dir.path()};
  EntryPool pool;
  // Just a session token is stored, no refresh credential, so the token is what the one-by-one
  // clear has to remove.
  test::waitFor(saveV2SessionToken(config, "v2-token"));

  AuthApi::LogoutParts parts{cache,
                             []() -> QCoro::Task<bool> { co_return true; },
                             [&scope](std::int64_t generation) -> QCoro::Task<void> {
                               // Brings the scope to the sign-out's generation before failing, so
                               // that both agree when the credentials are cleared afterwards.
                               scope.loginGeneration_ = generation;
                               throw StateError("panel unreachable");
                               // Not reached, but it makes the lambda a coroutine: the exception
                               // then travels in the returned task and surfaces where logout()
                               // awaits it.
                               co_return;
                             },
                             chat,
                             [] {},
                             [&pool] { return pool.clearOnLogout(); },
                             config};
  test::LogCapture log;
  try {
    test::waitFor(AuthApi::logout(parts));
    ADD_FAILURE() << "the revocation's failure was not raised";
  } catch (const StateError& e) {
    // What reaches the caller is the revocation's failure; those of the credential clear appear in
    // the log alone.
    EXPECT_EQ(e.message(), "panel unreachable");
  }
  // Checked twice, in the store's own entry and through the config that reads it for the rest of
  // the client.
  EXPECT_EQ(test::waitFor(process.store->read("auth_v2_session_token")), std::nullopt);
  EXPECT_EQ(test::waitFor(config.getSessionToken()), std::nullopt);
  EXPECT_EQ(log.count("[AuthApi] Atomic credential clear failed (StateError)"), 1u);
  // The token's own step succeeds silently between two logged failures, the combined clear and the
  // refresh credential, so one failing step does not stop the next.
  EXPECT_EQ(log.count("[AuthApi] Failed to clear session token"), 0u);
  EXPECT_EQ(log.count("[AuthApi] Failed to clear refresh credential (StateError)"), 1u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("v2-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace kq
