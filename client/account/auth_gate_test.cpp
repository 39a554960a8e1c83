// The start-up gate over a scripted account: the saved-session decision, the offline trust, the
// rejected session's teardown, the sign-out's teardown and the session guard, all in fake time.
#include "client/account/auth_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "client/account/testing/auth_gate_fixture.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using View = AuthGate::View;

using test::ScriptedUsers;

// Wires the gate to recorders: the account steps append their names to `steps`, so a test can
// compare a whole sequence and see order, omissions and repeats at once. The panel, clock, tunnel
// and token come from the base fixture.
class AuthGateTest : public test::AuthGateFixture {
 protected:
  // Builds a new set on each call, so a test can replace one part before it constructs its gate.
  // The callbacks capture the fixture, so successive gates in one test write to the same vectors.
  AuthGateParts parts() {
    AuthGateParts p = gateParts();
    p.forgetRelogin = [this]() -> QCoro::Task<bool> {
      steps.push_back("forget");
      co_return true;
    };
    p.signOutUnderway = [this] { return signOutMarked; };
    p.markSignOut = [this](bool underway) {
      steps.push_back(underway ? "mark" : "unmark");
      signOutMarked = underway;
    };
    // The name is recorded before the throw, so a failing step still shows: with `failing =
    // {"chat"}` the list ends in "chat". The name also serves as the exception's path, which lets
    // a test match the exact log text. The captures live in the closure, not in the coroutine
    // frame, so the stored function must outlive a running step.
    const auto step = [this](std::string name) {
      return [this, name]() -> QCoro::Task<void> {
        steps.push_back(name);
        if (failing.count(name)) throw FileSystemException("Deletion failed", name);
        co_return;
      };
    };
    // Keeps the reason in the recorded name, which is how a test tells a sign-out
    // ("intents:auth_logout") from a rejected session ("intents:auth_rejected").
    p.drainConnectIntents = [this](const std::string& reason) -> QCoro::Task<void> {
      steps.push_back("intents:" + reason);
      co_return;
    };
    p.resetChat = step("chat");
    // Off by default, which leaves both parts empty and keeps bundle entries out of the exact step
    // lists that other tests compare.
    if (withBundles) {
      p.startBundleRuntimeScope = [this](std::function<bool()> loggingOut) -> QCoro::Task<void> {
        // Asks the gate's predicate at the moment of the start. A start during a sign-out gets a
        // different name, so it would not count as "bundles:start".
        steps.push_back(loggingOut() ? "bundles:start while signing out" : "bundles:start");
        co_return;
      };
      p.endBundleRuntimeScope = [this] { steps.push_back("bundles:end"); };
    }
    p.resetDevice = step("device");
    p.serverLogout = step("logout");
    p.clearCredentials = step("credentials");
    p.clearAccountCaches = step("caches");
    p.clearRoutingRulesCache = step("routing rules");
    // Not a step of clearing a session, hence absent from kClearingOrder: it belongs to a sign-in
    // whose account differs from the previous one.
    p.purgeRuleSubscriptionData = step("rule purge");
    // Joins stage and detail into one string, so the stage "auth.session.offline_trust.expired"
    // with the detail "73h" is stored with "=" between them.
    p.mark = [this](const std::string& stage, const std::string& detail) {
      marks.push_back(detail.empty() ? stage : stage + "=" + detail);
    };
    // Shares `marks` with the stages, so `marks.back()` can show that the completion came last.
    p.completeTimeline = [this](const std::string& stage) { marks.push_back("complete:" + stage); };
    p.debugLog = [this](const std::string& line) { debug.push_back(line); };
    p.showError = [this](const std::string& text) { errors.push_back(text); };
    p.sessionEndedTraceId = [](std::exception_ptr) -> std::optional<std::string> { return "trace-1"; };
    p.requestFailureText = [] { return std::string("Request failed"); };
    return p;
  }

  // Assigning the new gate destroys the previous one, but the fixture's token, cache and recorded
  // lists carry over. A test that calls this in a loop has to reset what it compares.
  void start() {
    gate = std::make_unique<AuthGate>(parts());
    gate->initState();
    test::drainEvents();
  }

  // Matches the whole string, detail included: "auth.session.request.retry.skipped" alone would
  // not find the stored "auth.session.request.retry.skipped=budget".
  bool marked(const std::string& mark) const { return std::find(marks.begin(), marks.end(), mark) != marks.end(); }
  // Counts from the fixture's clock, not the system's, so `nowMs(10h)` is exactly ten hours before
  // the test's present and `lastValidated` can be compared for equality.
  std::int64_t nowMs(std::chrono::hours ago = 0h) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - ago).time_since_epoch()).count();
  }

  std::vector<std::string> steps, marks, debug, errors;
  std::set<std::string> failing;  // steps that fail
  bool signOutMarked = false;  // the durable mark of a sign-out under way
  bool withBundles = false;    // the policy bundles' scope steps are wired
};

// The order of clearSessionState() in a sign-out without bundles. A failure of the first two
// entries aborts it; from "device" on a failure is logged and the next step runs. "caches" and
// "routing rules" are two halves of one step, so a failure of the first skips the second.
const std::vector<std::string> kClearingOrder = {"intents:auth_logout", "chat",   "device",       "logout",
                                                 "credentials",         "caches", "routing rules"};

TEST_F(AuthGateTest, WithoutASavedTokenTheSignInScreenComesWithoutARequest) {
  token.reset();
  start();
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_EQ(users.calls, 0);
  EXPECT_TRUE(marked("auth.session.absent"));
  EXPECT_EQ(marks.back(), "complete:startup.unauthenticated");
  EXPECT_FALSE(gate->autoConnectClaim());
}

TEST_F(AuthGateTest, ValidOfflineTrustShowsTheShellAtOnceAndVerifiesBehindIt) {
  lastValidated = nowMs(10h);
  // The request stays unanswered until release(), which holds the gate between the optimistic
  // shell and the panel's answer.
  users.answer = ScriptedUsers::Answer::hang;
  start();
  EXPECT_EQ(gate->view(), View::shell);
  EXPECT_TRUE(marked("auth.session.verify.optimistic"));
  EXPECT_TRUE(marked("auth.session.verify.background.schedule"));
  // Nothing that needs a verified session runs before the panel has answered.
  EXPECT_EQ(registrations, 0);
  EXPECT_TRUE(autoConnects.empty());
  ASSERT_FALSE(users.held.empty());
  users.release();
  test::drainEvents();
  EXPECT_EQ(registrations, 1);
  ASSERT_EQ(autoConnects.size(), 1u);
  // The accepted answer renews the trust: the stamp moves from ten hours ago to the present.
  EXPECT_EQ(lastValidated, nowMs());
}

TEST_F(AuthGateTest, AnExpiredTrustWithThePanelDownKeepsTheSessionUnverified) {
  lastValidated = nowMs(73h);
  users.answer = ScriptedUsers::Answer::unreachable;
  start();
  EXPECT_EQ(gate->view(), View::shell);
  EXPECT_EQ(users.calls, 2);  // the first attempt and its retry
  EXPECT_TRUE(marked("auth.session.request.network_failed"));
  EXPECT_TRUE(marked("auth.session.request.retry.failed=network"));
  EXPECT_TRUE(marked("auth.session.offline_trust.expired=73h"));
  EXPECT_TRUE(marked("auth.session.verify.done=unverified"));
  EXPECT_TRUE(marked("auth.session.verify.background.deferred"));
  EXPECT_EQ(registrations, 0);
  // An unreachable panel says nothing about the session, so, unlike a rejection, it must not start
  // a teardown.
  EXPECT_TRUE(steps.empty());
}

TEST_F(AuthGateTest, TheRetryGetsWhatIsLeftOfTheBudget) {
  struct Case {
    std::chrono::milliseconds spent;
    std::optional<std::chrono::milliseconds> retry;  // none: skipped
  };
  // The first attempt times out after 5000 ms, and the retry gets the rest of 19000 ms: 2000 +
  // 5000 leaves 12000, and 7000 + 5000 leaves 7000. With 13500 + 5000 just 500 ms are left and no
  // retry starts.
  for (const Case& c : {Case{2000ms, 12000ms}, Case{7000ms, 7000ms}, Case{13500ms, std::nullopt}}) {
    SCOPED_TRACE(c.spent.count());
    marks.clear();
    // Lets go of a request the previous case left hanging before this case makes its own.
    users.release();
    users.answer = ScriptedUsers::Answer::hang;
    AuthGateParts p = parts();
    // Uses up part of the budget ahead of the first request, by sleeping on the same fake clock
    // that the test advances.
    p.refreshAuthCache = [this, spent = c.spent]() -> QCoro::Task<void> { co_await clock.sleep(spent); };
    gate = std::make_unique<AuthGate>(std::move(p));
    gate->initState();
    clock.advance(c.spent);
    clock.advance(5000ms);
    EXPECT_TRUE(marked("auth.session.request.timeout")) << ::testing::PrintToString(marks);
    if (!c.retry) {
      EXPECT_TRUE(marked("auth.session.request.retry.skipped=budget"));
      EXPECT_FALSE(marked("auth.session.request.retry.start"));
    } else {
      ASSERT_TRUE(marked("auth.session.request.retry.start"));
      // One millisecond short and then the last one, which pins the retry's limit exactly instead
      // of only bounding it from above.
      clock.advance(*c.retry - 1ms);
      EXPECT_FALSE(marked("auth.session.request.retry.timeout"));
      clock.advance(1ms);
      EXPECT_TRUE(marked("auth.session.request.retry.timeout"));
    }
    // No answer and no offline trust: the session is kept and verified later.
    EXPECT_EQ(gate->view(), View::shell);
    // The old gate goes before the next case clears `marks`, so the two never record into the same
    // list at once.
    gate.reset();
  }
}

TEST_F(AuthGateTest, ARejectedSessionIsTornDownBeforeTheSignInScreen) {
  users.answer = ScriptedUsers::Answer::reject;
  connected = true;
  start();
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_TRUE(marked("auth.session.request.rejected"));
  EXPECT_TRUE(marked("auth.session.teardown.tunnel_stopped"));
  EXPECT_TRUE(marked("auth.session.teardown.ready"));
  EXPECT_TRUE(marked("auth.session.verify.done=invalid"));
  // Differs from kClearingOrder only in the reason. There is no "mark", "forget" or "unmark",
  // because teardownRejectedSession() touches neither the sign-out mark nor the re-login data.
  const std::vector<std::string> expected = {"intents:auth_rejected", "chat",   "device",       "logout",
                                             "credentials",           "caches", "routing rules"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(fences.boundedTeardownsInFlight, 0);
  // No sign-in happened in this run: the rejection posts no session-ended notice.
  EXPECT_FALSE(gate->sessionEndedNotice().value());
}

TEST_F(AuthGateTest, ARejectedSessionWhoseTunnelWillNotStopIsRetainedInTheShell) {
  users.answer = ScriptedUsers::Answer::reject;
  connected = true;
  tunnelStops = false;
  start();
  // Gives a waiting teardown step time to run out. An error and a tunnel still up both give
  // `stillConnected = true`, so the cleanup is skipped and `steps` stays empty.
  clock.advance(kTeardownStepLimit);
  EXPECT_EQ(gate->view(), View::shell);
  EXPECT_TRUE(gate->rejectedSessionRetained());
  EXPECT_TRUE(marked("auth.session.teardown.pending"));
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(registrations, 0);
  // The shell alone does not mean a usable session: a retained one yields neither an auto-connect
  // claim nor a guard.
  EXPECT_FALSE(gate->autoConnectClaim());
  EXPECT_FALSE(gate->sessionGuard());
}

TEST_F(AuthGateTest, TheSessionEndedNoticeFollowsOnlyARejectionSoonAfterASignIn) {
  // A rejection 60 s after the sign-in posts the notice and one 121 s after it does not, so the
  // window ends somewhere between the two.
  for (const auto& [after, posted] : {std::pair{60s, true}, std::pair{121s, false}}) {
    SCOPED_TRACE(after.count());
    token.reset();
    start();
    ASSERT_EQ(gate->view(), View::signIn);
    test::waitFor(gate->onLoginSuccess());
    ASSERT_EQ(gate->view(), View::shell);
    clock.advance(after);
    users.answer = ScriptedUsers::Answer::reject;
    gate->onSessionRejected();
    test::drainEvents();
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_EQ(gate->sessionEndedNotice().value().has_value(), posted);
    if (posted) {
      EXPECT_EQ(*gate->sessionEndedNotice().value(), "trace-1");
    }
    // Without this the next round would begin with a panel that rejects.
    users.answer = ScriptedUsers::Answer::accept;
  }
}

TEST_F(AuthGateTest, SignOutClearsTheAccountOnlyOnceTheTunnelIsDown) {
  lastValidated = nowMs(1h);
  connected = true;
  start();
  ASSERT_EQ(gate->view(), View::shell);
  // Taken before the sign-out, so a larger value afterwards shows that logout() moved the cache on
  // to a new generation.
  const std::int64_t generation = cache.generation();
  test::waitFor(gate->logout());
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_FALSE(connected);
  EXPECT_GT(cache.generation(), generation);
  // Marked under way before its first write, the mark gone once it has ended.
  std::vector<std::string> expected = {"mark", "forget"};
  // "forget" precedes the clearing steps although it is spawned detached, since logout() launches
  // it before it begins the teardown.
  expected.insert(expected.end(), kClearingOrder.begin(), kClearingOrder.end());
  expected.push_back("unmark");
  EXPECT_EQ(steps, expected);
  EXPECT_FALSE(signOutMarked);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(gate->logoutInProgress());
}

TEST_F(AuthGateTest, TheBundleScopeStartsWithAConfirmedSessionAndEndsWithTheAccountAfterTheTunnel) {
  withBundles = true;
  lastValidated = nowMs(1h);
  connected = true;
  start();
  ASSERT_EQ(gate->view(), View::shell);
  test::drainEvents();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "bundles:start"), 1);
  // Drops the start-up's entries, so the positions below are those of the sign-out alone.
  steps.clear();
  test::waitFor(gate->logout());
  // Returns an index, or `steps.size()` for a name that was not recorded. The ASSERT_LT therefore
  // establishes that "bundles:end" is present before its position is compared.
  auto at = [&](const char* name) { return std::find(steps.begin(), steps.end(), name) - steps.begin(); };
  ASSERT_LT(at("bundles:end"), static_cast<long>(steps.size()));
  EXPECT_LT(at("chat"), at("bundles:end"));
  EXPECT_LT(at("bundles:end"), at("device"));
  EXPECT_FALSE(connected);
}

// A sign-out an earlier run began and did not end (it was killed meanwhile): the next start
// finishes it before it looks at the saved session, whether or not the session token was already
// cleared, and comes up signed out without asking the panel about the old session.
TEST_F(AuthGateTest, ASignOutAnEarlierRunLeftUnderWayIsFinishedBeforeTheSignInScreen) {
  for (const bool tokenLeft : {true, false}) {
    SCOPED_TRACE(tokenLeft ? "the session token left" : "the session token already cleared");
    token = tokenLeft ? std::optional<std::string>("session-token") : std::nullopt;
    // One hour old, so the offline trust would otherwise be enough to open the shell; the pending
    // mark has to win over it.
    lastValidated = nowMs(1h);
    signOutMarked = true;
    steps.clear();
    marks.clear();
    users.calls = 0;
    const std::int64_t generation = cache.generation();
    start();
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_EQ(users.calls, 0);
    // No "mark" here: the flag is still set from the earlier run and finishSignOutLeftUnderWay()
    // only clears it. This path awaits "forget" instead of spawning it.
    std::vector<std::string> expected = {"forget"};
    expected.insert(expected.end(), kClearingOrder.begin(), kClearingOrder.end());
    expected.push_back("unmark");
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(signOutMarked);
    EXPECT_GT(cache.generation(), generation);
    EXPECT_TRUE(marked("auth.session.sign_out.resumed"));
    EXPECT_EQ(marks.back(), "complete:startup.unauthenticated");
    EXPECT_FALSE(gate->autoConnectClaim());
    EXPECT_FALSE(gate->logoutInProgress());
    EXPECT_EQ(registrations, 0);
  }
}

// When the finishing fails part-way, the mark stays for the next start, and this one still does
// not come up in the old session.
TEST_F(AuthGateTest, AnUnfinishedSignOutThatFailsAgainStaysMarkedAndTheStartIsSignedOut) {
  lastValidated = nowMs(1h);
  signOutMarked = true;
  // The chat reset runs outside the loop that logs failures and goes on, so its exception leaves
  // clearSessionState() and skips the call that would remove the mark.
  failing = {"chat"};
  start();
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_EQ(users.calls, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"forget", "intents:auth_logout", "chat"}));
  EXPECT_TRUE(signOutMarked);
  EXPECT_FALSE(gate->logoutInProgress());
}

TEST_F(AuthGateTest, SignOutWithATunnelThatWillNotStopKeepsTheShellAndEveryCredential) {
  lastValidated = nowMs(1h);
  connected = true;
  tunnelStops = false;
  start();
  // Kept without waiting: the coroutine has already run up to its wait for the tunnel, with
  // `loading_` set, which is why the splash shows next.
  auto logout = gate->logout();
  EXPECT_EQ(gate->view(), View::splash);
  // A second sign-out meanwhile is ignored.
  test::waitFor(gate->logout());
  // Ends the first sign-out's wait. The second returned at once on `logoutInProgress_`, before it
  // could record another "mark".
  clock.advance(kTeardownStepLimit);
  test::waitFor(std::move(logout));
  EXPECT_EQ(gate->view(), View::shell);
  // The account stays signed in, so no sign-out is left under way either.
  EXPECT_EQ(steps, (std::vector<std::string>{"mark", "forget", "unmark"}));
  EXPECT_FALSE(signOutMarked);
  // One message from the sign-out that gave up, none from the one that was ignored.
  ASSERT_EQ(errors.size(), 1u);
  // Looks for two fragments because the error's own text stands between them in the line.
  const bool stillConnected = std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
    return line.find("Logout tunnel teardown incomplete") != std::string::npos &&
           line.find(", stillConnected=true") != std::string::npos;
  });
  EXPECT_TRUE(stillConnected);
  EXPECT_EQ(fences.boundedTeardownsInFlight, 0);
}

// The routing-rules cache goes with the account caches, after them; the first failure ends that
// step, and the sign-in or sign-out goes on.
TEST_F(AuthGateTest, TheRoutingRulesCacheIsClearedWithTheAccountCaches) {
  struct Row {
    const char* name;
    bool signIn;  // else a sign-out
    std::set<std::string> failing;
    std::vector<std::string> steps;  // from the account caches on (a sign-out's end mark last)
    std::string debugLine;
  };
  // The expected log text follows from the step recorder: the step's name becomes the path, so a
  // failing "caches" reads "path = 'caches'". After a failed cache step "unmark" still follows,
  // because the sign-out itself has succeeded.
  const Row rows[] = {
      {"sign-in", true, {}, {"caches", "routing rules"}, ""},
      {"sign-in, routing rules fail", true, {"routing rules"}, {"caches", "routing rules"},
       "[AuthGate] cache clear on login failed (non-fatal): FileSystemException: Deletion failed, path = 'routing rules'"},
      {"sign-in, account caches fail", true, {"caches"}, {"caches"},
       "[AuthGate] cache clear on login failed (non-fatal): FileSystemException: Deletion failed, path = 'caches'"},
      {"sign-out", false, {}, {"caches", "routing rules", "unmark"}, ""},
      {"sign-out, routing rules fail", false, {"routing rules"}, {"caches", "routing rules", "unmark"},
       "[AuthGate] Account cache clear failed on logout: FileSystemException: Deletion failed, path = 'routing rules'"},
      {"sign-out, account caches fail", false, {"caches"}, {"caches", "unmark"},
       "[AuthGate] Account cache clear failed on logout: FileSystemException: Deletion failed, path = 'caches'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a token the start leads to the sign-in screen, where a sign-in can complete; with
    // one, and a trust of one hour, it leads to the shell, from which to sign out.
    token = row.signIn ? std::nullopt : std::optional<std::string>("session-token");
    lastValidated = nowMs(1h);
    start();
    steps.clear();
    debug.clear();
    // Set only after the start, and cleared at the end of the round, so the failure hits the
    // sign-in or sign-out under test and not a start-up.
    failing = row.failing;
    if (row.signIn) {
      test::waitFor(gate->onLoginSuccess());
      EXPECT_EQ(gate->view(), View::shell);
    } else {
      test::waitFor(gate->logout());
      EXPECT_EQ(gate->view(), View::signIn);
    }
    // Keeps the tail from "caches" on, which leaves out the entries before it that differ between
    // a sign-in and a sign-out.
    const auto from = std::find(steps.begin(), steps.end(), "caches");
    EXPECT_EQ(std::vector<std::string>(from, steps.end()), row.steps);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), row.debugLine), row.debugLine.empty() ? 0 : 1);
    failing.clear();
  }
}

// Another account's sign-in purges the leaving one's rule subscription data, so its queued uploads
// never reach the new account; the same account again keeps it, and a failed purge ends no sign-in.
TEST_F(AuthGateTest, ASignInOfAnotherAccountPurgesTheRuleSubscriptionData) {
  token = std::nullopt;
  start();
  // Runs one full visit, sign-in to sign-out, and returns how often the purge ran in it. The list
  // is cleared first, so the count belongs to this visit alone.
  const auto signIn = [this](const std::string& owner) {
    steps.clear();
    // The generation is read anew each time, because the sign-out at the end of the previous visit
    // advanced it.
    EXPECT_TRUE(cache.setUserId(nlohmann::ordered_json(owner), cache.generation()));
    test::waitFor(gate->onLoginSuccess());
    EXPECT_EQ(gate->view(), View::shell);
    const auto purges = std::count(steps.begin(), steps.end(), "rule purge");
    test::waitFor(gate->logout());
    EXPECT_EQ(gate->view(), View::signIn);
    return purges;
  };
  EXPECT_EQ(signIn("alice"), 0);  // the first account of this run
  EXPECT_EQ(signIn("alice"), 0);
  // The previous visit was alice's, so bob's is a change of account and purges once.
  EXPECT_EQ(signIn("bob"), 1);
  // The return to alice is a change again. The failing purge is still counted, as its name is
  // recorded before the throw, and the helper's own check for the shell shows that the sign-in
  // went through.
  failing = {"rule purge"};
  EXPECT_EQ(signIn("alice"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "[AuthGate] Rule subscription purge on account change failed: FileSystemException: Deletion "
                       "failed, path = 'rule purge'"),
            1);
}

TEST_F(AuthGateTest, ASignInCompletingDuringASignOutIsIgnored) {
  lastValidated = nowMs(1h);
  tunnelStops = false;
  start();
  // Stays suspended on the tunnel, so the login completion below arrives while `logoutInProgress_`
  // is set.
  auto logout = gate->logout();
  test::waitFor(gate->onLoginSuccess());
  EXPECT_EQ(gate->view(), View::splash);
  EXPECT_TRUE(std::find(debug.begin(), debug.end(), "[AuthGate] Ignoring login completion during logout") != debug.end());
  clock.advance(kTeardownStepLimit);
  // Sees the sign-out through to its end, so it is not left suspended when the test finishes.
  test::waitFor(std::move(logout));
}

TEST_F(AuthGateTest, TheSessionGuardEndsWithTheAirportTheLoginOrASignOut) {
  lastValidated = nowMs(1h);
  start();
  for (const std::string change : {"airport", "login", "logout"}) {
    SCOPED_TRACE(change);
    // Taken afresh each round, since a guard is tied to the state at the time it was issued. After
    // the "login" round the old guard stays false, while a new one accepts the new generation.
    std::optional<std::function<bool()>> guard = gate->sessionGuard();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)());
    if (change == "airport") {
      airport = "AIRPORT_FFFFFFFFFFFF";
      EXPECT_FALSE((*guard)());
      airport = "AIRPORT_0123456789AB";
    } else if (change == "login") {
      // Stands in for a new login, which the guard notices through the cache's generation.
      cache.nextGeneration();
      EXPECT_FALSE((*guard)());
    } else {
      tunnelStops = false;
      auto logout = gate->logout();
      // False while the tunnel is still being stopped: by then logout() has set
      // `logoutInProgress_` and advanced the generation.
      EXPECT_FALSE((*guard)());
      clock.advance(kTeardownStepLimit);
      test::waitFor(std::move(logout));
    }
  }
}

TEST_F(AuthGateTest, ALoginChangeDuringTheForegroundCheckBecomesAnIssue) {
  users.answer = ScriptedUsers::Answer::hang;
  start();
  ASSERT_EQ(gate->view(), View::splash);
  // Moves the generation on while the request is held, so the answer released next belongs to a
  // login that is no longer current. The check ends as an issue and does not open the shell on it.
  cache.nextGeneration();
  users.release();
  test::drainEvents();
  EXPECT_EQ(gate->view(), View::issue);
  EXPECT_NE(errorText(gate->issue()).find("Session verification superseded"), std::string::npos);
  EXPECT_TRUE(gate->issueModel().canRetry);
  // Retry runs the check again; this time the panel answers.
  users.answer = ScriptedUsers::Answer::accept;
  gate->retry();
  test::drainEvents();
  EXPECT_EQ(gate->view(), View::shell);
}

TEST_F(AuthGateTest, AStepPastItsUiDeadlineShowsTheSlowIssueAndRechecksWhenItEnds) {
  Completer<void> slow;
  AuthGateParts p = parts();
  p.prerequisites = slow.future();
  gate = std::make_unique<AuthGate>(std::move(p));
  gate->initState();
  // Reaches the deadline with `slow` still open; the mark below shows the limit as 20000 ms.
  clock.advance(AuthGate::kUiDeadline);
  EXPECT_EQ(gate->view(), View::issue);
  EXPECT_TRUE(gate->issueModel().slow);
  EXPECT_TRUE(marked("auth_gate.environment.slow=Startup environment initialization exceeded 20000ms"));
  // The late result is not lost: completing the step makes the gate check again and leave the
  // issue without a retry by the user.
  slow.complete();
  test::drainEvents();
  EXPECT_TRUE(marked("auth_gate.environment.late_ready"));
  EXPECT_EQ(gate->view(), View::shell);
}

TEST_F(AuthGateTest, AFailedSecurityStartUpIsARetryableIssue) {
  AuthGateParts p = parts();
  // Reports the failure as an outcome, not as an exception; its text has to reach the issue.
  p.securityInitialize = []() -> QCoro::Task<SecurityOutcome> { co_return SecurityOutcome{false, "store locked"}; };
  gate = std::make_unique<AuthGate>(std::move(p));
  gate->initState();
  test::drainEvents();
  EXPECT_EQ(gate->view(), View::issue);
  EXPECT_EQ(errorText(gate->issue()).find("store locked") != std::string::npos, true);
  EXPECT_TRUE(gate->issueModel().canRetry);
  // The gate stopped at the security step, before it asked the panel.
  EXPECT_EQ(users.calls, 0);
}

TEST_F(AuthGateTest, TheDeviceLimitDialogIsShownOnceAtATimeAndOpensTheDevicePage) {
  std::vector<std::string> shown;
  std::vector<Completer<bool>> answers;
  int devicePages = 0;
  AuthGateParts p = parts();
  p.deviceLimitDialog = [&](std::string message) -> QCoro::Task<bool> {
    shown.push_back(message);
    answers.emplace_back();
    // Copied out of the vector before the wait, because a later `emplace_back` can move the
    // elements and leave a reference to one dangling.
    SharedTask<bool> answer = answers.back().future();
    co_return co_await answer;
  };
  p.openDeviceManagement = [&] { ++devicePages; };
  gate = std::make_unique<AuthGate>(std::move(p));
  gate->initState();
  test::drainEvents();
  gate->showDeviceLimitNotice("  Max 5 devices allowed ");
  // Arrives before the first dialog has been answered and adds no second one. The expected text
  // also shows that the message was trimmed.
  gate->showDeviceLimitNotice("Max 5 devices allowed");
  test::drainEvents();
  ASSERT_EQ(shown, std::vector<std::string>{"Max 5 devices allowed"});
  answers[0].complete(true);
  test::drainEvents();
  EXPECT_EQ(devicePages, 1);
  // Cleared once the dialog is answered; a flag left set would suppress later reports.
  EXPECT_FALSE(gate->deviceLimitNoticeScheduled());
  // Once it has closed, the next report shows it again; "Cancel" opens nothing.
  gate->showDeviceLimitNotice("again");
  test::drainEvents();
  ASSERT_EQ(shown.size(), 2u);
  answers[1].complete(false);
  test::drainEvents();
  EXPECT_EQ(devicePages, 1);
}

}  // namespace
}  // namespace kq
