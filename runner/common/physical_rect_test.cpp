/*
 * Checks the placement rules with fixed monitors and worked rectangles. The fitting table goes
 * from unchanged input through growing, shrinking and moving to the inputs that must fail. The
 * second test covers the choice of monitor, first by overlap and then by distance, and the
 * centring.
 */
#include "runner/common/physical_rect.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

MonitorInfo monitor(PhysicalRect bounds, PhysicalRect work, std::uint32_t dpi, bool primary = false) {
  return MonitorInfo{bounds, work, primary, dpi};
}

TEST(PhysicalRect, FitRectToWorkArea) {
  const MonitorInfo m96 = monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96);
  const MonitorInfo m192 = monitor({0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 192);
  // Smaller than the 1600 x 1200 pixels that the minimum size needs at 192 dpi, so the two limits
  // conflict.
  const MonitorInfo m192small = monitor({0, 0, 1500, 1000}, {0, 0, 1500, 1000}, 192);
  const MonitorInfo dpi0 = monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0);
  const MonitorInfo emptyWork = monitor({0, 0, 1920, 1080}, {0, 0, 0, 1080}, 96);
  struct Row {
    const char* name;
    PhysicalRect in;
    const MonitorInfo* m;
    std::optional<PhysicalRect> out;
  };
  // The rows point to the monitors above, which therefore have to outlive the table. Moving keeps
  // the size: 1800 to 2800 is 1000 wide and ends at the right edge as 920 to 1920.
  const std::vector<Row> table = {
      {"fits unchanged", {100, 100, 1100, 800}, &m96, PhysicalRect{100, 100, 1100, 800}},
      {"widened to 800x600 at 96 dpi", {10, 10, 610, 410}, &m96, PhysicalRect{10, 10, 810, 610}},
      {"widened to 1600x1200 at 192 dpi", {10, 10, 610, 410}, &m192, PhysicalRect{10, 10, 1610, 1210}},
      {"minimum cut back to the work area", {10, 10, 610, 410}, &m192small, PhysicalRect{0, 0, 1500, 1000}},
      {"dpi 0 counts as 96", {0, 0, 100, 100}, &dpi0, PhysicalRect{0, 0, 800, 600}},
      {"beyond the right edge moves left", {1800, 100, 2800, 800}, &m96, PhysicalRect{920, 100, 1920, 800}},
      {"beyond the top-left moves in", {-500, -300, 500, 500}, &m96, PhysicalRect{0, 0, 1000, 800}},
      {"larger than the work area", {-50, -50, 5000, 5000}, &m96, PhysicalRect{0, 0, 1920, 1040}},
      {"no monitor", {0, 0, 100, 100}, nullptr, std::nullopt},
      {"empty work area", {0, 0, 100, 100}, &emptyWork, std::nullopt},
      {"empty rectangle", {10, 10, 10, 500}, &m96, std::nullopt},
      {"inverted rectangle", {10, 500, 500, 10}, &m96, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fitRectToWorkArea(row.in, row.m), row.out);
  }
}

TEST(PhysicalRect, NearestMonitorAndCentring) {
  const std::vector<MonitorInfo> monitors = {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true),
                                             monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 144)};
  // The overlap is 120 x 500 with the first monitor and 480 x 500 with the second.
  EXPECT_EQ(monitorNearestRect(monitors, {1800, 0, 2400, 500}), &monitors[1]);  // more of it on the second
  // Nothing overlaps here. Both monitors are 920 pixels away vertically, but the second is also
  // 1720 away horizontally.
  EXPECT_EQ(monitorNearestRect(monitors, {100, 2000, 200, 2100}), &monitors[0]);  // below the first
  EXPECT_EQ(monitorNearestRect(monitors, {5000, 0, 5100, 100}), &monitors[1]);
  EXPECT_EQ(monitorNearestRect({}, {0, 0, 1, 1}), nullptr);

  // The window's own position plays no part: (1920 - 1000) / 2 gives 460 and (1040 - 600) / 2
  // gives 220.
  EXPECT_EQ(centreInWorkArea({5000, 5000, 6000, 5600}, {0, 0, 1920, 1040}), (PhysicalRect{460, 220, 1460, 820}));
  // The width is cut from 3000 to 1921 before centring, which leaves no horizontal margin.
  EXPECT_EQ(centreInWorkArea({0, 0, 3000, 500}, {0, 0, 1921, 1040}), (PhysicalRect{0, 270, 1921, 770}));
  EXPECT_EQ(centreInWorkArea({0, 0, 0, 500}, {0, 0, 1920, 1040}), std::nullopt);
  EXPECT_EQ(centreInWorkArea({0, 0, 10, 10}, {0, 0, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace kq
