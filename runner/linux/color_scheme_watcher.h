#pragma once
// The desktop's light or dark preference from the freedesktop portal ("org.freedesktop.appearance"
// "color-scheme": 1 dark, 2 light, 0 no preference) on the session bus, read once and followed
// through SettingChanged. No portal or no preference means light.
#include <QtCore/QVariant>
#include <functional>

#include "client/foundation/platform/portal_settings.h"

namespace kq {

enum class ColorScheme { light, dark };

class ColorSchemeWatcher {
 public:
  using Listener = std::function<void(ColorScheme)>;
  // `busAddress` empty: the session bus.
  explicit ColorSchemeWatcher(Listener listener, const QString& busAddress = {});

  ColorScheme current() const { return current_; }

 private:
  void update(ColorScheme scheme);

  Listener listener_;
  ColorScheme current_ = ColorScheme::light;
  PortalSettings portal_;
};

}  // namespace kq
