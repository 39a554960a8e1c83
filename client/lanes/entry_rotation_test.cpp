/*
 * Drives EntryRotation through its public methods with hand-made lists and explicit times, and
 * checks both the returned entries and the state record behind stateOf. The order of checks
 * matters, because asking for the active entry can change the state. Durations such as 30 s come
 * from a default-built EntryFailoverPolicy.
 */
#include "client/lanes/entry_rotation.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using namespace std::chrono_literals;
using Time = EntryRotation::Time;

// Every time below is an offset from this fixed instant, so no test sleeps or depends on the
// clock.
const Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 0s;
// The third value is the priority and the last one marks probe-only. A and B tie at 10, C is below
// them, and P has the highest priority but can only be probed.
const EntryAddress A{"a", 443, 10, false};
const EntryAddress B{"b", 443, 10, false};
const EntryAddress C{"c", 443, 5, false};
const EntryAddress P{"p", 443, 20, true};

// Goes through activeEntry, not peekActiveEntry, so it may store a new current key and clear
// detached.
std::optional<std::string> active(EntryRotation& r, const std::string& key = "pool") {
  const auto e = r.activeEntry(key);
  return e ? std::optional(e->addr) : std::nullopt;
}

TEST(EntryRotationTest, FailureMovesToTheNextUsableMember) {
  EntryRotation r;
  r.reconcile({{"pool", {P, A, B, C}}}, {});
  EXPECT_EQ(active(r), "a");  // the probe-only member is never current
  r.markFailed("pool", A, kT0);
  EXPECT_EQ(active(r), "b");
  const auto* st = r.stateOf("pool");
  EXPECT_EQ(st->switchedAt, kT0);
  EXPECT_EQ(st->failbackRound, 0);
  EXPECT_EQ(st->nextFailbackAt, kT0 + 30s);
  // A has the same priority as B: not a failback candidate while B is current.
  const auto candidates = r.failbackCandidates("pool");
  EXPECT_TRUE(std::none_of(candidates.begin(), candidates.end(), [](const EntryAddress& e) { return e.addr == "a"; }));
  EXPECT_TRUE(r.isDegraded("pool"));
  r.markFailed("pool", B, kT0);
  r.markFailed("pool", C, kT0);
  // Checked before active(): the key is not pinned, so activeEntry would reset the flag to false.
  EXPECT_TRUE(r.stateOf("pool")->detached);
  EXPECT_EQ(active(r), std::nullopt);
}

TEST(EntryRotationTest, FailbackWaitsForDwellAndSuccesses) {
  EntryRotation r;
  const EntryAddress low{"low", 443, 5, false};
  r.reconcile({{"pool", {A, low}}}, {});
  r.markFailed("pool", A, kT0);
  EXPECT_EQ(active(r), "low");
  ASSERT_EQ(r.failbackCandidates("pool").size(), 1u);
  EXPECT_FALSE(r.isFailbackDue("pool", kT0 + 29s));
  EXPECT_TRUE(r.isFailbackDue("pool", kT0 + 30s));
  // Three successes at 59 s do not switch, but they stay counted; the one at 60 s makes four and
  // completes the return.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.recordFailbackSuccess("pool", A, kT0 + 59s, true));
  const auto switched = r.recordFailbackSuccess("pool", A, kT0 + 60s, true);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->addr, "a");
  EXPECT_EQ(active(r), "a");
  // A success for the current entry only clears its count.
  EXPECT_FALSE(r.recordFailbackSuccess("pool", A, kT0 + 200s, true));
  EXPECT_TRUE(r.stateOf("pool")->successes.empty());
}

TEST(EntryRotationTest, BackoffScheduleOfFailbackRounds) {
  EntryRotation r;
  r.reconcile({{"pool", {A, C}}}, {});
  r.activeEntry("pool");
  EXPECT_FALSE(r.isFailbackDue("pool", kT0));  // no candidate above the best entry
  r.markFailed("pool", A, kT0);
  // The waits after rounds 1 to 4. Step 0, 30 s, was already used by markFailed, and the last step
  // repeats.
  const std::vector<std::chrono::seconds> steps{60s, 300s, 900s, 900s};
  Time at = kT0 + 30s;
  for (const auto step : steps) {
    EXPECT_TRUE(r.isFailbackDue("pool", at));
    r.scheduleNextFailback("pool", at);
    // One second before the step ends the try is not due; the next pass checks that it is due
    // exactly at the end.
    EXPECT_FALSE(r.isFailbackDue("pool", at + step - 1s));
    at += step;
  }
  EntryRotation fresh;
  fresh.reconcile({{"pool", {A, C}}}, {});
  // Selecting C leaves A as a candidate but sets no deadline.
  fresh.selectEntry("pool", C);
  EXPECT_FALSE(fresh.isFailbackDue("pool", kT0));  // first call schedules the first step
  EXPECT_TRUE(fresh.isFailbackDue("pool", kT0 + 30s));
}

TEST(EntryRotationTest, ReconcileKeepsWhatStays) {
  EntryRotation r;
  r.reconcile({{"pool", {A, C}}, {"other", {B}}}, {});
  r.markFailed("pool", A, kT0);
  EXPECT_EQ(active(r), "c");
  // Creates a state for the second key, so the next reconcile has one to drop.
  active(r, "other");
  const EntryAddress top{"top", 443, 99, false};
  r.reconcile({{"pool", {top, A, C}}}, {});
  EXPECT_EQ(active(r), "c");  // the current entry keeps its place
  EXPECT_FALSE(r.stateOf("other"));
  // C was current and is now gone, while the failed A remains listed and keeps its failure, so the
  // new member is chosen.
  r.reconcile({{"pool", {top, A}}}, {});
  EXPECT_EQ(active(r), "top");  // the current entry disappeared
  EXPECT_TRUE(r.stateOf("pool")->failed.contains("a|443"));
}

TEST(EntryRotationTest, DetachedClearsOnlyForANewDialableMember) {
  EntryRotation r;
  r.reconcile({{"pool", {A}}}, {});
  r.markFailed("pool", A, kT0);
  EXPECT_TRUE(r.stateOf("pool")->detached);
  r.reconcile({{"pool", {A, P}}}, {});
  // Reads the flag through stateOf only; active() would clear it and hide what reconcile did.
  EXPECT_TRUE(r.stateOf("pool")->detached);
  r.reconcile({{"pool", {A, P, B}}}, {});
  EXPECT_FALSE(r.stateOf("pool")->detached);
}

TEST(EntryRotationTest, ResetFailbackRoundsMakesEveryFailbackDue) {
  EntryRotation r;
  r.reconcile({{"pool", {A, C}}}, {});
  r.markFailed("pool", A, kT0);
  // Moves the deadline to 60 s, so being due at 1 s can only come from the reset.
  r.scheduleNextFailback("pool", kT0);
  r.resetFailbackRounds(kT0 + 1s);
  EXPECT_TRUE(r.isFailbackDue("pool", kT0 + 1s));
  EXPECT_TRUE(r.stateOf("pool")->failed.contains("a|443"));
}

TEST(EntryRotationTest, SelectEntryIgnoresProbeOnlyButActiveMovesOn) {
  EntryRotation r;
  r.reconcile({{"pool", {P, A}}}, {});
  r.selectEntry("pool", P);
  // The selection itself is stored; it is activeEntry that refuses a probe-only entry and moves to
  // A.
  EXPECT_EQ(r.stateOf("pool")->currentKey, "p|443");
  EXPECT_EQ(active(r), "a");
  // Not in the list and not forced, so the call changes nothing.
  r.selectEntry("pool", EntryAddress{"elsewhere", 1, 1, false});
  EXPECT_EQ(active(r), "a");
}

TEST(EntryRotationTest, PinnedLaneKeys) {
  EntryRotation r;
  r.reconcile({{"pool", {A, B, C}}}, {});
  // A is current throughout, so these two failures are only recorded. At kT0 their ages are 5 and
  // 11 minutes, and only B falls within the 600 s window.
  r.markFailed("pool", B, kT0 - 5min);
  r.markFailed("pool", C, kT0 - 11min);
  r.pinLaneKey("pool#public", {B, C}, B, r.recentlyFailedKeys("pool", kT0), kT0);
  const auto* st = r.stateOf("pool#public");
  EXPECT_EQ(st->failed, (std::set<std::string>{"b|443"}));
  // The time of the pin, not of the original failure five minutes earlier.
  EXPECT_EQ(st->failureTimes.at("b|443"), kT0);
  EXPECT_EQ(st->currentKey, "b|443");
  EXPECT_TRUE(r.isPinned("pool#public"));
  // Forced from outside its list: no active entry, every member a candidate.
  const EntryAddress outside{"x", 1, 1, false};
  r.selectEntry("pool#public", outside, true);
  EXPECT_EQ(active(r, "pool#public"), std::nullopt);
  EXPECT_EQ(r.failbackCandidates("pool#public").size(), 2u);
  // B is now exactly 600 s old and still counts; one second more drops it.
  EXPECT_EQ(r.recentlyFailedKeys("pool", kT0 + 5min), (std::set<std::string>{"b|443"}));
  EXPECT_TRUE(r.recentlyFailedKeys("pool", kT0 + 5min + 1s).empty());
}

}  // namespace
}  // namespace kq
