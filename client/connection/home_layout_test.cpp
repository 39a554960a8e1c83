/*
 * Pins the layout at its breakpoints with one table of window sizes. The rows sit on both sides of
 * 600 and 960 wide, and some add a low window or compact branding, so a moved limit or a changed
 * measure shows up in a named row.
 */
#include "client/connection/home_layout.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(HomeLayout, BreakpointsOfTheFrameAndTheCanvas) {
  // 599 by 500 is low but too narrow for short landscape, so it stays stacked. 1400 by 500 is
  // desktop and short landscape at once: it keeps the 96 gap but loses the top inset.
  const struct {
    int width, height;
    const char* branding;
    bool narrow, shortLandscape, wide, desktop, compact;
    int inset, gap, canvas, routeGroup, topInset, statusSize;
  } cases[] = {
      {599, 800, "default", true, false, false, false, true, 16, 24, 680, 420, 78, 42},
      {600, 800, "default", false, false, false, false, true, 24, 24, 680, 420, 78, 42},
      {767, 800, "default", false, false, false, false, true, 24, 24, 680, 420, 78, 42},
      {768, 800, "default", false, false, false, false, true, 24, 24, 680, 420, 78, 42},
      {959, 800, "default", false, false, false, false, true, 24, 24, 680, 420, 78, 42},
      {960, 800, "default", false, false, true, true, false, 24, 96, 1120, 340, 78, 52},
      {960, 800, "compact", false, false, true, true, true, 24, 40, 1120, 340, 78, 42},
      {700, 500, "default", false, true, true, false, true, 24, 40, 1120, 340, 0, 42},
      {599, 500, "default", true, false, false, false, true, 16, 24, 680, 420, 78, 42},
      {1400, 500, "default", false, true, true, true, false, 24, 96, 1120, 340, 0, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.branding);
    const HomeLayout l = HomeLayout::of(c.width, c.height, c.branding);
    EXPECT_EQ(l.narrow, c.narrow);
    EXPECT_EQ(l.shortLandscape, c.shortLandscape);
    EXPECT_EQ(l.wide, c.wide);
    EXPECT_EQ(l.desktop, c.desktop);
    EXPECT_EQ(l.compact, c.compact);
    EXPECT_EQ(l.horizontalInset, c.inset);
    // This inset and the status gap have no column of their own; they follow from the row's narrow
    // and wide flags.
    EXPECT_EQ(l.verticalInset, c.narrow ? 8 : 16);
    EXPECT_EQ(l.groupGap, c.gap);
    EXPECT_EQ(l.canvasMaxWidth, c.canvas);
    EXPECT_EQ(l.routeGroupMaxWidth, c.routeGroup);
    EXPECT_EQ(l.mobileTopInset, c.topInset);
    EXPECT_EQ(l.statusTextSize, c.statusSize);
    EXPECT_EQ(l.statusGap, c.wide ? 28 : 24);
  }
}

}  // namespace
}  // namespace kq
