/*
 * Turns the portal's colour scheme values into one light flag and tells the listeners when it
 * flips.
 */
#include "client/ui_kit/theme/platform_brightness.h"

namespace kq {

PlatformBrightness::PlatformBrightness(const QString& busAddress)
    : portal_(
          [this](const QString& nameSpace, const QString& key, const QVariant& value) {
            if (nameSpace == kPortalAppearance && key == kPortalColorScheme) update(portalPrefersDark(value));
          },
          busAddress) {
  portal_.read(kPortalAppearance, kPortalColorScheme);
}

PlatformBrightness& PlatformBrightness::instance() {
  static auto* brightness = new PlatformBrightness();
  return *brightness;
}

void PlatformBrightness::update(bool dark) {
  // Repeated values stop here, so listeners run only on a real flip, when isLight() already gives
  // the new value.
  if (light_ == !dark) return;
  light_ = !dark;
  listeners_.notify();
}

}  // namespace kq
