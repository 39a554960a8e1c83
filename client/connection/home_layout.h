#pragma once
// Which arrangement the home screen takes for the room it is given: desktop (brand on top, the
// canvas centred) from 960 wide, mobile (brand row, canvas from the top) below; the canvas's two
// groups side by side when wide (960 and more, or a short landscape window), stacked otherwise.
#include <string_view>

namespace kq {

struct HomeLayout {
  bool narrow = false;          // below 600 wide
  bool shortLandscape = false;  // below 520 high and 600 wide or more
  bool wide = false;
  bool desktop = false;
  bool compact = false;  // the branding asks for it, or below 960 wide
  int horizontalInset = 24;
  int verticalInset = 16;
  int canvasMaxWidth = 680;
  int routeGroupMaxWidth = 420;
  int groupGap = 32;       // between the status and the route group
  int mobileTopInset = 78;  // above the canvas in the mobile layout
  int statusTextSize = 52;
  int statusGap = 24;  // between the status message and the primary action

  // `homeLayout` is the branding's "home_layout" ("default" when unset).
  static HomeLayout of(int width, int height, std::string_view homeLayout);
  bool operator==(const HomeLayout&) const = default;
};

}  // namespace kq
