/*
 * Runs the policy on a fake clock against a network that is online, offline or unable to answer.
 * The cases follow one offline period up to its cap, the wait after a wake second by second, and a
 * reset.
 */
#include "client/lanes/liveness_probe_policy.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

struct PolicyFixture {
  test::FakeClock clock;
  enum class Network { online, offline, broken } network = Network::online;
  int checks = 0;
  // Stands after the clock and the network state because it takes a reference to the one and reads
  // the other through the callback.
  LivenessProbePolicy policy{clock, [this]() -> QCoro::Task<bool> {
                               ++checks;
                               if (network == Network::broken) throw std::runtime_error("no connectivity plug-in");
                               co_return network == Network::offline;
                             }};

  bool recentlyOffline() { return test::waitFor(policy.isRecentlyOffline()); }
};

TEST(LivenessProbePolicyTest, AnOfflinePeriodSuppressesForTenMinutesAndOnlineStartsItOver) {
  PolicyFixture f;
  EXPECT_FALSE(f.recentlyOffline());
  EXPECT_FALSE(f.policy.offlineSince());

  f.network = PolicyFixture::Network::offline;
  // This first offline answer starts the period; the steps of 599 s and 1 s below then land just
  // before the cap and exactly on it.
  EXPECT_TRUE(f.recentlyOffline());
  f.clock.advance(599s);
  EXPECT_TRUE(f.recentlyOffline());
  f.clock.advance(1s);
  EXPECT_FALSE(f.recentlyOffline()) << "after ten minutes without network the signal no longer suppresses";

  // Back online for one check: the next offline period gets its own ten minutes.
  f.network = PolicyFixture::Network::online;
  EXPECT_FALSE(f.recentlyOffline());
  f.network = PolicyFixture::Network::offline;
  // The half hour does not count, because a period starts at the first check that finds the device
  // offline, not when the network went away.
  f.clock.advance(30min);
  EXPECT_TRUE(f.recentlyOffline());

  // A test that cannot tell counts as online, and ends the offline period too.
  f.network = PolicyFixture::Network::broken;
  EXPECT_FALSE(f.recentlyOffline());
  EXPECT_FALSE(f.policy.offlineSince());
}

TEST(LivenessProbePolicyTest, AfterAWakeItSettlesThenWaitsForTheNetworkUpToTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::seconds networkBackAfter;  // from the wake; large: never
    bool expected;
    std::chrono::seconds answeredAfter;
  };
  // The times follow from the constants: 10 s to settle gives the earliest answer, and 60 s more
  // until the deadline gives 70 s for a network that stays away.
  const Case cases[] = {
      {"online at once", 0s, true, 10s},
      {"back during the wait", 25s, true, 26s},  // polls at 10, 12, ..., 26 s
      {"never back", 3600s, false, 70s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f;
    f.network = PolicyFixture::Network::offline;
    auto wait = f.policy.waitForNetworkAfterWake();
    std::chrono::seconds elapsed{0};
    // Moves in steps of one second to catch the moment of the answer; the limit of 120 s ends the
    // loop if the wait never finishes.
    while (!wait.isReady() && elapsed < 120s) {
      // Set before the step, so a network back at 25 s is seen by the poll at 26 s.
      if (elapsed >= c.networkBackAfter) f.network = PolicyFixture::Network::online;
      f.clock.advance(1s);
      ++elapsed;
    }
    ASSERT_TRUE(wait.isReady());
    EXPECT_EQ(test::waitFor(std::move(wait)), c.expected);
    EXPECT_EQ(elapsed, c.answeredAfter);
    if (c.expected) {
      // A wait that succeeds ended on an online answer, which clears the period.
      EXPECT_FALSE(f.policy.offlineSince());
    }
  }
}

TEST(LivenessProbePolicyTest, ResetForgetsTheOfflinePeriod) {
  PolicyFixture f;
  f.network = PolicyFixture::Network::offline;
  EXPECT_TRUE(f.recentlyOffline());
  // Longer than the cap of 600 s, so without the reset the next check would be false.
  f.clock.advance(700s);
  f.policy.reset();
  EXPECT_TRUE(f.recentlyOffline()) << "a reset period starts counting again";
}

}  // namespace
}  // namespace kq
