/*
 * Checks the hit test at the default border with points on both sides of the band limits.
 */
#include "runner/common/hit_test.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(FramelessHitTest, BordersAndCorners) {
  const PhysicalRect w{100, 200, 900, 800};
  struct Row {
    int x, y;
    HitZone zone;
  };
  // Right and bottom are exclusive: the right band starts at 900 - 8 = 892, so 891 at the top is
  // no corner. The top band ends before 200 + 8 = 208.
  const std::vector<Row> table = {
      {107, 207, HitZone::topLeft},     // 7 px inside the corner
      {108, 208, HitZone::client},      // 8 px inside
      {892, 200, HitZone::topRight},
      {891, 207, HitZone::top},
      {100, 792, HitZone::bottomLeft},
      {899, 799, HitZone::bottomRight},
      {100, 500, HitZone::left},
      {892, 500, HitZone::right},
      {500, 792, HitZone::bottom},
      {500, 500, HitZone::client},
      {50, 150, HitZone::topLeft},      // outside counts with its nearest edges
  };
  for (const auto& row : table) EXPECT_EQ(framelessHitTest(w, row.x, row.y), row.zone) << row.x << "," << row.y;
}

}  // namespace
}  // namespace kq
