/*
 * Runs the root shell as the entitlement watch's host, against a scripted panel whose long polls
 * stay open until a test answers them. makeWatching() gives the shell the cache and query that its
 * host needs and leaves the teardown and the refreshes to the shell's defaults, so an answer
 * travels through the real host into the tunnel, node list and status. Each poll adds an entry to
 * `polls`, and a test completes the entry to let the watch go on.
 */
#include "client/shell/root_shell/root_shell.h"

#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "client/shell/root_shell/testing/root_shell_fixture.h"

namespace kq::root_shell_test {
namespace {

// The shell as the watch's host over scripted panel answers: "system.caps" with the watch entry,
// long polls held until the test answers them.
struct RootShellEntitlement : Fixture {
  RootShellEntitlement() { cache.nextGeneration(); }

  RootShell& makeWatching() {
    RootShellParts p = parts();
    p.entitlement.cache = &cache;
    p.entitlement.query = [this](std::string action, Json) -> QCoro::Task<Json> {
      // The capability answer comes at once, because the watch must know the long poll is on offer
      // before it opens one.
      if (action == "system.caps")
        co_return Json{{"caps",
                        {{"entitlement_watch",
                          {{"schema_version", 1}, {"transport", "long_poll"}, {"default_wait_ms", 12000},
                           {"max_wait_ms", 15000}}}}}};
      polls.emplace_back();
      SharedTask<Json> answer = polls.back().future();
      co_return co_await answer;
    };
    p.entitlement.route = [](const std::string&) { return QueryRoute::v2(); };
    // The answers in the tests carry generations 6 and 9, both ahead of this one.
    p.entitlement.subscriptionGeneration = []() -> QCoro::Task<std::optional<std::int64_t>> { co_return 5; };
    shell = std::make_unique<RootShell>(std::move(p));
    return *shell;
  }

  void TearDown() override {
    // The shell goes first, so that it no longer acts on the empty answers; these then let the
    // coroutines still waiting on a poll run to their end.
    shell.reset();
    for (auto& poll : polls)
      if (!poll.isCompleted()) poll.complete(Json());
    Fixture::TearDown();
  }

  SessionDataCache cache{clock};
  // A deque, because adding a poll at its end leaves references to the earlier ones valid.
  std::deque<Completer<Json>> polls;
};

// The answer says "expired" while the disconnect never ends. The shell must give up on it after
// its bounded wait and still drop nodes and selection, show the revocation, and log that the
// tunnel is still up.
TEST_F(RootShellEntitlement, ARevokedAccountLosesItsTunnelAndNodesEvenWhenTheDisconnectHangs) {
  RootShell& s = makeWatching();
  (void)test::waitFor(s.loadNodes());
  ASSERT_TRUE(s.nodes() && !s.nodes()->empty());
  const std::optional<ShellWatchScope> scope = test::waitFor(s.startEntitlementWatch());
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->airportId, "air-1");
  ASSERT_EQ(polls.size(), 1u);

  tunnel();
  mird().session.isRunning = true;
  // Holds the disconnect open, so that only the time limit can end the teardown.
  holdDisconnect.emplace();
  subscriptions.fetch.hold = true;  // the snapshot refresh that follows waits
  polls[0].complete(Json{{"schema_version", 1}, {"changed", true}, {"generation", 6}, {"coalesced", false},
                         {"access_state", "expired"}, {"reason_code", "R"}, {"snapshot_required", true}});
  test::drainEvents();
  EXPECT_EQ(fences.boundedTeardownsInFlight, 1);
  clock.advance(12s);  // the hanging disconnect is given up on
  EXPECT_EQ(fences.boundedTeardownsInFlight, 0);
  EXPECT_TRUE(s.nodes() && s.nodes()->empty());
  EXPECT_FALSE(s.selectedNode());
  EXPECT_EQ(s.status(), ShellStatus::error);
  EXPECT_EQ(s.statusText(), "Access revoked: expired (R)");
  EXPECT_TRUE(std::any_of(appLines.begin(), appLines.end(), [](const std::string& l) {
    return l.starts_with("[EntitlementWatch] Revocation teardown incomplete: error=") &&
           l.ends_with(", stillConnected=true");
  }));
}

// The first poll belongs to "air-1" and is answered after the move to "air-2". Its "banned" must
// change nothing.
TEST_F(RootShellEntitlement, AnAirportChangeRestartsTheWatchAndDropsTheHeldAnswer) {
  RootShell& s = makeWatching();
  ASSERT_TRUE(test::waitFor(s.startEntitlementWatch()));
  ASSERT_EQ(polls.size(), 1u);
  airport = "air-2";
  s.onAirportConfigChanged("air-2");
  test::drainEvents();
  ASSERT_EQ(polls.size(), 2u);
  // Taken after the restart, so that loads caused by the airport change itself are not counted.
  const int loads = users.info.calls;
  polls[0].complete(Json{{"schema_version", 1}, {"changed", true}, {"generation", 9}, {"coalesced", true},
                         {"access_state", "banned"}, {"reason_code", nullptr}, {"snapshot_required", true}});
  test::drainEvents();
  EXPECT_EQ(users.info.calls, loads);
  EXPECT_NE(s.status(), ShellStatus::error);
  // The outdated answer does not make the old watch poll again either.
  EXPECT_EQ(polls.size(), 2u);
}

}  // namespace
}  // namespace kq::root_shell_test
