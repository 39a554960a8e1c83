/*
 * Keeps one light-or-dark flag from the portal's colour scheme: the constructor's callback lets
 * only that key through to update(), which notifies listeners only when the flag flips.
 */
#include "client/shell/theme/platform_brightness.h"

namespace kq {

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

}  // namespace

bool portalValueMeansDark(const QVariant& value) {
  const QVariant v = unwrapPortalValue(value);
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  // A value that does not convert to a number counts as light, as 0 and 2 do.
  return ok && scheme == 1;
}

PlatformBrightness::PlatformBrightness(const QString& busAddress)
    : portal_(
          [this](const QString& nameSpace, const QString& key, const QVariant& value) {
            if (nameSpace == kAppearance && key == kColorScheme) update(portalValueMeansDark(value));
          },
          busAddress) {
  portal_.read(kAppearance, kColorScheme);
}

PlatformBrightness& PlatformBrightness::instance() {
  static auto* brightness = new PlatformBrightness();
  return *brightness;
}

void PlatformBrightness::update(bool dark) {
  // light_ starts true, so a first answer of light notifies nobody.
  if (light_ == !dark) return;
  light_ = !dark;
  listeners_.notify();
}

}  // namespace kq
