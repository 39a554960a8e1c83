/*
 * Works out all the screen's measures from the window size and the branding in one pass.
 */
#include "client/connection/home_layout.h"

namespace kq {

HomeLayout HomeLayout::of(int width, int height, std::string_view homeLayout) {
  HomeLayout l;
  l.narrow = width < 600;
  l.shortLandscape = height < 520 && width >= 600;
  // Needs shortLandscape set first. A 700 by 500 window is wide but not desktop and is compact, so
  // its group gap below is 40.
  l.wide = width >= 960 || l.shortLandscape;
  l.desktop = width >= 960;  // every platform of this build is a desktop
  l.compact = homeLayout == "compact" || width < 960;
  l.horizontalInset = l.narrow ? 16 : 24;
  l.verticalInset = l.narrow ? 8 : 16;
  l.canvasMaxWidth = l.wide ? 1120 : 680;
  l.routeGroupMaxWidth = l.wide ? 340 : 420;
  l.groupGap = l.wide ? (l.compact ? 40 : 96) : (l.compact ? 24 : 32);
  l.mobileTopInset = l.shortLandscape ? 0 : 78;
  l.statusTextSize = l.compact ? 42 : 52;
  l.statusGap = l.wide ? 28 : 24;
  return l;
}

}  // namespace kq
