// Automatic re-login: one shared background sign-in per epoch, its spacing and back-off under the
// fake clock, a removed device, the outcomes of a failed sign-in, and the same shared attempt
// against the local test panel. No password, session token or digest reaches a log line, a
// breadcrumb, a recorded outcome or an error text.
#include "client/account/session_auto_relogin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "client/account/session/session_credentials.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/panel/query_route.h"
#include "client/secure_storage/auth_answer.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Exercises the relogin at three levels. The first fixture puts it over a real secure store with a
// scripted send() and login(), where tokens are plain strings and time moves only when a test
// advances the fake clock. A plain rules test checks the static decisions on actions, errors and
// back-off without a fixture. The last fixture repeats the shared attempt against the local panel.
// The usual order is: sign in, expire the token, start requests, drain events so that the attempt
// gets scheduled, then advance the clock to run it.
constexpr const char* kAirport = "AIRPORT_00000000000A";
constexpr const char* kPassword = "pw-secret-1";
constexpr const char* kOwner = "17";

// The business flag matters as much as the code: shouldRecover accepts 2002 only from a business
// error, while code 0 with business=false serves below as a sign-in that got no answer.
EncryptedHttpException panelError(int code, std::optional<std::string> reason, bool business = true) {
  EncryptedHttpException::Fields f;
  f.message = "session ended";
  f.code = code;
  f.isBusinessError = business;
  f.reason = std::move(reason);
  return EncryptedHttpException(std::move(f));
}

EncryptedHttpException sessionExpired() { return panelError(2002, "session_missing_or_expired"); }

// Returns a copy of the expected error so that its fields can be checked afterwards. An exception
// of another type passes through and fails the test, and so does a task that succeeds, because the
// throw below sits outside the try block.
template <typename E>
E failureOf(QCoro::Task<json> task) {
  try {
    test::waitFor(std::move(task));
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected the request to fail");
}

// Tag and stage are left out because the recorder checks them on arrival; what is kept is what
// differs between outcomes.
struct Recorded {
  std::string outcome;
  std::string text;
  json data;
};

// Secrets that must never show: every password, token and digest the test hands out.
class SecretWatch {
 public:
  void add(const std::string& secret) { secrets_.insert(secret); }
  // The digest is watched along with the token, since the store binds credentials to it and it
  // must stay out of the logs just the same.
  void addToken(const std::string& token) {
    add(token);
    add(reloginSessionDigest(token));
  }
  // Looks for plain substrings, so an empty string must never be added: it would be found in any
  // text and fail every check.
  void expectAbsentFrom(const std::string& text, const std::string& where) const {
    for (const std::string& secret : secrets_) EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
  }

 private:
  std::set<std::string> secrets_;
};

// The relogin over a real secure store, with a fake panel: a request fails with 2002 while it
// carries an expired token, and a sign-in issues the next token.
class SessionAutoReloginTest : public testing::Test {
 protected:
  // The recorder is installed here, before a test body runs, so no outcome of a test is missed. It
  // fails the test at once on a wrong tag or stage.
  SessionAutoReloginTest() {
    relogin.setOutcomeRecorder([this](std::string tag, std::string stage, std::string outcome, std::string text, json data) {
      EXPECT_TRUE(tag.starts_with("session-relogin-")) << tag;
      EXPECT_EQ(stage, "session-relogin");
      recorded.push_back({std::move(outcome), std::move(text), std::move(data)});
    });
    secrets.add(kPassword);
  }
  void SetUp() override { ASSERT_NO_THROW(test::waitFor(process.store->ensureInitialized())); }
  // Runs after each test of this fixture, so a new test gets the secrecy check without asking for
  // it, provided its tokens were handed to `secrets`. The breadcrumbs are process-wide and may
  // still hold entries of earlier tests.
  void TearDown() override {
    for (const std::string& line : log.lines()) secrets.expectAbsentFrom(line, "log");
    for (const Recorded& r : recorded) secrets.expectAbsentFrom(r.text + r.data.dump(), "recorded");
    for (const Breadcrumb& b : DiagBreadcrumbs::instance().entries()) secrets.expectAbsentFrom(b.message, "breadcrumb");
  }

  // A manual sign-in with token-N.
  void signIn(int n = 0) {
    // `issued` follows n so that the next login() hands out token-(n+1): after signIn(5) the first
    // renewed session is token-6. rememberCredentials also starts a new epoch with a fresh streak,
    // so a second signIn() in one test clears the back-off.
    token = "token-" + std::to_string(n);
    issued = n;
    secrets.addToken(*token);
    ASSERT_TRUE(test::waitFor(relogin.rememberCredentials(kAirport, "ada@example.test", {}, kOwner, kPassword, *token)));
  }
  // Expiry belongs to the token's value, not to the moment: a renewed token is not in the set and
  // works at once, while a request still carrying the old one keeps failing. With no token held,
  // the empty string is marked, which is what send() uses then.
  void expire() { expired.insert(token.value_or("")); }

  // A copy by name: g++ 12 moves from a member named in co_return.
  QCoro::Task<std::optional<std::string>> readToken() {
    std::optional<std::string> current = token;
    co_return current;
  }
  // The parameters are stored before loginError is thrown, so `logins` counts refused sign-ins
  // too. The token is replaced before the answer returns, so a request repeated after the renewal
  // reads the new one.
  QCoro::Task<json> login(json parameters, std::int64_t generation) {
    logins.push_back(parameters);
    EXPECT_EQ(generation, cache.generation());
    if (loginError) std::rethrow_exception(loginError);
    token = "token-" + std::to_string(++issued);
    secrets.addToken(*token);
    co_return json{{"s", *token}, {"refresh_credential", "rcr_abc"}, {"u", {{"id", loginOwner}, {"email", "ada"}}}};
  }
  // The token is read once, on entry. A request held across a renewal therefore still fails with
  // the old token, which is how the late request in the first test comes about.
  QCoro::Task<json> send() {
    ++sends;
    const std::string used = token.value_or("");
    // The hold works for one send only: it is taken out and reset before waiting, so later
    // requests pass. The completer must be in `held` before the co_await, or the test would have
    // nothing to complete.
    if (holdNextSend) {
      Completer<void> hold = std::move(*holdNextSend);
      holdNextSend.reset();
      const SharedTask<void> released = hold.future();
      held = std::move(hold);
      co_await released;
    }
    // Removal is checked before expiry, so a request with an expired token on a removed device
    // reports "device_removed".
    if (removed) throw panelError(2002, "device_removed");
    if (expired.count(used)) throw sessionExpired();
    co_return json{{"s", used}};
  }
  // The guard only counts its calls. It runs between a successful re-login and the repeat, so
  // `guards` equals the number of repeated requests.
  QCoro::Task<json> run(std::string action) {
    return relogin.runWithRecovery(std::move(action), [this] { return send(); }, [this] { ++guards; });
  }
  // Reads the preferences file itself instead of asking the credential store, so an empty result
  // means that the record is gone from disk.
  std::optional<std::string> storedRecord() const { return test::storedText(file, "secure_auth_session_relogin_credentials"); }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const Recorded& r : recorded) out.push_back(r.text);
    return out;
  }

  // The order of these members matters: the store process needs the file and the clock, and the
  // relogin keeps references to the store, the cache and the clock. They are built from top to
  // bottom and destroyed in reverse, so the relogin goes before the objects it refers to.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  test::StoreProcess process{file, clock, test::ScriptedMachine::absent()};
  ReloginCredentialStore store{*process.store, clock};
  SessionDataCache cache{clock};
  // The empty argument after the sign-in is applyCredentials: this fixture switches tokens inside
  // login() instead, and the panel fixture below installs the real function. The random source has
  // a fixed seed, yet the tests check only the limits of a scheduled time, never the exact jitter.
  SessionAutoRelogin relogin{{store, cache, [] { return std::string(kAirport); }, [this] { return readToken(); },
                              [this](json p, std::int64_t g) { return login(std::move(p), g); }, {}, clock,
                              makeRandomSource(42)}};
  test::LogCapture log;
  SecretWatch secrets;

  std::optional<std::string> token;
  int issued = 0;
  std::set<std::string> expired;
  bool removed = false;
  std::vector<json> logins;
  std::exception_ptr loginError;
  // A number, while kOwner is the string "17": the relogin must treat the two as the same account.
  // Setting it to 99 makes the sign-in answer for somebody else.
  json loginOwner = 17;
  int sends = 0;
  int guards = 0;
  std::optional<Completer<void>> holdNextSend;
  std::optional<Completer<void>> held;
  std::vector<Recorded> recorded;
};

TEST_F(SessionAutoReloginTest, SessionAutoReloginTwoRejectedRequestsShareOneSignInAndEachIsRepeatedOnce) {
  signIn();
  const std::int64_t epoch = relogin.epoch();
  // A request that is still under way with the old session when the re-login renews it.
  holdNextSend = Completer<void>();
  // Must be started before the other two, because the first send takes the hold. It goes out with
  // token-0 and stays suspended until held->complete().
  const SharedTask<json> late{run("user.sub")};
  expire();
  const SharedTask<json> first{run("user.info")};
  const SharedTask<json> second{run("plan.list")};
  // Lets both rejections reach the relogin, which schedules the attempt; until then there is no
  // current attempt to look at.
  test::drainEvents();
  ASSERT_TRUE(relogin.currentAttempt());
  EXPECT_LE(relogin.currentAttempt()->scheduled - clock.now(), SessionAutoRelogin::kInteractiveJitter);
  EXPECT_TRUE(logins.empty());  // nothing before the attempt is due

  // The jitter is at most 3 s, so advancing by all of it reaches the attempt whatever was drawn.
  clock.advance(SessionAutoRelogin::kInteractiveJitter);
  EXPECT_EQ(test::waitFor(first.get()), (json{{"s", "token-1"}}));
  EXPECT_EQ(test::waitFor(second.get()), (json{{"s", "token-1"}}));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], (json{{"e", "ada@example.test"}, {"k", kPassword}}));
  EXPECT_EQ(relogin.epoch(), epoch + 1);
  EXPECT_EQ(relogin.streak(), 1);
  // One call for each of the two repeated requests; the late one is still held and has not been
  // repeated.
  EXPECT_EQ(guards, 2);
  // Re-bound to the renewed session.
  EXPECT_EQ(test::waitFor(store.load())->sessionDigest, reloginSessionDigest("token-1"));
  EXPECT_EQ(cache.userInfo(), (json{{"id", 17}, {"email", "ada"}}));

  // The late request fails with the old token and is repeated at once, without another sign-in.
  held->complete();
  EXPECT_EQ(test::waitFor(late.get()), (json{{"s", "token-1"}}));
  EXPECT_EQ(logins.size(), 1u);
  // Three first sends and three repeats. The late request finds its epoch already renewed, so it
  // costs a sixth send but no second sign-in.
  EXPECT_EQ(sends, 6);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"session relogin renewed"}));
  // ordered_json compares objects in insertion order, so the order of the keys is checked here as
  // well as their values.
  EXPECT_EQ(recorded[0].data, (json{{"trigger_code", 2002}, {"outcome", "renewed"}, {"streak", 1}}));
  EXPECT_EQ(log.count("[SessionAutoRelogin] session renewed"), 1u);
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginBackgroundAttemptIsPulledForwardButNeverBeforeItsBackoff) {
  signIn();
  // Three epochs in a row, each renewed by a background request: the attempts keep 0, 1 and 2
  // minutes after the previous one's start; an interactive request pulls the due attempt forward.
  const std::chrono::seconds gaps[] = {0s, 60s, 120s};
  std::optional<ReloginAttempt::Time> lastStart;
  for (const auto gap : gaps) {
    SCOPED_TRACE(gap.count());
    expire();
    const ReloginAttempt::Time now = clock.now();
    const SharedTask<json> background{run("device.heartbeat")};
    test::drainEvents();
    auto attempt = relogin.currentAttempt();
    // From the second round on, the limit is the previous start plus the back-off: 60 s after
    // streak 1, 120 s after streak 2. The first round has no previous attempt and may start at
    // once.
    ASSERT_TRUE(attempt);
    // The previous attempt started on its timer, within a millisecond after its scheduled time.
    const ReloginAttempt::Time limit = lastStart ? *lastStart + gap : now;
    EXPECT_GE(attempt->notBefore, limit);
    EXPECT_LE(attempt->notBefore, limit + 1ms);
    EXPECT_GE(attempt->scheduled, attempt->notBefore);
    // In the third round the limit lies about 120 s ahead, beyond the 60 s of background jitter,
    // so both bounds meet and the attempt is scheduled exactly at notBefore.
    EXPECT_LE(attempt->scheduled, std::max(now + SessionAutoRelogin::kBackgroundJitter, attempt->notBefore));
    const SharedTask<json> interactive{run("user.info")};
    test::drainEvents();
    // True only in the first round, where the limit is now. In the other two it is about 60 s and
    // 120 s away, far past the 10 s an interactive request will wait.
    const bool withinReach = attempt->notBefore - now <= SessionAutoRelogin::kInteractiveHorizon;
    if (withinReach) {
      EXPECT_LE(attempt->scheduled, std::max(now + SessionAutoRelogin::kInteractiveJitter, attempt->notBefore));
    } else {
      // Too far away for an interactive request: it fails with its own error, the attempt stays.
      EXPECT_EQ(failureOf<EncryptedHttpException>(interactive.get()).reason(), "session_missing_or_expired");
      EXPECT_EQ(relogin.currentAttempt(), attempt);
    }
    const ReloginAttempt::Time due = attempt->scheduled;
    // The fake clock is moved in milliseconds while the due time may be finer, so the wait is
    // rounded up. Stopping 1 ms short shows that the timer has not fired early, and the last
    // millisecond is then sure to reach it.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - clock.now());
    if (wait > 1ms) {
      clock.advance(wait - 1ms);
      EXPECT_FALSE(attempt->started);
    }
    clock.advance(1ms);
    EXPECT_TRUE(attempt->started);
    EXPECT_TRUE(test::waitFor(background.get()).is_object());
    if (withinReach) {
      EXPECT_TRUE(test::waitFor(interactive.get()).is_object());
    }
    // Stores the scheduled time, not the real start, which can be up to 1 ms later because of the
    // rounding above. That is the reason for the 1 ms tolerance on notBefore.
    lastStart = due;
  }
  EXPECT_EQ(logins.size(), 3u);
  EXPECT_EQ(relogin.streak(), 3);

  // Six quiet hours start the back-off over.
  clock.advance(SessionAutoRelogin::kQuietReset + 1s);
  expire();
  const SharedTask<json> afterQuiet{run("user.info")};
  test::drainEvents();
  ASSERT_TRUE(relogin.currentAttempt());
  // This alone does not prove the reset: the 240 s of streak 3 would have passed after six hours
  // too. The proof is the final streak of 1 where it would otherwise be 4.
  EXPECT_EQ(relogin.currentAttempt()->notBefore, clock.now());
  clock.advance(SessionAutoRelogin::kInteractiveJitter);
  EXPECT_TRUE(test::waitFor(afterQuiet.get()).is_object());
  EXPECT_EQ(relogin.streak(), 1);
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginAnInteractiveRequestThatCannotWaitReportsTheBackoffOncePerEpoch) {
  signIn();
  expire();
  const SharedTask<json> renewing{run("user.info")};
  // The attempt starts somewhere within these 3 s, so at least 57 s of the 60 s back-off remain
  // for the next epoch, well past the 10 s horizon.
  clock.advance(SessionAutoRelogin::kInteractiveJitter);
  ASSERT_TRUE(test::waitFor(renewing.get()).is_object());

  // The next epoch's attempt may not start for a minute: no attempt for interactive requests.
  expire();
  for (const char* action : {"user.info", "plan.list"})
    EXPECT_EQ(failureOf<EncryptedHttpException>(run(action)).code(), 2002) << action;
  // With no background request waiting, an attempt out of reach is not even created. Two requests
  // failed, yet only the first is recorded, because a skip is reported once per epoch.
  EXPECT_FALSE(relogin.currentAttempt());
  EXPECT_EQ(logins.size(), 1u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"session relogin renewed", "session relogin skipped (backoff)"}));
  EXPECT_EQ(recorded.back().data,
            (json{{"trigger_code", 2002}, {"outcome", "skipped"}, {"reason", "backoff"}, {"action", "user.info"}, {"streak", 1}}));

  // Credentials bound to another session, or saved for another airport, are not used.
  for (const char* airport : {kAirport, "AIRPORT_00000000000B"}) {
    // The first round has the right airport but another session's token, the second the right
    // token but another airport. Saving also starts a new epoch with a fresh streak, so the skip
    // is recorded again and its reason is the credentials, not the back-off.
    ASSERT_TRUE(test::waitFor(relogin.rememberCredentials(airport, "ada@example.test", {}, kOwner, kPassword,
                                                          std::string(airport) == kAirport ? "token-old" : *token)));
    EXPECT_EQ(failureOf<EncryptedHttpException>(run("user.info")).code(), 2002) << airport;
    EXPECT_EQ(recorded.back().text, "session relogin skipped (no_credentials)") << airport;
  }
  EXPECT_EQ(logins.size(), 1u);
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginASessionChangeCancelsTheScheduledAttempt) {
  signIn();
  expire();
  auto waiting = run("device.heartbeat");  // background work waits up to a minute
  test::drainEvents();
  ASSERT_TRUE(relogin.currentAttempt());
  // A sign-out forgets the credentials: the waiting request fails with its own error.
  EXPECT_TRUE(test::waitFor(relogin.forget()));
  EXPECT_EQ(failureOf<EncryptedHttpException>(std::move(waiting)).reason(), "session_missing_or_expired");
  EXPECT_FALSE(relogin.currentAttempt());
  EXPECT_FALSE(storedRecord());
  // Passes the latest time the cancelled attempt could have been due, to show that its timer no
  // longer signs in.
  clock.advance(SessionAutoRelogin::kBackgroundJitter);
  EXPECT_TRUE(logins.empty());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"session relogin cancelled (session_changed)"}));
  EXPECT_EQ(failureOf<EncryptedHttpException>(run("user.info")).code(), 2002);
  EXPECT_EQ(recorded.back().text, "session relogin skipped (no_credentials)");
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginAMigrationSignsInOnceWithTheCredentialsOfTheSessionItEnded) {
  signIn();
  // Taken while the token is still held, because the migration drops the token before it signs in
  // and only the digest can then identify the credentials.
  const std::string digest = reloginSessionDigest(*token);
  // Credentials bound to another session are not this migration's.
  EXPECT_EQ(test::waitFor(relogin.reloginForMigration(reloginSessionDigest("token-other"))), "no_credentials");
  EXPECT_TRUE(logins.empty());

  // The migration revoked the session: no token is held, the saved credentials still name it.
  token.reset();
  // The clock is not advanced: a migration signs in at once, with neither jitter nor a scheduled
  // attempt.
  EXPECT_EQ(test::waitFor(relogin.reloginForMigration(digest)), "renewed");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(recorded.back().data["action"], "device.migrate");
  // Bound to the renewed session now, so the same digest no longer matches.
  EXPECT_EQ(test::waitFor(relogin.reloginForMigration(digest)), "no_credentials");
  EXPECT_EQ(logins.size(), 1u);
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginAMigrationSignInThatIsRefusedForgetsTheCredentials) {
  signIn();
  const std::string digest = reloginSessionDigest(*token);
  loginError = std::make_exception_ptr(panelError(2001, "session_invalid_credentials"));
  EXPECT_EQ(test::waitFor(relogin.reloginForMigration(digest)), "rejected");
  EXPECT_FALSE(storedRecord());
  test::waitFor(relogin.onDeviceRemoved());
  // The record was already deleted by the refusal, so this also shows that the removed state is
  // reported ahead of missing credentials.
  EXPECT_EQ(test::waitFor(relogin.reloginForMigration(digest)), "device_removed");
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginADeviceRemovedElsewhereStopsReloginUntilAManualSignIn) {
  signIn();
  std::vector<bool> signal;
  // Subscribing does not deliver the current value, so the list holds changes only: true on
  // removal, false on the next manual sign-in.
  const Subscription listening = relogin.deviceRemovedSignal().subscribe([&](bool raised) { signal.push_back(raised); });
  removed = true;
  const auto failure = failureOf<EncryptedHttpException>(run("user.info"));
  EXPECT_EQ(failure.code(), 2002);
  EXPECT_EQ(failure.reason(), "device_removed");
  EXPECT_EQ(sends, 1);  // not repeated
  EXPECT_TRUE(logins.empty());
  EXPECT_TRUE(relogin.disabled());
  EXPECT_EQ(signal, (std::vector<bool>{true}));
  EXPECT_FALSE(storedRecord());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"session relogin stopped_device_removed (device_removed)"}));
  EXPECT_EQ(recorded[0].data, (json{{"trigger_code", 2002},
                                    {"outcome", "stopped_device_removed"},
                                    {"reason", "device_removed"},
                                    {"trigger_reason", "device_removed"},
                                    {"streak", 0}}));
  EXPECT_EQ(log.count("[SessionAutoRelogin] device removed elsewhere; credentials cleared, automatic re-login off "
                      "until a manual login"),
            1u);

  // Later rejections do nothing, a second removal reports nothing more, even with credentials.
  ASSERT_TRUE(test::waitFor(store.remember(
      {"ada@example.test", kPassword, kAirport, kOwner, reloginSessionDigest(*token)}, {})));
  removed = false;
  expire();
  EXPECT_EQ(failureOf<EncryptedHttpException>(run("user.info")).reason(), "session_missing_or_expired");
  removed = true;
  EXPECT_EQ(failureOf<EncryptedHttpException>(run("user.info")).reason(), "device_removed");
  clock.advance(SessionAutoRelogin::kBackgroundJitter);
  EXPECT_TRUE(logins.empty());
  EXPECT_EQ(recorded.size(), 1u);

  // A manual sign-in turns it on again and lowers the signal.
  removed = false;
  // Uses token-5 because token-0 has been marked expired above and would be rejected straight
  // away.
  signIn(5);
  EXPECT_FALSE(relogin.disabled());
  EXPECT_EQ(signal, (std::vector<bool>{true, false}));
  expire();
  const SharedTask<json> renewed{run("user.info")};
  clock.advance(SessionAutoRelogin::kInteractiveJitter);
  EXPECT_EQ(test::waitFor(renewed.get()), (json{{"s", "token-6"}}));
}

TEST_F(SessionAutoReloginTest, SessionAutoReloginAFailedSignInLeavesTheRequestWithItsOwnError) {
  // One way for the sign-in to go wrong and its expected trace. `cleared` separates the two
  // groups: a rejected sign-in deletes the saved credentials, a failed one keeps them, since the
  // password may still be right.
  struct Case {
    const char* name;
    std::exception_ptr error;  // none: the sign-in answers for another account
    const char* outcome;
    const char* reason;
    bool cleared;
    std::optional<int> failureCode;
  };
  EncryptedHttpException::Fields skew{.message = "skew", .code = 0, .isBusinessError = false, .clockSkew = true};
  EncryptedHttpException::Fields status{.message = "unavailable", .code = 503, .httpStatus = 503};
  const Case cases[] = {
      {"wrong password", std::make_exception_ptr(panelError(2001, "session_invalid_credentials")), "rejected",
       "wrong_password_or_policy", true, 2001},
      {"missing credentials", std::make_exception_ptr(panelError(4001, "params_invalid")), "rejected",
       "missing_credentials", true, 4001},
      {"another account", nullptr, "rejected", "account_mismatch", true, std::nullopt},
      {"no answer", std::make_exception_ptr(panelError(0, std::nullopt, false)), "failed", "network", false, 0},
      {"server status", std::make_exception_ptr(EncryptedHttpException(status)), "failed", "server", false, 503},
      {"clock skew", std::make_exception_ptr(EncryptedHttpException(skew)), "failed", "clock_skew", false, 0},
      {"timeout", std::make_exception_ptr(TimeoutException(20s)), "failed", "network", false, std::nullopt},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), "failed", "error", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case in a new epoch with streak 0, so the failure before it adds no back-off and
    // 3 s are enough to reach the attempt.
    signIn();
    loginError = c.error;
    loginOwner = c.error ? 17 : 99;
    const std::int64_t generation = cache.generation();
    expire();
    auto request = run("plan.order");
    clock.advance(SessionAutoRelogin::kInteractiveJitter);
    // The caller gets the rejection of its own request, never the sign-in's error; that one shows
    // up only in the recorded outcome.
    const auto failure = failureOf<EncryptedHttpException>(std::move(request));
    EXPECT_EQ(failure.reason(), "session_missing_or_expired");
    EXPECT_EQ(recorded.back().text, std::string("session relogin ") + c.outcome + " (" + c.reason + ")");
    // Without a numeric code, as for a timeout or another account, the key must be absent or null;
    // value() then yields null, equal to json().
    EXPECT_EQ(recorded.back().data.value("failure_code", json()), c.failureCode ? json(*c.failureCode) : json());
    EXPECT_TRUE(recorded.back().data.contains("failure_kind"));
    EXPECT_EQ(storedRecord().has_value(), !c.cleared);
    EXPECT_EQ(cache.generation() != generation, c.error == nullptr);  // another account: old results dropped
    secrets.expectAbsentFrom(errorText(failure), "error text");
  }
  // Three of the eight cases are rejected (wrong password, missing credentials, another account)
  // and the other five failed, and each logs one line.
  EXPECT_EQ(log.count("[SessionAutoRelogin] re-login rejected; credentials cleared"), 3u);
  EXPECT_EQ(log.count("[SessionAutoRelogin] re-login failed; manual sign-in"), 5u);
}

TEST(SessionAutoReloginRules, SessionAutoReloginRecoversOnlyARejectedSessionOnARepeatableAction) {
  struct Case {
    const char* action;
    int code;
    std::optional<std::string> reason;
    bool business, skew, integrity;
    bool recovers;
  };
  // The first four rows recover. The others differ in what forbids it: the reason, the code, a
  // non-business error, clock skew, an integrity failure or, from "auth.confirm_desktop" on, an
  // action that is not repeated even for a plain 2002.
  const Case cases[] = {
      {"user.info", 2002, "session_missing_or_expired", true, false, false, true},
      {"plan.order", 2002, std::nullopt, true, false, false, true},
      {"device.heartbeat", 2002, std::nullopt, true, false, false, true},
      {"user.info", 4209, "account_source_changed", true, false, false, true},
      {"user.info", 4209, "other", true, false, false, false},
      {"user.info", 2001, std::nullopt, true, false, false, false},
      {"user.info", 2002, "device_removed", true, false, false, false},
      {"user.info", 2002, "receipt_conflict", true, false, false, false},
      {"user.info", 2002, std::nullopt, false, false, false, false},
      {"user.info", 2002, std::nullopt, true, true, false, false},
      {"user.info", 2002, std::nullopt, true, false, true, false},
      {"auth.confirm_desktop", 2002, std::nullopt, true, false, false, false},
      {"user.change_pwd", 2002, std::nullopt, true, false, false, false},
      {"qr.status", 2002, std::nullopt, true, false, false, false},
      {"auth.logout", 2002, std::nullopt, true, false, false, false},
      {"client.diag.upload", 2002, std::nullopt, true, false, false, false},
      {"airport.config", 2002, std::nullopt, true, false, false, false},
      {"cs.send", 2002, std::nullopt, true, false, false, false},
  };
  for (const Case& c : cases) {
    EncryptedHttpException::Fields f{.message = "m", .code = c.code, .isBusinessError = c.business,
                                     .clockSkew = c.skew, .integrityFailure = c.integrity, .reason = c.reason};
    EXPECT_EQ(SessionAutoRelogin::shouldRecover(c.action, EncryptedHttpException(f)), c.recovers)
        << c.action << " " << c.code << " " << c.reason.value_or("-") << " business=" << c.business
        << " skew=" << c.skew << " integrity=" << c.integrity;
  }
  EXPECT_TRUE(SessionAutoRelogin::isBackgroundAction("user.bundle_runtime_fetch"));
  EXPECT_FALSE(SessionAutoRelogin::isBackgroundAction("user.info"));

  // The cap takes effect at streak 6, where 60 s × 2^5 = 1920 s becomes 1800 s. Streak 40 checks
  // the bounded exponent: it stays at 10, where 2^39 would give a huge number before the cap.
  const std::pair<std::int64_t, std::chrono::seconds> backoffs[] = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {5, 960s}, {6, 1800s}, {11, 1800s}, {40, 1800s}};
  for (const auto& [streak, wait] : backoffs) EXPECT_EQ(SessionAutoRelogin::backoff(streak), wait) << streak;
}

// The shared attempt end to end: the panel rejects two requests at once with 2002, the re-login
// runs the real sign-in through the identity operation, and both requests are sent again with the
// renewed session.
class SessionAutoReloginPanel : public testing::Test {
 protected:
  // Starts the fake clock at the real time; from there it moves only when the test advances it.
  SessionAutoReloginPanel() { clock.setNow(std::chrono::system_clock::now()); }

  // Reads the token anew on each call, so the repeat carries the renewed session without being
  // told of it. Rejections are counted and rethrown unchanged, because the relogin decides by the
  // original exception.
  QCoro::Task<json> userInfo() {
    auto token = client.config.getSessionToken();
    const std::optional<std::string> session = co_await std::move(token);
    json body{{"v", 2}, {"a", "user.info"}, {"p", json::object()}, {"s", session ? json(*session) : json()}, {"t", 1}};
    try {
      co_return co_await client.encrypted.sendQuery(std::move(body), true, kV3QueryPath,
                                                    client.identity.scope.loginGeneration(), panel.airportId());
    } catch (const EncryptedHttpException&) {
      ++rejected;
      throw;
    }
  }
  // The guard is empty here, so nothing is checked between the re-login and the repeat.
  QCoro::Task<json> run() {
    return relogin.runWithRecovery("user.info", [this] { return userInfo(); }, {});
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::AuthClient client{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock};
  ReloginCredentialStore store{client.store(), clock};
  SessionDataCache cache{clock};
  // The sign-in function ignores the generation it is given, which belongs to this fixture's own
  // cache, and passes the login generation of the client's identity scope instead.
  SessionAutoRelogin relogin{
      {store, cache, [this] { return panel.airportId(); }, [this] { return client.config.getSessionToken(); },
       [this](json p, std::int64_t) { return client.lifecycle.run("auth.login", std::move(p), client.identity.scope.loginGeneration()); },
       [this](std::int64_t g, std::optional<std::string> refresh, std::string token, std::string owner) {
         return applySessionCredentials(client.config, g, std::move(refresh), std::move(token), false, std::move(owner));
       },
       clock, makeRandomSource(7)}};
  int rejected = 0;
};

TEST_F(SessionAutoReloginPanel, SessionAutoReloginTwoRequestsRejectedAtOnceAreRepeatedAfterOneSignIn) {
  panel.control("/users", {{"email", "ada@example.test"}, {"password", kPassword}});
  // Installed before the manual sign-in, so that its log lines are searched for secrets too.
  test::LogCapture log;
  const json signedIn = client.signIn("ada@example.test", kPassword);
  const std::string first = signedIn["s"];
  const std::string owner = *extractUserId(signedIn["u"]);
  ASSERT_TRUE(test::waitFor(relogin.rememberCredentials(panel.airportId(), "ada@example.test", {}, owner, kPassword, first)));
  // The fault is used up by the first two "user.info" requests, so the repeats get through, and
  // "auth.login" is not affected.
  panel.control("/faults", {{"kind", "inner"}, {"action", "user.info"}, {"code", 2002},
                            {"reason", "session_missing_or_expired"}, {"times", 2}});

  const SharedTask<json> a{run()};
  const SharedTask<json> b{run()};
  // The rejections arrive over a real connection, which the fake clock does not drive. Advancing
  // before both are in and the attempt is scheduled would move time past nothing and leave the
  // attempt waiting.
  ASSERT_TRUE(test::waitUntil([&] { return rejected == 2; }));
  test::drainEvents();
  ASSERT_TRUE(relogin.currentAttempt());
  clock.advance(SessionAutoRelogin::kInteractiveJitter);
  const json answerA = test::waitFor(a.get());
  const json answerB = test::waitFor(b.get());
  EXPECT_EQ(answerA["c"], 0);
  EXPECT_EQ(answerB["d"]["u"]["email"], "ada@example.test");

  const auto logins = test::entriesOfAction(panel, "auth.login");
  ASSERT_EQ(logins.size(), 2u);  // the manual sign-in and one re-login
  const std::string renewed = *test::waitFor(client.config.getSessionToken());
  EXPECT_NE(renewed, first);
  EXPECT_EQ(logins[1]["request"]["p"], (json{{"e", "ada@example.test"}, {"k", kPassword}}));
  const auto reads = test::entriesOfAction(panel, "user.info");
  ASSERT_EQ(reads.size(), 4u);
  std::vector<std::string> tokens;
  for (const json& read : reads) tokens.push_back(read["request"]["s"]);
  // The order shows that neither request was repeated before the renewal: both old-token reads
  // come first, then one repeat of each with the new token.
  EXPECT_EQ(tokens, (std::vector<std::string>{first, first, renewed, renewed}));
  EXPECT_EQ(test::waitFor(store.load())->sessionDigest, reloginSessionDigest(renewed));
  for (const std::string& line : log.lines())
    for (const std::string& secret : {std::string(kPassword), first, renewed, reloginSessionDigest(renewed)})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace kq
