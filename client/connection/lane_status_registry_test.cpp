/*
 * Exercises the registry with fixed times offset from one base instant, so interval and window
 * edges are exact. The first tests cover binding memos, swap booking with its suppression, and the
 * reset with its capped history. The last one feeds built status and flow texts through evaluate
 * and varies only what happened to the registry beforehand. Each test, and each case of the last
 * one, starts from a fresh registry.
 */
#include "client/connection/lane_status_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/nodes/model/server_node.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

using Time = LaneStatusRegistry::Time;
const Time t0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

TEST(LaneStatusRegistryTest, BindingMemosTellAMovedBindingFromTheSameOne) {
  LaneStatusRegistry registry;
  // Nothing is remembered yet, which counts as changed.
  EXPECT_FALSE(registry.bindingUnchanged(EntryLaneKind::dedicated, "1.2.3.4|443", "n|1"));
  EXPECT_TRUE(registry.rememberBinding(EntryLaneKind::dedicated, "1.2.3.4|443", "n|1"));
  EXPECT_FALSE(registry.rememberBinding(EntryLaneKind::dedicated, "1.2.3.4|443", "n|1"));
  EXPECT_TRUE(registry.bindingUnchanged(EntryLaneKind::dedicated, "1.2.3.4|443", "n|1"));
  // Memos are per lane, so the dedicated binding leaves the public one empty.
  EXPECT_FALSE(registry.binding(EntryLaneKind::public_));
  // A moved binding is forgotten, so the next look also sees it as changed until remembered.
  EXPECT_FALSE(registry.bindingUnchanged(EntryLaneKind::dedicated, std::nullopt, "n|1"));
  EXPECT_FALSE(registry.binding(EntryLaneKind::dedicated));
  // A missing endpoint key is a value of its own: a memo holding it differs from no memo.
  EXPECT_TRUE(registry.rememberBinding(EntryLaneKind::dedicated, std::nullopt, "n|1"));
  EXPECT_TRUE(registry.bindingUnchanged(EntryLaneKind::dedicated, std::nullopt, "n|1"));
}

// Follows one lane up to suppression. Disruptive swaps are booked at 0, 30 and 599 seconds; the
// refused one at 59 leaves no trace, and the failback at 120 only moves the last swap time.
TEST(LaneStatusRegistryTest, ThreeDisruptiveSwapsWithinTenMinutesSuppressTheLane) {
  LaneStatusRegistry registry;
  const auto lane = EntryLaneKind::public_;
  EXPECT_TRUE(registry.recordSwap(lane, t0, false, LaneSwapKind::disruptive));
  EXPECT_FALSE(registry.recordSwap(lane, t0 + 59s, false, LaneSwapKind::disruptive));  // within the swap interval
  EXPECT_TRUE(registry.recordSwap(lane, t0 + 30s, true, LaneSwapKind::disruptive));    // forced
  EXPECT_FALSE(registry.isSuppressed(lane));
  // Allowed unforced because 90 seconds have passed since the forced swap at 30.
  EXPECT_TRUE(registry.recordSwap(lane, t0 + 120s, false, LaneSwapKind::failback));  // does not count
  EXPECT_FALSE(registry.isSuppressed(lane));
  // The swap at t0 is 599 seconds old here, still inside the 600 second window, so this is the
  // third.
  EXPECT_TRUE(registry.recordSwap(lane, t0 + 599s, false, LaneSwapKind::disruptive));
  EXPECT_TRUE(registry.isSuppressed(lane));
  // Force does not get past suppression, and the refused call must leave the last swap time at 599
  // seconds.
  EXPECT_FALSE(registry.recordSwap(lane, t0 + 1h, true, LaneSwapKind::disruptive));
  EXPECT_EQ(registry.lane(lane).lastSwapAt, t0 + 599s);
  EXPECT_FALSE(registry.isSuppressed(EntryLaneKind::dedicated));
}

// At 601 seconds the swap at t0 falls out of the window before the count is taken, leaving two
// disruptive swaps, one short of suppression.
TEST(LaneStatusRegistryTest, SwapsOlderThanTenMinutesNoLongerCount) {
  LaneStatusRegistry registry;
  const auto lane = EntryLaneKind::dedicated;
  ASSERT_TRUE(registry.recordSwap(lane, t0, false, LaneSwapKind::disruptive));
  ASSERT_TRUE(registry.recordSwap(lane, t0 + 300s, false, LaneSwapKind::disruptive));
  ASSERT_TRUE(registry.recordSwap(lane, t0 + 601s, false, LaneSwapKind::disruptive));
  EXPECT_FALSE(registry.isSuppressed(lane));
  EXPECT_EQ(registry.lane(lane).disruptiveSwapTimes, (std::vector<Time>{t0 + 300s, t0 + 601s}));
}

TEST(LaneStatusRegistryTest, NoteSwappedStampsTheLaneAndClearsItsCounters) {
  LaneStatusRegistry registry;
  // This reference stays valid across noteSwapped, which changes the record in place.
  auto& record = registry.lane(EntryLaneKind::dedicated);
  record.counters["unhealthy_ticks"] = 4;
  record.failureTimes.push_back(t0);
  registry.noteSwapped(EntryLaneKind::dedicated, t0 + 5s);
  EXPECT_EQ(record.swappedAt, t0 + 5s);
  EXPECT_TRUE(record.counters.empty());
  EXPECT_TRUE(record.failureTimes.empty());
}

TEST(LaneStatusRegistryTest, ResetStartsANewBaselineAndKeepsTheLargestHistoryCounts) {
  LaneStatusRegistry registry;
  registry.retainedHistory()["old"] = 1;
  // Counts run from 2 for r0 to 8201 for r8199. With "old" that makes 8201 reasons, nine over the
  // limit of 8192, so r0 to r8 are dropped.
  for (int i = 0; i < 8200; ++i) registry.currentCounts()["r" + std::to_string(i)] = i + 2;
  registry.currentCounts()["old"] = 10000;
  registry.previousCounts()["p"] = 1;
  registry.setCounter(9);
  registry.lane(EntryLaneKind::public_).member = "m";
  // Gives the lane a swap time and a disruptive entry, so the checks after the reset have
  // something to find cleared.
  ASSERT_TRUE(registry.recordSwap(EntryLaneKind::public_, t0, true, LaneSwapKind::disruptive));
  ASSERT_TRUE(registry.rememberBinding(EntryLaneKind::public_, "e|1", "n|1"));

  registry.reset(t0 + 1h, true);
  const auto& history = registry.retainedHistory();
  EXPECT_EQ(history.size(), LaneStatusRegistry::kHistoryLimit);
  EXPECT_EQ(history.at("old"), 10001);               // carried over and added to
  EXPECT_EQ(history.count("r0"), 0u);              // among the smallest
  EXPECT_EQ(history.at("r8199"), 8201);
  EXPECT_TRUE(registry.currentCounts().empty());
  EXPECT_TRUE(registry.previousCounts().empty());
  EXPECT_EQ(registry.counter(), 0);
  EXPECT_EQ(registry.resetAt(), t0 + 1h);
  EXPECT_FALSE(registry.lane(EntryLaneKind::public_).member);
  EXPECT_FALSE(registry.lane(EntryLaneKind::public_).lastSwapAt);
  EXPECT_TRUE(registry.lane(EntryLaneKind::public_).disruptiveSwapTimes.empty());

  // The memo outlives the reset, unlike the lane record beside it.
  EXPECT_TRUE(registry.binding(EntryLaneKind::public_));

  // Set to true first, since a new registry is already inactive and the check below would
  // otherwise prove nothing.
  registry.setActive(true);
  registry.resetForStatusMonitors();
  EXPECT_FALSE(registry.active());
  EXPECT_TRUE(registry.retainedHistory().empty());
  EXPECT_FALSE(registry.resetAt());
}

TEST(LaneStatusRegistryTest, NodeEndpointKeyIsServerBarPort) {
  const ServerNode node("edge.example", "Edge", 8443, "vless", nlohmann::ordered_json::object());
  EXPECT_EQ(nodeEndpointKey(node), "edge.example|8443");
}

// Status text of one lane outbound with zero traffic; only the tag differs between the two lanes.
std::string laneStatus(const std::string& tag) {
  return nlohmann::ordered_json{{"schema_version", 1}, {"outbound_tag", tag}, {"scope_id", "3"}, {"upload_bytes", 0},
                                {"download_bytes", 0}}
      .dump();
}

// Three flows of the dedicated lane to two hosts, closed two seconds before `now`, each lasting a second.
std::string failingFlows(Time now) {
  // With now at t0 + 10s the flows close at t0 + 8s and, lasting one second, began at t0 + 7s. The
  // cases of the last test are placed around these two instants.
  auto closed = std::chrono::duration_cast<std::chrono::milliseconds>((now - 2s).time_since_epoch()).count();
  auto list = nlohmann::ordered_json::array();
  for (const auto* host : {"a", "b", "a"}) {
    // The list size makes each flow id distinct although host "a" appears twice: fa0, fb1, fa2.
    list.push_back({{"flow_id", std::string("f") + host + std::to_string(list.size())},
                    {"record_revision", 1},
                    {"outbound_tag", "proxy"},
                    {"target_host", host},
                    {"close_reason", "outbound_connect_timeout"},
                    {"bytes_down", 0},
                    {"close_unix_ms", closed},
                    {"duration_ms", 1000},
                    {"network", "tcp"}});
  }
  return nlohmann::ordered_json{{"flows", list}}.dump();
}

// Runs the same failing flows against different registry histories. A swap at 9 seconds comes
// after the flows began at 7, so they belong to the outbound left behind; a swap at 6 does not
// excuse them. A baseline at 9 lies after their close at 8.
TEST(LaneStatusRegistryTest, FlowBreakerHonoursSuppressionSwapsAndTheBaseline) {
  const std::vector<LaneSignal> failed{{EntryLaneKind::dedicated, "lane_fail_dedicated"}};
  struct Case {
    const char* name;
    std::function<void(LaneStatusRegistry&)> before;
    std::vector<LaneSignal> expected;
  };
  const Case cases[] = {
      {"plain", [](LaneStatusRegistry&) {}, failed},
      {"suppressed lane",
       [](LaneStatusRegistry& r) {
         // Steps of exactly 60 seconds just satisfy the swap interval, so all three are booked
         // without force and the third suppresses the lane.
         for (auto at : {0s, 60s, 120s}) r.recordSwap(EntryLaneKind::dedicated, t0 + at, false, LaneSwapKind::disruptive);
       },
       {}},
      {"swapped after the flows started", [](LaneStatusRegistry& r) { r.noteSwapped(EntryLaneKind::dedicated, t0 + 9s); }, {}},
      {"swapped before the flows started", [](LaneStatusRegistry& r) { r.noteSwapped(EntryLaneKind::dedicated, t0 + 6s); },
       failed},
      {"baseline after the flows closed", [](LaneStatusRegistry& r) { r.reset(t0 + 9s, false); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneStatusRegistry registry;
    c.before(registry);
    // The dedicated status carries the tag "proxy", the same as the flows, so the failures count
    // for that lane.
    auto tick = registry.evaluate(laneStatus("proxy"), t0 + 10s, laneStatus("p2"), failingFlows(t0 + 10s));
    // A tick is required even where no signal is expected, so an empty result cannot come from
    // unreadable input.
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->laneSignals(), c.expected);
  }
}

}  // namespace
}  // namespace kq
