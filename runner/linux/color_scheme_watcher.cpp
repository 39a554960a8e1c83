/*
 * Turns portal answers and changes into light or dark, keeps the latest value and passes it to the
 * listener, even when it equals the one before.
 */
#include "runner/linux/color_scheme_watcher.h"

namespace kq {

ColorSchemeWatcher::ColorSchemeWatcher(Listener listener, const QString& busAddress)
    : listener_(std::move(listener)),
      portal_(
          [this](const QString& nameSpace, const QString& key, const QVariant& value) {
            if (nameSpace == kPortalAppearance && key == kPortalColorScheme)
              update(portalPrefersDark(value) ? ColorScheme::dark : ColorScheme::light);
          },
          busAddress) {
  portal_.read(kPortalAppearance, kPortalColorScheme);
}

void ColorSchemeWatcher::update(ColorScheme scheme) {
  // Stored first, so a listener that calls current() already gets the new value.
  current_ = scheme;
  if (listener_) listener_(scheme);
}

}  // namespace kq
