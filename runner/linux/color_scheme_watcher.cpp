#include "runner/linux/color_scheme_watcher.h"

namespace kq {

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

}  // namespace

ColorScheme colorSchemeFromPortalValue(const QVariant& value) {
  const QVariant v = unwrapPortalValue(value);
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  return ok && scheme == 1 ? ColorScheme::dark : ColorScheme::light;
}

ColorSchemeWatcher::ColorSchemeWatcher(Listener listener, const QString& busAddress)
    : listener_(std::move(listener)),
      portal_(
          [this](const QString& nameSpace, const QString& key, const QVariant& value) {
            if (nameSpace == kAppearance && key == kColorScheme) update(colorSchemeFromPortalValue(value));
          },
          busAddress) {
  portal_.read(kAppearance, kColorScheme);
}

void ColorSchemeWatcher::update(ColorScheme scheme) {
  current_ = scheme;
  if (listener_) listener_(scheme);
}

}  // namespace kq
