#pragma once
// "Connection lost, reconnecting…": the banner while the connection manager holds the session
// fail-closed after an unexpected stop. A white spinner and the text on dark grey.
#include "client/connection/ui/floating_banner.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

class ReconnectingBanner : public FloatingBanner {
 public:
  explicit ReconnectingBanner(bool isChinese, QWidget* parent = nullptr);

  static QString text(bool isChinese);
  // A dark grey from the theme's neutral tone, on which white reads in either brightness.
  static Color boxColor(const AppThemePalette& palette);
};

}  // namespace kq
