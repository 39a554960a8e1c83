// The 12-hour renewal of a signed-in session over a real preferences file in fake time: one attempt
// per session and interval whatever the answer, the guard after every wait, the session-ending
// answer, and the attempt times of old sessions dropped.
#include "client/account/session_refresher.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/async/shared_task.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/provider_selection.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The entry takes its route fields from the client's own catalogue, so it agrees with what the
// client expects. With false the decision is still "use_v3" but the mutation list is empty, which
// isolates the missing entry as the reason for a refusal.
json selectionWith(bool refreshListed) {
  json mutations = json::array();
  if (refreshListed) {
    const MutationRouteExpectation route = MutationRouteExpectation::of(*ClientMutationCatalogue::lookup("session.refresh"));
    mutations.push_back({{"action", "session.refresh"},
                         {"path", route.path},
                         {"requires_session", route.requiresSession},
                         {"durable", route.durable},
                         {"max_response_bytes", route.maxResponseBytes}});
  }
  return {{"decision", "use_v3"}, {"identity_mutations", mutations}};
}

// Wires a SessionRefresher to fake parts that read the fixture's fields at call time. A test
// changes identity, selection, answer or clock between runs and then checks the counters and the
// real preferences file.
class SessionRefresherTest : public ::testing::Test {
 public:
  enum class Answer { refreshed, unreachable, sessionEnded, hang };

  SessionRefresherTest() {
    SessionRefresherParts parts;
    parts.loadIdentity = [this]() -> QCoro::Task<std::optional<SessionRefreshIdentity>> {
      // Copied when the refresher asks, so a change made by a test takes effect on the next run
      // without building a new refresher.
      std::optional<SessionRefreshIdentity> current = identity;
      co_return current;
    };
    parts.loadSelection = [this](SessionRefreshIdentity) -> QCoro::Task<std::optional<json>> {
      std::optional<json> current = selection;
      co_return current;
    };
    parts.sendRefresh = [this](SessionRefreshIdentity, json) { return send(); };
    parts.preferences = [this]() -> PreferencesStore& { return prefs; };
    parts.clock = &clock;
    parts.resultHook = [this](bool refreshed, std::int64_t expiresIn) { results.emplace_back(refreshed, expiresIn); };
    refresher = std::make_unique<SessionRefresher>(std::move(parts));
  }

  void TearDown() override {
    // A send left hanging by a test is released here, while the fixture's members still exist for
    // the resumed coroutine to use.
    if (!held.isCompleted()) held.complete();
    test::drainEvents();
  }

  QCoro::Task<json> send() {
    // Counted before the outcome is chosen, so a send that throws or hangs counts as well.
    ++sends;
    switch (answer) {
      case Answer::refreshed:
        co_return answerData;
      case Answer::unreachable:
        throw SocketException("Connection refused");
      case Answer::sessionEnded:
        throw EncryptedHttpException(EncryptedHttpException::Fields{"session expired", endedCode, endedAsBusiness});
      case Answer::hang:
        break;
    }
    // The hanging send stays suspended until a test or TearDown completes held; after that it
    // answers like a successful one.
    SharedTask<void> wait = held.future();
    co_await wait;
    co_return answerData;
  }

  // One run with a guard that turns false at its `failAt`-th question (1-based; 0 = never).
  void runOnce(int failAt = 0) {
    // The guard is copied on its way from run() to attempt(), so the count lives behind a shared
    // pointer and the copies continue one sequence. With failAt 3 the first two questions give 1 <
    // 3 and 2 < 3, both true, and the third gives 3 < 3, false.
    auto asked = std::make_shared<int>(0);
    std::function<bool()> guard = [asked, failAt] { return failAt == 0 || ++*asked < failAt; };
    std::function<QCoro::Task<void>()> ended = [this]() -> QCoro::Task<void> {
      ++reverifications;
      co_return;
    };
    test::waitFor(refresher->run(std::move(guard), std::move(ended)));
  }

  std::string key() const { return sessionRefreshAttemptKey(*identity); }

  test::FakeClock clock;
  test::TempDir dir;
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  std::optional<SessionRefreshIdentity> identity = SessionRefreshIdentity{"airport-1", "device-1", "token-1", 3};
  std::optional<json> selection = selectionWith(true);
  Answer answer = Answer::refreshed;
  json answerData = {{"refreshed", true}, {"expires_in_s", 86400}};
  int endedCode = 2002;
  bool endedAsBusiness = true;
  Completer<void> held;
  int sends = 0;
  int reverifications = 0;
  std::vector<std::pair<bool, std::int64_t>> results;
  // Declared last and so destroyed first: it holds a pointer to clock and callbacks that use the
  // other members.
  std::unique_ptr<SessionRefresher> refresher;
};

TEST_F(SessionRefresherTest, AttemptKeyIsTheHashOfTheCompactTriple) {
  // Pinned as a literal because the key is stored between runs: a change to the prefix, the order
  // of the parts or the JSON form would make existing attempt times unfindable.
  EXPECT_EQ(key(), "session_refresh_attempt_v1_eb9b579e86657257f67eea74265383bb48280ae3bbada47f32effdcbf9a78f81");
  SessionRefreshIdentity otherLogin = *identity;
  otherLogin.loginGeneration = 9;
  EXPECT_EQ(sessionRefreshAttemptKey(otherLogin), key());
  SessionRefreshIdentity otherToken = *identity;
  otherToken.sessionToken = "token-2";
  EXPECT_NE(sessionRefreshAttemptKey(otherToken), key());
}

// Whatever the first answer, the session is not asked again within 12 hours, and is asked again
// after them; a new session token is a new session.
TEST_F(SessionRefresherTest, OneAttemptPerSessionAndInterval) {
  for (const Answer first : {Answer::refreshed, Answer::unreachable}) {
    SCOPED_TRACE(static_cast<int>(first));
    // Each round gets its own token, "token-0" and then "token-1", so the time stored by the first
    // round does not throttle the second.
    identity->sessionToken = "token-" + std::to_string(static_cast<int>(first));
    sends = 0;
    answer = first;
    runOnce();
    EXPECT_EQ(sends, 1);
    // The time is stored for the unreachable answer too, since it is written before the send.
    EXPECT_EQ(prefs.getInt(key()), std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
    answer = Answer::refreshed;
    // Tests both sides of the limit: at 12 h minus 1 ms the run is refused, and the further
    // millisecond makes it exactly 12 h, which is allowed.
    clock.advance(12h - 1ms);
    runOnce();
    EXPECT_EQ(sends, 1);
    clock.advance(1ms);
    runOnce();
    EXPECT_EQ(sends, 2);
    // The clock stands still here, so only the changed key can let the third send through.
    identity->sessionToken += "-renewed";
    runOnce();
    EXPECT_EQ(sends, 3);
  }
  EXPECT_EQ(reverifications, 0);
}

TEST_F(SessionRefresherTest, AnAttemptTimeInTheFutureCountsAsRecent) {
  // One hour ahead makes the elapsed time -3,600,000 ms, which is below the interval, so the run
  // stops.
  ASSERT_TRUE(prefs.setInt(key(), std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() + 1h).time_since_epoch()).count()));
  runOnce();
  EXPECT_EQ(sends, 0);
}

// Nothing is sent and nothing written without a full identity or a selection that admits the
// mutation.
TEST_F(SessionRefresherTest, NoAttemptWithoutIdentityOrAdmittingSelection) {
  const struct {
    const char* name;
    std::function<void(SessionRefresherTest&)> change;
  } cases[] = {
      {"no identity", [](SessionRefresherTest& t) { t.identity.reset(); }},
      {"no token", [](SessionRefresherTest& t) { t.identity->sessionToken.clear(); }},
      {"no device id", [](SessionRefresherTest& t) { t.identity->deviceId.clear(); }},
      {"no airport", [](SessionRefresherTest& t) { t.identity->airportId.clear(); }},
      {"no configuration", [](SessionRefresherTest& t) { t.selection.reset(); }},
      {"not listed", [](SessionRefresherTest& t) { t.selection = selectionWith(false); }},
      {"not V3", [](SessionRefresherTest& t) { (*t.selection)["decision"] = "use_v2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that one change alone is responsible for the refusal.
    identity = SessionRefreshIdentity{"airport-1", "device-1", "token-1", 3};
    selection = selectionWith(true);
    c.change(*this);
    runOnce();
    EXPECT_EQ(sends, 0);
    // The preferences are shared by the cases and must stay wholly empty, which also shows that no
    // case stops after the write.
    EXPECT_TRUE(prefs.keys().empty());
  }
}

// The guard is asked before the identity, after it, after the selection, after the preferences
// read and after the write: a guard that fails at any of them sends nothing and leaves no time.
TEST_F(SessionRefresherTest, AFailingGuardLeavesNoAttemptTime) {
  for (int failAt = 1; failAt <= 5; ++failAt) {
    SCOPED_TRACE(failAt);
    runOnce(failAt);
    EXPECT_EQ(sends, 0);
    // For failAt 1 to 4 the time is never written; at 5 it is written and removed again. That is
    // also why the rounds need no cleanup between them.
    EXPECT_FALSE(prefs.contains(key()));
  }
  // A successful answer leads to just five questions, so the sixth, asked only after a
  // session-ending failure, never comes up.
  runOnce(6);  // the guard only fails after the send now
  EXPECT_EQ(sends, 1);
}

// Only code 2002 as a trusted session-ending answer hands over to the re-verification, and only
// while the guard holds.
TEST_F(SessionRefresherTest, OnlyASessionEndedAnswerReverifies) {
  // The last row fails the guard at its sixth question, the one between the session-ending answer
  // and the callback. The two rows before it each spoil one half of the session-ended test: the
  // business flag, then the code.
  const struct {
    int code;
    bool business;
    int failAt;
    int reverifications;
  } cases[] = {
      {2002, true, 0, 1}, {2002, false, 0, 0}, {3002, true, 0, 0}, {2002, true, 6, 0},
  };
  answer = Answer::sessionEnded;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.business ? " business" : "") + " guard " + std::to_string(c.failAt));
    // The clock does not move, so the time left by the previous case would otherwise stop this one
    // before its send.
    prefs.remove(key());
    reverifications = 0;
    endedCode = c.code;
    endedAsBusiness = c.business;
    runOnce(c.failAt);
    EXPECT_EQ(reverifications, c.reverifications);
    // The attempt time stays in each case, even when the session has ended.
    EXPECT_TRUE(prefs.contains(key()));
  }
}

TEST_F(SessionRefresherTest, TheAnswerReachesTheHookOnlyWhenWellTyped) {
  // A false flag and a zero lifetime are still well typed and are delivered. The text "yes", the
  // fraction 36.5 and a missing lifetime are not, and the run then ends without calling the hook.
  const struct {
    json data;
    bool delivered;
  } cases[] = {
      {{{"refreshed", true}, {"expires_in_s", 3600}}, true},
      {{{"refreshed", false}, {"expires_in_s", 0}}, true},
      {{{"refreshed", "yes"}, {"expires_in_s", 3600}}, false},
      {{{"refreshed", true}, {"expires_in_s", 36.5}}, false},
      {{{"refreshed", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    prefs.remove(key());
    results.clear();
    answerData = c.data;
    runOnce();
    // An assertion rather than an expectation, because the element is read just below.
    ASSERT_EQ(results.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(results[0], std::make_pair(c.data["refreshed"].get<bool>(), c.data["expires_in_s"].get<std::int64_t>()));
    }
  }
}

TEST_F(SessionRefresherTest, OneRefreshPerSessionAtATime) {
  answer = Answer::hang;
  std::function<QCoro::Task<void>()> ended = []() -> QCoro::Task<void> { co_return; };
  // Not awaited yet: the run goes as far as the hanging send and keeps its key in the in-flight
  // set meanwhile.
  auto first = refresher->run([] { return true; }, ended);
  test::drainEvents();
  ASSERT_EQ(sends, 1);
  EXPECT_TRUE(refresher->inFlight(key()));
  prefs.remove(key());  // not the time throttle that stops the second one
  // Returns at once although the answer is still set to hang, because the key cannot be inserted a
  // second time.
  runOnce();
  EXPECT_EQ(sends, 1);
  held.complete();
  test::waitFor(std::move(first));
  // The key is released once the first run completes, so a later run for the session is possible
  // again.
  EXPECT_FALSE(refresher->inFlight(key()));
}

// Writing an attempt drops the times of other sessions that are past the interval.
TEST_F(SessionRefresherTest, WritingAnAttemptDropsStaleAttemptTimes) {
  const auto ms = [this](std::chrono::hours ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - ago).time_since_epoch()).count();
  };
  const std::string prefix(kSessionRefreshAttemptPrefix);
  ASSERT_TRUE(prefs.setInt(prefix + "old", ms(13h)));
  ASSERT_TRUE(prefs.setInt(prefix + "recent", ms(1h)));
  // Has the prefix but no integer value, so pruning finds no time to compare and leaves it alone.
  ASSERT_TRUE(prefs.setString(prefix + "text", "kept: not an attempt time"));
  // Far older than the interval, yet kept, because pruning looks only at keys that start with the
  // attempt prefix.
  ASSERT_TRUE(prefs.setInt("remember_me_at", ms(100h)));
  runOnce();
  EXPECT_FALSE(prefs.contains(prefix + "old"));
  EXPECT_TRUE(prefs.contains(prefix + "recent"));
  EXPECT_TRUE(prefs.contains(prefix + "text"));
  EXPECT_TRUE(prefs.contains("remember_me_at"));
  EXPECT_TRUE(prefs.contains(key()));
}

}  // namespace
}  // namespace kq
