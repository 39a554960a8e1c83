/*
 * Drives the probe steps with hand-made readings and outcomes and checks verdicts, exact log lines
 * and counters. Most tests keep one counters object across several calls, because the limits only
 * show over a run of probes. The table test instead starts every row from the same counters, so
 * that each kind of answer can be compared with the others.
 */
#include "client/connection/fresh_egress_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

// Only the byte count, the scope and the breaker's health vary between readings; the other fields
// stay fixed so that they cannot cause a difference.
EgressScopeSnapshot reading(std::int64_t bytes, std::string scope = "7", std::optional<bool> healthy = true) {
  return EgressScopeSnapshot{std::move(scope), "p0", "sess", bytes, healthy, 0};
}

// Leaves ok at false and fails at the "dial" stage, which the judgement takes as the node not
// being reached.
LivenessProbeOutcome definitiveFailure() {
  LivenessProbeOutcome outcome;
  outcome.failureKind = "target_unreachable";
  outcome.failureStage = "dial";
  return outcome;
}

TEST(FreshEgressStepTest, TheFenceDiscardsAChangedPublicationAtMostTwiceInARow) {
  FreshEgressCounters counters;
  counters.failures = 1;
  const auto before = reading(10, "7");
  // The bytes are the same and only the scope differs, so the scope alone triggers the fence.
  const auto moved = reading(10, "8");
  auto first = fenceFreshEgressResult(counters, before, moved);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "[MirdCore] Liveness probe fenced \xE2\x80\x94 Core publication changed during the probe (held at 1/3, "
            "fence 1/2)");
  EXPECT_EQ(counters.lastSnapshot, moved);
  // A reading that vanishes is a change too. It uses the second discard and leaves no last reading
  // behind.
  EXPECT_TRUE(fenceFreshEgressResult(counters, moved, std::nullopt));
  EXPECT_EQ(counters.fences, 2);
  EXPECT_FALSE(counters.lastSnapshot);
  // The third change in a row is judged anyway; the count stays at its limit.
  EXPECT_FALSE(fenceFreshEgressResult(counters, before, moved));
  EXPECT_EQ(counters.fences, 2);
  // A stable publication, or none on either side, clears the count.
  EXPECT_FALSE(fenceFreshEgressResult(counters, before, reading(99, "7")));
  EXPECT_EQ(counters.fences, 0);
  counters.fences = 1;
  EXPECT_FALSE(fenceFreshEgressResult(counters, std::nullopt, std::nullopt));
  EXPECT_EQ(counters.fences, 0);
}

TEST(FreshEgressStepTest, JudgesEachKindOfAnswer) {
  struct Case {
    const char* name;
    LivenessProbeOutcome outcome;
    std::optional<EgressScopeSnapshot> after;
    FreshEgressVerdict verdict;
    std::optional<std::string> line;
    int failures, vetoes;
  };
  LivenessProbeOutcome ok;
  ok.ok = true;
  ok.returnedMs = 42;
  LivenessProbeOutcome lateStage = definitiveFailure();
  // The failure kind stays that of a definitive failure; the later stage alone makes the answer
  // inconclusive.
  lateStage.failureStage = "http_read";
  LivenessProbeOutcome inconclusive;
  inconclusive.inconclusive = true;
  const std::vector<Case> cases{
      {"success", ok, reading(10), FreshEgressVerdict::recovered,
       "[MirdCore] Liveness probe recovered after 2 consecutive failure(s) (42ms)", 0, 0},
      {"inconclusive", inconclusive, reading(10), FreshEgressVerdict::inconclusive,
       "[MirdCore] Liveness probe inconclusive (failure_kind=n/a, node reachable) \xE2\x80\x94 NOT counting toward "
       "reconnect (held at 2/3)",
       2, 3},
      {"failed after the node answered", lateStage, reading(10), FreshEgressVerdict::inconclusive,
       "[MirdCore] Liveness probe inconclusive (failure_kind=target_unreachable, node reachable) \xE2\x80\x94 NOT "
       "counting toward reconnect (held at 2/3)",
       2, 3},
      {"traffic during the probe", definitiveFailure(), reading(11), FreshEgressVerdict::vetoed,
       "[MirdCore] Liveness probe FAILED node_unreachable but the tunnel carried traffic during the probe "
       "\xE2\x80\x94 NOT counting toward reconnect (held at 2/3, veto 4/10)",
       2, 4},
      {"no traffic", definitiveFailure(), reading(10), FreshEgressVerdict::definitive, std::nullopt, 2, 3},
      {"traffic but the breaker is open", definitiveFailure(), reading(11, "7", false),
       FreshEgressVerdict::definitive, std::nullopt, 2, 3},
      {"traffic in another scope", definitiveFailure(), reading(11, "9"), FreshEgressVerdict::definitive,
       std::nullopt, 2, 3},
      {"no reading after the probe", definitiveFailure(), std::nullopt, FreshEgressVerdict::definitive,
       std::nullopt, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 2 failures, 3 vetoes, 1 fence and a baseline of 10 bytes, so both a reset and a
    // held count are visible. Success brings the first two to 0, a reading of 11 bytes raises the
    // vetoes to 4, and the remaining rows must leave 2 and 3 standing.
    FreshEgressCounters counters{2, 3, 1, reading(10)};
    const auto judgement = judgeFreshEgressResult(counters, c.outcome, c.after);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.line, c.line);
    EXPECT_EQ(counters.failures, c.failures);
    EXPECT_EQ(counters.vetoes, c.vetoes);
  }
}

TEST(FreshEgressStepTest, TheTenthVetoIsTheLastAndTheFailureThenCounts) {
  FreshEgressCounters counters;
  counters.lastSnapshot = reading(0);
  for (int veto = 1; veto <= 10; ++veto) {
    // Each reading is one byte above the last, so there is fresh traffic every time. This works
    // only if a veto stores its reading as the new baseline.
    const auto judgement = judgeFreshEgressResult(counters, definitiveFailure(), reading(veto));
    ASSERT_EQ(judgement.verdict, FreshEgressVerdict::vetoed) << veto;
  }
  // 11 bytes against 10 is still traffic, so nothing but the cap can refuse this veto.
  const auto capped = judgeFreshEgressResult(counters, definitiveFailure(), reading(11));
  ASSERT_EQ(capped.verdict, FreshEgressVerdict::definitive);
  // Judging left the failures at 0, so this count gives 1/3. The unhealthy reading is passed here
  // to get both notes on one line and fix their order.
  const auto failure = countFreshEgressFailure(counters, reading(11, "7", false), "n1.example:443");
  EXPECT_EQ(failure.line,
            "[MirdCore] Liveness probe FAILED node_unreachable (1/3) node=n1.example:443 (traffic veto capped) (core "
            "breaker unhealthy)");
  EXPECT_FALSE(failure.stale);
}

TEST(FreshEgressStepTest, ThreeCountedFailuresDeclareTheTunnelStaleOnceAndStartAgain) {
  FreshEgressCounters counters;
  std::vector<bool> stale;
  // Runs one probe past the threshold to show that the streak starts again: the third is stale,
  // the fourth is not and leaves the count at 1.
  for (int probe = 1; probe <= 4; ++probe) {
    const auto failure = countFreshEgressFailure(counters, reading(10), "n1.example:443");
    stale.push_back(failure.stale);
    if (probe == 3) {
      EXPECT_EQ(failure.line, "[MirdCore] Liveness probe FAILED node_unreachable (3/3) node=n1.example:443");
      EXPECT_EQ(failure.staleLine,
                "[MirdCore] Tunnel appears stale (dravi_state=running but node unreachable across 3 probes) "
                "\xE2\x80\x94 triggering backoff reconnect");
    } else {
      EXPECT_FALSE(failure.staleLine);
    }
  }
  EXPECT_EQ(stale, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(counters.failures, 1);
  // A success in between starts the count again without a line of its own from zero.
  FreshEgressCounters fresh;
  LivenessProbeOutcome ok;
  ok.ok = true;
  // With no failures before it a success has nothing to report, and it needs no reading after the
  // probe.
  EXPECT_FALSE(judgeFreshEgressResult(fresh, ok, std::nullopt).line);
}

}  // namespace
}  // namespace kq
