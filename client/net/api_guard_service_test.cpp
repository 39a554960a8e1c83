/*
 * Runs the guard on a fake clock and checks one full cleanup pass at its age limits and pattern
 * cap, then a second pass with no pattern to evict. The debug console lines show when a pass has
 * run.
 */
#include "client/net/api_guard_service.h"

#include <gtest/gtest.h>

#include "tools/test_support/debug_console.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Times = std::vector<std::int64_t>;

TEST(ApiGuardService, TheFiveMinuteCleanupPrunesEveryTable) {
  test::FakeClock clock;
  ApiGuardService guard(clock);
  test::DebugConsole console;
  // The time the first pass will see, five minutes ahead, so the ages below are exact when it
  // runs.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>((clock.now() + 5min).time_since_epoch()).count();
  auto& tables = guard.tables();
  for (auto* table : {&tables.requestTimes, &tables.failureTimes, &tables.sensitiveTimes}) {
    (*table)["recent"] = {now - 61, now - 60, now - 59};
    (*table)["stale"] = {now - 400};
  }
  tables.marks = {{"set 301 s ago", now - 301}, {"set 300 s ago", now - 300}, {"set now", now}};
  // Recency runs against the key order, so the order of use is what decides.
  for (int i = 0; i < 1005; ++i) tables.patterns["pattern " + std::to_string(1004 - i)] = {now - 1005 + i};

  // One second short of the interval the timer must not have fired yet.
  clock.advance(5min - 1s);
  EXPECT_TRUE(console.lines().empty());
  clock.advance(1s);

  for (auto* table : {&tables.requestTimes, &tables.failureTimes, &tables.sensitiveTimes}) {
    EXPECT_EQ(table->at("recent"), (Times{now - 60, now - 59}));
    EXPECT_EQ(table->at("stale"), Times{});  // the key stays
  }
  EXPECT_EQ(tables.marks, (std::map<std::string, std::int64_t>{{"set 300 s ago", now - 300}, {"set now", now}}));
  EXPECT_EQ(tables.patterns.size(), 1000u);
  // The lowest i has the oldest lastUsed, so patterns 1004 down to 1000 (i from 0 to 4) are the
  // five dropped to get from 1005 to 1000.
  for (int i = 0; i < 1005; ++i)
    EXPECT_EQ(tables.patterns.count("pattern " + std::to_string(1004 - i)), i < 5 ? 0u : 1u) << i;
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "ApiGuardService: LRU-evicted 5 behaviour pattern(s); cap=1000, remaining=1000",
                                 "ApiGuardService: 清理过期数据完成",
                             }));

  console.clear();
  clock.advance(5min);  // at the cap nothing is evicted
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ApiGuardService: 清理过期数据完成"});
  EXPECT_EQ(tables.patterns.size(), 1000u);
}

}  // namespace
}  // namespace kq
