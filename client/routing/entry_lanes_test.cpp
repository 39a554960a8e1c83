/*
 * Checks that LaneReasonLog stores each record but leaves one breadcrumb per code until its
 * reasons are cleared.
 */
#include "client/routing/entry_lanes.h"

#include <gtest/gtest.h>

#include "client/foundation/log/diag_breadcrumbs.h"

namespace kq {
namespace {

std::size_t laneBreadcrumbs(const std::string& message) {
  std::size_t n = 0;
  for (const auto& crumb : DiagBreadcrumbs::instance().entries())
    if (crumb.message == message) ++n;
  return n;
}

TEST(EntryLanes, ACodeIsReportedOnceUntilTheReasonsAreCleared) {
  LaneReasonLog lanes;
  const std::string code = "lane_regex_dropped_no_capability";
  // The breadcrumb store is shared by the process and may already hold this message, so the checks
  // compare with this count and not with zero.
  const std::size_t before = laneBreadcrumbs("lane_split:" + code);
  lanes.recordReason(code, "pool-a", nlohmann::ordered_json::object());
  lanes.recordReason(code, "pool-b", nlohmann::ordered_json::object());
  EXPECT_EQ(lanes.entries().size(), 2u);
  EXPECT_EQ(laneBreadcrumbs("lane_split:" + code), before + 1);

  lanes.clearReasons();
  EXPECT_TRUE(lanes.entries().empty());
  // Empty details add no suffix, so the message still equals the prefix plus the code.
  lanes.recordReason(code, std::nullopt, nlohmann::ordered_json::object());
  EXPECT_EQ(laneBreadcrumbs("lane_split:" + code), before + 2);
}

}  // namespace
}  // namespace kq
