/*
 * Drives an EntitlementWatch through scripted hooks and a fake clock, so polls, snapshot
 * applications and back-off waits finish when a test says so. A test starts the watch, completes a
 * held poll or application, advances the clock and then reads what the hooks recorded. Two
 * positions are followed: the cursor moves with the answers, the applied generation only with an
 * application that succeeded. The assertions run right after a completion, so they also pin that
 * the watch reacts before the completing call returns.
 */
#include "client/shop/entitlement_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using State = EntitlementAccessState;

// The first poll must ask for default_wait_ms: the tests expect 12000, not the 15000 maximum.
const Json kCaps{{"entitlement_watch",
                  {{"schema_version", 1}, {"transport", "long_poll"}, {"default_wait_ms", 12000}, {"max_wait_ms", 15000}}}};

// The answer to a poll after `after`: unchanged when `generation` equals it.
Json watchStep(std::int64_t after, std::int64_t generation, const char* state = "active", Json reason = nullptr) {
  // A generation below the cursor also gives changed=false, which is how a malformed answer is
  // built: after 5 with generation 4. Coalesced needs a jump of more than one, so 5 to 6 is not
  // coalesced while 4 to 6 is.
  const bool changed = generation > after;
  return Json{{"schema_version", 1},
              {"changed", changed},
              {"generation", generation},
              {"coalesced", changed && generation - after > 1},
              {"access_state", state},
              {"reason_code", std::move(reason)},
              {"snapshot_required", changed}};
}

// Only the test with code 500 passes business=false; the coded refusals 3002, 4001 and 4009 keep
// the default.
std::exception_ptr panelFailure(int code, bool business = true) {
  return std::make_exception_ptr(EncryptedHttpException({"refused", code, business}));
}

// Always the ceiling: the waits show which back-off step was taken.
RandomSource ceilingDraw() {
  // Returning max makes each wait exactly its ceiling, so a test can check 999 ms for silence and
  // the next 1 ms for the retry.
  return [](std::uint64_t max) { return max; };
}

// One watch's hooks, each recording its calls; polls and applications wait until the test answers.
struct Host {
  // Shared between the suspended hook and the test, so the answer can be completed while the
  // coroutine still waits on its future. The time comes from the fake clock and later gives the
  // wait between two polls.
  struct Poll {
    std::int64_t after = 0, waitMs = 0;
    std::chrono::steady_clock::time_point at;
    Completer<Json> answer;
  };
  // While the result is open the watch's applier counts as busy; the tests use this to pile up
  // answers behind it.
  struct Apply {
    std::int64_t generation = 0;
    State state = State::unknown;
    Completer<EntitlementApplyResult> result;
  };

  explicit Host(test::FakeClock& c) : clock(c) {}
  // After the watch is gone: what it still waits for ends, so no coroutine is left suspended.
  ~Host() {
    // Entries a test already answered are skipped, as a completer takes one result. The watch must
    // be destroyed first, which is why it is declared after its Host wherever the two are paired.
    for (auto& poll : polls)
      if (!poll->answer.isCompleted()) poll->answer.complete(Json());
    for (auto& apply : applies)
      if (!apply->result.isCompleted()) apply->result.complete(EntitlementApplyResult{});
    // Runs what is still queued while the fields captured through `this` exist; they are destroyed
    // only after this body.
    test::drainEvents();
  }

  EntitlementWatchHooks hooks() {
    EntitlementWatchHooks h;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. After the
    // suspension only the local `poll` is touched, so resuming does not depend on the closure or
    // the Host fields.
    h.request = [this](std::int64_t after, std::int64_t wait) -> QCoro::Task<Json> {
      auto poll = std::make_shared<Poll>();
      poll->after = after;
      poll->waitMs = wait;
      poll->at = clock.monotonicNow();
      polls.push_back(poll);
      // Thrown after the poll is recorded, so polls.size() counts failed attempts too and their
      // times show the back-off.
      if (failure) std::rethrow_exception(failure);
      co_return co_await poll->answer.future();
    };
    h.baselineGeneration = [this]() -> QCoro::Task<std::optional<std::int64_t>> {
      ++baselineReads;
      co_return baseline;
    };
    h.applySnapshot = [this](std::int64_t generation, State state) -> QCoro::Task<EntitlementApplyResult> {
      auto apply = std::make_shared<Apply>();
      apply->generation = generation;
      apply->state = state;
      applies.push_back(apply);
      co_return co_await apply->result.future();
    };
    h.onRevoked = [this](EntitlementWatchRecord record) -> QCoro::Task<void> {
      revoked.push_back(record);
      co_return;
    };
    h.onSessionEnded = [this](std::exception_ptr) -> QCoro::Task<void> {
      ++sessionsEnded;
      co_return;
    };
    h.onRevocationNoticed = [this] { ++noticed; };
    // Tests start with login 1; setting `login` to 2 makes a held answer belong to an older login.
    h.isLoginGenerationCurrent = [this](std::int64_t g) { return g == login; };
    h.log = [this](const std::string& line) { logs.push_back(line); };
    return h;
  }

  // Compares whole lines, so a changed word in a log message fails the test.
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  test::FakeClock& clock;
  std::vector<std::shared_ptr<Poll>> polls;
  std::vector<std::shared_ptr<Apply>> applies;
  std::vector<EntitlementWatchRecord> revoked;
  std::exception_ptr failure;  // every poll fails with it while set
  // Empty means the baseline read succeeds but finds no generation.
  std::optional<std::int64_t> baseline;
  int baselineReads = 0, sessionsEnded = 0, noticed = 0;
  std::int64_t login = 1;
  std::vector<std::string> logs;
};

class EntitlementWatchTest : public ::testing::Test {
 protected:
  // Completes the newest poll, which must still be open. After an answer that starts an
  // application, advance the clock by 1 s first, or there is no new poll to answer.
  void answer(Json data) { host.polls.back()->answer.complete(std::move(data)); }
  void applied(std::int64_t generation) {
    host.applies.back()->result.complete(EntitlementApplyResult{generation, true});
  }

  // Declaration order matters: the Host refers to the clock and the watch uses both, so
  // destruction has to run watch, host, clock.
  test::FakeClock clock;
  Host host{clock};
  EntitlementWatch watch{host.hooks(), clock, ceilingDraw()};
};

TEST_F(EntitlementWatchTest, ANewerGenerationIsAppliedAndMovesTheCursor) {
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  ASSERT_EQ(host.polls.size(), 1u);
  EXPECT_EQ(host.polls[0]->after, 5);
  EXPECT_EQ(host.polls[0]->waitMs, 12000);

  answer(watchStep(5, 5));  // the empty answer: straight to the next poll
  ASSERT_EQ(host.polls.size(), 2u);
  EXPECT_TRUE(host.applies.empty());

  answer(watchStep(5, 6));
  ASSERT_EQ(host.applies.size(), 1u);
  EXPECT_EQ(host.applies[0]->generation, 6);
  EXPECT_EQ(host.applies[0]->state, State::active);
  EXPECT_EQ(host.polls.size(), 2u);  // a second behind a busy applier
  applied(6);
  EXPECT_EQ(watch.appliedGeneration(), 6);
  // The poll held back behind the busy applier goes out one second after the answer, now asking
  // after generation 6.
  clock.advance(1s);
  ASSERT_EQ(host.polls.size(), 3u);
  EXPECT_EQ(host.polls[2]->after, 6);
  EXPECT_EQ(host.noticed, 0);
  EXPECT_TRUE(host.revoked.empty());
}

// The baseline is 4 and the applier stays busy on 5 while 6 and 7 arrive. Only one pending place
// is needed: 7 replaces 6, and the cursor reaches 7 before anything has been applied.
TEST_F(EntitlementWatchTest, AnswersWhileTheApplierWorksLeaveTheNewestPendingAndRevokeOnce) {
  ASSERT_TRUE(watch.start(1, kCaps, 4));
  answer(watchStep(4, 5));
  ASSERT_EQ(host.applies.size(), 1u);  // busy on 5
  clock.advance(1s);
  answer(watchStep(5, 6));
  clock.advance(1s);
  answer(watchStep(6, 7, "expired", "R"));
  EXPECT_EQ(host.noticed, 1);         // as soon as it is seen
  EXPECT_TRUE(host.revoked.empty());  // the teardown waits for the applier
  EXPECT_EQ(watch.cursor(), 7);

  applied(5);
  ASSERT_EQ(host.applies.size(), 2u);
  EXPECT_EQ(host.applies[1]->generation, 7);  // 6 is never applied on its own
  EXPECT_EQ(host.applies[1]->state, State::expired);
  // The teardown is recorded while the application of 7 is still open, so it does not wait for
  // that result.
  ASSERT_EQ(host.revoked.size(), 1u);
  EXPECT_EQ(host.revoked[0], (EntitlementWatchRecord{true, 7, State::expired, "R", true}));
  applied(7);
  EXPECT_EQ(watch.appliedGeneration(), 7);
  EXPECT_EQ(host.noticed, 1);
}

TEST_F(EntitlementWatchTest, AMissedApplicationIsRetriedWithBackOffWithoutASecondTeardown) {
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  answer(watchStep(5, 6, "banned"));
  ASSERT_EQ(host.applies.size(), 1u);
  // The success flag alone is not enough: generation 5 is below the wanted 6, so this counts as a
  // miss and the applied generation stays at 5.
  host.applies[0]->result.complete(EntitlementApplyResult{5, true});  // an older snapshot came back
  EXPECT_TRUE(host.logged("Entitlement snapshot did not safely apply generation 6; keeping the previous applied cursor."));
  EXPECT_EQ(watch.appliedGeneration(), 5);
  clock.advance(999ms);
  EXPECT_EQ(host.applies.size(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(host.applies.size(), 2u);
  host.applies[1]->result.fail(std::make_exception_ptr(std::runtime_error("load failed")));
  EXPECT_TRUE(host.logged("Entitlement snapshot refresh failed: load failed"));
  clock.advance(2s);  // the second step's ceiling
  ASSERT_EQ(host.applies.size(), 3u);
  applied(6);
  EXPECT_EQ(watch.appliedGeneration(), 6);
  // Three attempts were made for the banned generation 6, yet the teardown ran once.
  EXPECT_EQ(host.revoked.size(), 1u);
}

TEST_F(EntitlementWatchTest, AMalformedAnswerStopsTheWatch) {
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  answer(watchStep(5, 4));
  EXPECT_FALSE(watch.isRunning());
  EXPECT_TRUE(host.logged(
      "Entitlement watch returned a malformed schema-v1 response; watch stopped and legacy refresh remains enabled."));
  // Ten minutes equals the longest back-off ceiling, so a loop that was still retrying would have
  // polled by now.
  clock.advance(10min);
  EXPECT_EQ(host.polls.size(), 1u);
  EXPECT_TRUE(host.applies.empty());
}

TEST_F(EntitlementWatchTest, ContractAndSupportRefusalsStopTheWatch) {
  struct Case {
    std::exception_ptr error;
    const char* line;
  };
  const Case cases[] = {
      {panelFailure(4001), "Entitlement watch request violated the server contract; watch stopped for this session."},
      {std::make_exception_ptr(AuthApiException({"off", 4004})),
       "Entitlement watch is unavailable for this account; using legacy refresh signals."},
      {std::make_exception_ptr(ProviderV3ContractIncompatibility("provider_v3_action_unsupported")),
       "Entitlement watch unsupported by this Core; using legacy refresh signals."},
  };
  // A fresh Host and watch per case keep poll counts and logs apart. The failure is set before
  // start() because the first poll runs inside it: start() returns true, yet the watch has already
  // stopped.
  for (const Case& c : cases) {
    Host refused(clock);
    refused.failure = c.error;
    EntitlementWatch stopped(refused.hooks(), clock, ceilingDraw());
    ASSERT_TRUE(stopped.start(1, kCaps, 5));
    EXPECT_FALSE(stopped.isRunning()) << c.line;
    EXPECT_TRUE(refused.logged(c.line)) << c.line;
    clock.advance(10min);
    EXPECT_EQ(refused.polls.size(), 1u) << c.line;
  }
}

TEST_F(EntitlementWatchTest, ASecondPollOfTheDeviceWaitsFifteenSecondsWithoutABackOffStep) {
  host.failure = panelFailure(4009);
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  clock.advance(14999ms);
  EXPECT_EQ(host.polls.size(), 1u);
  // Swapped one millisecond before the retry is due, so the second poll fails in a different way
  // from the first.
  host.failure = std::make_exception_ptr(std::runtime_error("reset"));
  clock.advance(1ms);
  ASSERT_EQ(host.polls.size(), 2u);
  // The transient failure that follows backs off from the first step: 1 s.
  clock.advance(999ms);
  EXPECT_EQ(host.polls.size(), 2u);
  clock.advance(1ms);
  EXPECT_EQ(host.polls.size(), 3u);
  EXPECT_TRUE(watch.isRunning());
}

TEST_F(EntitlementWatchTest, TransientFailuresBackOffUpToTenMinutesAndNeverGiveUp) {
  host.failure = panelFailure(500, false);
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  // The sum of the ceilings below: 1+2+4+8+16+30+60+120+300+600+600 = 1741 s. That gives eleven
  // waits, with the twelfth poll falling exactly on the last second.
  clock.advance(1741s);
  std::vector<std::chrono::seconds> waits;
  for (std::size_t i = 1; i < host.polls.size(); ++i)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(host.polls[i]->at - host.polls[i - 1]->at));
  const std::vector<std::chrono::seconds> ceilings{1s, 2s, 4s, 8s, 16s, 30s, 60s, 120s, 300s, 600s, 600s};
  EXPECT_EQ(waits, ceilings);
  EXPECT_TRUE(host.logged("Entitlement watch transient failure (code 500): EncryptedHttpException(500): refused"));
  EXPECT_TRUE(watch.isRunning());
  // A step far past the end of the table stays at the last ceiling.
  EXPECT_EQ(EntitlementWatch::backoffCeiling(40), 600s);
}

TEST_F(EntitlementWatchTest, AWatchWithoutABaselineRetriesTheBaselineAndDoesNotPoll) {
  ASSERT_TRUE(watch.start(1, kCaps, std::nullopt));
  EXPECT_EQ(host.baselineReads, 1);
  EXPECT_TRUE(host.logged("Entitlement watch baseline has no generation; using legacy refresh until a versioned "
                          "user.sub snapshot is available."));
  // Baseline reads happen at 0, 1 and 3 s; the next is due 4 s later, at 7 s, and finds the
  // generation set below.
  clock.advance(1s + 2s);
  EXPECT_EQ(host.baselineReads, 3);
  EXPECT_TRUE(host.polls.empty());
  host.baseline = 3;
  clock.advance(4s);
  ASSERT_EQ(host.polls.size(), 1u);
  EXPECT_EQ(host.polls[0]->after, 3);
  // A failure after the baseline backs off from the first step again.
  host.failure = std::make_exception_ptr(std::runtime_error("down"));
  // The unchanged answer leads straight to a second poll, which fails; the third comes after 1 s,
  // not after the 8 s the baseline retries would have reached.
  answer(watchStep(3, 3));
  clock.advance(1s);
  EXPECT_EQ(host.polls.size(), 3u);
}

TEST_F(EntitlementWatchTest, AnEndedSessionIsHandedToTheHostOnce) {
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  answer(watchStep(5, 6));
  // The session can end through a failed application as well as through a failed poll, which the
  // second half covers.
  host.applies[0]->result.fail(panelFailure(3002));
  EXPECT_EQ(host.sessionsEnded, 1);
  EXPECT_FALSE(watch.isRunning());

  host.failure = std::make_exception_ptr(AuthApiException({"gone", 2002, std::nullopt, true}));
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  EXPECT_EQ(host.sessionsEnded, 2);  // once per start
  EXPECT_FALSE(watch.isRunning());
  clock.advance(10min);
  // One poll per start: the poll that was due a second after the first answer must not go out once
  // the watch has stopped.
  EXPECT_EQ(host.polls.size(), 2u);
}

TEST_F(EntitlementWatchTest, AResetEndsAWaitingBackOffAtOnce) {
  host.failure = std::make_exception_ptr(std::runtime_error("down"));
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  ASSERT_GT(clock.pendingTimers(), 0u);
  watch.reset();
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Lets the cancelled loop finish before the next start.
  test::drainEvents();
  host.failure = nullptr;
  ASSERT_TRUE(watch.start(1, kCaps, 8));
  ASSERT_EQ(host.polls.size(), 2u);
  EXPECT_EQ(host.polls[1]->after, 8);
  // The new poll is held open, so a third one could only come from the old loop.
  clock.advance(10min);
  EXPECT_EQ(host.polls.size(), 2u);  // the old loop did not poll again
}

TEST_F(EntitlementWatchTest, AnAnswerForAnOlderLoginOrEpochIsDropped) {
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  host.login = 2;
  answer(watchStep(5, 6, "expired"));
  EXPECT_TRUE(host.applies.empty());
  EXPECT_EQ(host.noticed, 0);
  EXPECT_EQ(host.polls.size(), 1u);

  host.login = 1;
  ASSERT_TRUE(watch.start(1, kCaps, 5));
  auto held = host.polls.back();
  ASSERT_TRUE(watch.start(1, kCaps, 5));  // a restart while a poll is held
  // Completes the poll of the replaced run. Its answer is dropped although the login still
  // matches, so the login check alone would not be enough.
  held->answer.complete(watchStep(5, 6, "expired"));
  EXPECT_TRUE(host.applies.empty());
  EXPECT_EQ(host.polls.size(), 3u);
}

TEST_F(EntitlementWatchTest, CapsWithoutAWatchEntryStartNothing) {
  EXPECT_FALSE(watch.start(1, Json::object(), 5));
  EXPECT_FALSE(watch.isRunning());
  EXPECT_TRUE(host.polls.empty());
}

// Clients of one airport must not retry in step: each watch draws from its own seeded source.
TEST(EntitlementWatchJitterTest, TwoWatchesDrawDifferentBackOffs) {
  test::FakeClock clock;
  auto waitsOf = [](Host& host) {
    std::vector<std::chrono::steady_clock::duration> waits;
    for (std::size_t i = 1; i < host.polls.size(); ++i) waits.push_back(host.polls[i]->at - host.polls[i - 1]->at);
    return waits;
  };
  Host a(clock), b(clock);
  a.failure = b.failure = std::make_exception_ptr(std::runtime_error("down"));
  // No random source is passed, so each watch falls back to its own.
  EntitlementWatch first(a.hooks(), clock), second(b.hooks(), clock);
  ASSERT_TRUE(first.start(1, kCaps, 5));
  ASSERT_TRUE(second.start(1, kCaps, 5));
  // 31 s is 1+2+4+8+16, the first five ceilings. Waits drawn at or below them leave room for at
  // least five retries, hence six polls.
  clock.advance(31s);
  ASSERT_GE(a.polls.size(), 6u);
  ASSERT_GE(b.polls.size(), 6u);
  EXPECT_NE(waitsOf(a), waitsOf(b));
}

}  // namespace
}  // namespace kq
