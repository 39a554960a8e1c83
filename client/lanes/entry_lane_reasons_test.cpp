/*
 * Verifies which outputs a recorded reason reaches and how often. The breadcrumb store is one
 * instance shared by the process, so tests that add breadcrumbs count matching entries beforehand
 * and compare the difference. Log lines and journal lines are captured per test and compared
 * directly.
 */
#include "client/lanes/entry_lane_reasons.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/lanes/testing/recorded_lane_reasons.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

// Matches the full message, so a crumb with the same code but different extras is not counted.
std::size_t breadcrumbsWith(const std::string& text) {
  std::size_t n = 0;
  for (const auto& crumb : DiagBreadcrumbs::instance().entries())
    if (crumb.message == text) ++n;
  return n;
}

TEST(EntryLaneReasonsTest, LogsEveryTimeBreadcrumbsOncePerReset) {
  test::LogCapture log;
  test::RecordedLaneReasons recorded;
  const std::size_t before = breadcrumbsWith("lane_split:pool_not_split");
  recorded.reasons.recordReason("pool_not_split", std::string("p"));
  recorded.reasons.recordReason("pool_not_split", std::string("p"));
  EXPECT_EQ(log.count("[EntryLanes] pool_not_split pool=p"), 2u);
  EXPECT_EQ(breadcrumbsWith("lane_split:pool_not_split"), before + 1);
  recorded.reasons.resetBreadcrumbs();
  recorded.reasons.recordReason("pool_not_split");
  // The reset allows one more breadcrumb for the same code, which brings the total to two from
  // three records.
  EXPECT_EQ(breadcrumbsWith("lane_split:pool_not_split"), before + 2);
  EXPECT_EQ(log.count("[EntryLanes] pool_not_split pool=-"), 1u);
  EXPECT_TRUE(recorded.journal.empty());
}

TEST(EntryLaneReasonsTest, ExtrasFollowTheCodeAndJournalOnRequest) {
  test::RecordedLaneReasons recorded;
  const std::size_t before = breadcrumbsWith("lane_split:disabled_lane_capability lane_split_schema=false jni_abi=-");
  recorded.reasons.recordReason("disabled_lane_capability", std::string("p"),
                                nlohmann::ordered_json{{"lane_split_schema", false}, {"jni_abi", "-"}}, true);
  EXPECT_EQ(breadcrumbsWith("lane_split:disabled_lane_capability lane_split_schema=false jni_abi=-"), before + 1);
  // The extras appear in the breadcrumb but not in the journal text.
  EXPECT_EQ(recorded.journal, std::vector<std::string>{"entry-lanes: disabled_lane_capability pool=p"});
}

TEST(EntryLaneReasonsTest, UnknownCodeReportsNothing) {
  test::LogCapture log;
  test::RecordedLaneReasons recorded;
  // The third argument selects the bool overload and so asks for the journal. The empty journal
  // below thus shows that the throw came before the sink was reached.
  EXPECT_THROW(recorded.reasons.recordReason("lanes_bogus", std::nullopt, true), ArgumentError);
  EXPECT_EQ(log.count("lanes_bogus"), 0u);
  EXPECT_EQ(breadcrumbsWith("lane_split:lanes_bogus"), 0u);
  EXPECT_TRUE(recorded.journal.empty());
}

}  // namespace
}  // namespace kq
