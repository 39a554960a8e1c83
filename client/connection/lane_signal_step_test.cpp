/*
 * Tests the lane decisions as plain functions, with no core, pool or clock. A table runs
 * followLaneSwap through each kind of answer and compares the outcome, the records and every flag,
 * so a flag set by mistake fails as well as a missing one. The other tests cover the parts around
 * the swap: the gap count, the rejection record, the collapse mark and the bypass hosts. They play
 * the caller's role where state is involved, holding the count and the mark themselves.
 */
#include "client/connection/lane_signal_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Only the host matters to the bypass functions; the other values are fillers.
ServerNode nodeAt(const std::string& host) { return ServerNode(host, "n", 443, "vmess", Json::object()); }

TEST(LaneSignalStepTest, TheThirdGapInARowStopsTheMonitorAndAGoodTickStartsTheCountOver) {
  int gaps = 0;
  EXPECT_FALSE(noteLaneTelemetryGap(gaps, "telemetry_unavailable").stopMonitor);
  EXPECT_FALSE(noteLaneTelemetryGap(gaps, "telemetry_unavailable").stopMonitor);
  // The caller's part, done by hand: without it the next gap would be the third and stop the
  // monitor.
  gaps = 0;  // a tick with usable telemetry
  EXPECT_FALSE(noteLaneTelemetryGap(gaps, "telemetry_invalid").stopMonitor);
  EXPECT_FALSE(noteLaneTelemetryGap(gaps, "telemetry_invalid").stopMonitor);
  const LaneTelemetryGap third = noteLaneTelemetryGap(gaps, "telemetry_invalid");
  EXPECT_TRUE(third.stopMonitor);
  // The record names the reason of the gap that crossed the limit, not those of the gaps before
  // it.
  EXPECT_EQ(third.record, (LaneDiagnosticRecord{"lane_monitor_unavailable", Json{{"reason", "telemetry_invalid"}}}));
}

TEST(LaneSignalStepTest, EachSwapAnswerLeavesItsOwnFollowUp) {
  // Filled by position: no collapse, no interval exemption, no recovery, and a running session
  // that has a node. In this state an unknown swap result leads to a reconnect.
  const LaneSwapContext live{EntryLaneKind::dedicated, "lane_fail_dedicated", false, false, false, true, true};
  LaneSwapContext collapsing = live;
  collapsing.lane = EntryLaneKind::public_;
  collapsing.code = "lane_blackhole_public";
  collapsing.collapse = true;
  collapsing.intervalExempt = true;
  LaneSwapContext recovering = live;
  recovering.recoveryRunning = true;

  // Spells the extras out again instead of calling laneSwapDetails, so a change to that function
  // shows up here. The order of the keys counts in the comparison.
  const auto details = [](const std::string& tag, std::int64_t rc, std::int64_t terminated) {
    return Json{{"tags", tag}, {"rc", rc}, {"terminated", terminated}, {"terminate_displaced", true}};
  };
  Json busy = details("proxy", -1, 0);
  busy["core_code"] = "host_busy";
  Json collapsed = details("p2", 3, 3);
  collapsed["interval_exempt"] = true;

  struct Case {
    std::string name;
    LaneSwapContext context;
    LaneSwapResult result;
    LaneDecisionOutcome outcome;
    std::vector<LaneDiagnosticRecord> records;
    // The rows below fill these by position, so a new flag has to go in at the same place in each
    // row.
    bool book, commit, disable, unknown, stop, reconnect, failEntry;
  };
  // The two unknown results differ in one flag: a recovery already running turns the reconnect off
  // and adds the deferred record. A busy core and a refused entry are both rejections, but the
  // busy one gives a record and no flag, the refused one a flag and no record.
  const std::vector<Case> cases = {
      {"swapped", live, LaneSwapResult::swapped(2), LaneDecisionOutcome::swapped,
       {{"lane_fail_dedicated", details("proxy", 2, 2)}, {"lane_swap_ok", details("proxy", 2, 2)}},
       true, true, false, false, false, false, false},
      {"collapsed inside the interval", collapsing, LaneSwapResult::swapped(3), LaneDecisionOutcome::swapped,
       {{"lane_collapsed_public", collapsed}, {"lane_swap_ok", details("p2", 3, 3)}},
       true, true, false, false, false, false, false},
      {"no outbound swap", live, LaneSwapResult::unavailable(), LaneDecisionOutcome::noop,
       {{"lane_monitor_unavailable"}}, false, false, true, false, true, false, false},
      {"worker gave no answer", live, LaneSwapResult::stateUnknown(-2), LaneDecisionOutcome::reconnectScheduled,
       {{"lane_swap_state_unknown", details("proxy", -2, 0)}}, true, false, false, true, true, true, false},
      {"unknown while recovering", recovering, LaneSwapResult::stateUnknown(-3),
       LaneDecisionOutcome::reconnectScheduled,
       {{"lane_swap_state_unknown", details("proxy", -3, 0)}, {"lane_swap_deferred_busy"}},
       true, false, false, true, true, false, false},
      {"core busy", live, LaneSwapResult::rejected("host_busy"), LaneDecisionOutcome::noop,
       {{"lane_swap_rejected", busy}}, false, false, false, false, false, false, false},
      {"entry refused", live, LaneSwapResult::rejected("lane:p0"), LaneDecisionOutcome::noop, {},
       false, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaneSwapFollowUp next = followLaneSwap(c.context, c.result);
    EXPECT_EQ(next.outcome, c.outcome);
    EXPECT_EQ(next.records, c.records);
    EXPECT_EQ(next.bookSwap, c.book);
    EXPECT_EQ(next.clearMarks, c.commit);  // only a swap that went through ends the collapse marks
    EXPECT_EQ(next.commitPair, c.commit);
    EXPECT_EQ(next.disableMonitor, c.disable);
    EXPECT_EQ(next.swapStateUnknown, c.unknown);
    EXPECT_EQ(next.stopMonitor, c.stop);
    EXPECT_EQ(next.reconnect, c.reconnect);
    EXPECT_EQ(next.failNewEntry, c.failEntry);
  }
}

TEST(LaneSignalStepTest, ARefusedEntryWithNothingLeftLatchesTheCollapseOnce) {
  // With another entry left, the extras hold the core's code but no "reason"; that key appears
  // only once the collapse is latched.
  const auto record = laneRejectionRecord(EntryLaneKind::public_, "lane:p2", true, false);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extras, (Json{{"tags", "p2"}, {"rc", -1}, {"terminated", 0}, {"terminate_displaced", true},
                                  {"core_code", "lane:p2"}}));
  const auto latched = laneRejectionRecord(EntryLaneKind::dedicated, "lane:p0", false, false);
  ASSERT_TRUE(latched);
  EXPECT_EQ(latched->code, "lane_swap_rejected");
  EXPECT_EQ(latched->extras["reason"], "collapse_latched");
  EXPECT_EQ(latched->extras["tags"], "proxy");
  // The same collapse with its mark already in place gives no second record.
  EXPECT_FALSE(laneRejectionRecord(EntryLaneKind::dedicated, "lane:p0", false, true));
}

TEST(LaneSignalStepTest, OnlyTheExactLatchedTargetDropsASignal) {
  const LaneMark latched{"203.0.113.9|443", std::nullopt};
  std::optional<LaneMark> mark = latched;
  EXPECT_TRUE(signalAlreadyMarked(mark, latched));
  EXPECT_EQ(mark, latched);
  // The lane found a member again: the collapse mark no longer describes it.
  EXPECT_FALSE(signalAlreadyMarked(mark, LaneMark{"203.0.113.9|443", "198.51.100.7|8443"}));
  // The differing target cleared the mark, so even the target that was latched at first passes on
  // the next line.
  EXPECT_FALSE(mark);
  EXPECT_FALSE(signalAlreadyMarked(mark, latched));
}

TEST(LaneSignalStepTest, OnlyAddressesCanBeBypassedForALaneSwap) {
  EXPECT_EQ(laneSwapBypassHosts({nodeAt(" 198.51.100.7 "), nodeAt("203.0.113.9"), nodeAt("198.51.100.7")}),
            (std::set<std::string>{"198.51.100.7", "203.0.113.9"}));
  // Session-private hosts are bypassed with their whole range already.
  EXPECT_EQ(laneSwapBypassHosts({nodeAt("10.0.0.5"), nodeAt("203.0.113.9")}), (std::set<std::string>{"203.0.113.9"}));
  // An empty set is a valid answer, meaning that nothing more needs a bypass. The empty result of
  // the next three checks means that the swap cannot be covered.
  EXPECT_EQ(laneSwapBypassHosts({nodeAt("10.0.0.5")}), std::set<std::string>{});
  // The host name spoils the result for the address beside it too.
  EXPECT_FALSE(laneSwapBypassHosts({nodeAt("203.0.113.9"), nodeAt("edge.example.net")}));
  EXPECT_FALSE(laneSwapBypassHosts({nodeAt("  ")}));
  EXPECT_FALSE(laneSwapBypassHosts({}));

  EXPECT_TRUE(laneEntryBypassable(nodeAt("203.0.113.9")));
  // A private address is accepted directly, without asking the bypass filter.
  EXPECT_TRUE(laneEntryBypassable(nodeAt("192.168.1.4")));
  EXPECT_FALSE(laneEntryBypassable(nodeAt("edge.example.net")));

  const std::set<std::string> hosts{"203.0.113.9"};
  EXPECT_TRUE(laneBypassConfirmed(hosts, std::set<std::string>{"198.51.100.7", "203.0.113.9"}));
  EXPECT_FALSE(laneBypassConfirmed(hosts, std::set<std::string>{"198.51.100.7"}));
  // Without a confirmed bypass the answer is no, whereas an empty confirmed one still covers an
  // empty set of hosts.
  EXPECT_FALSE(laneBypassConfirmed(hosts, std::nullopt));
  EXPECT_TRUE(laneBypassConfirmed({}, std::set<std::string>{}));
}

}  // namespace
}  // namespace kq
