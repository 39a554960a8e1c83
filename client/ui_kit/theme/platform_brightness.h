#pragma once
// Whether the desktop asks for light or dark, for the theme mode "system". Qt 6.4 has no API for
// it, so it comes from the freedesktop settings portal on the session bus: Read of
// "org.freedesktop.appearance" "color-scheme" (1 dark, 2 light, 0 no preference), then followed
// through SettingChanged. No bus, no portal or no preference counts as light. UI thread only.
#include <QtCore/QVariant>
#include <functional>

#include "client/foundation/platform/portal_settings.h"
#include "client/ui_kit/theme/listener_set.h"

namespace kq {

class PlatformBrightness {
 public:
  // The session bus when `busAddress` is empty.
  explicit PlatformBrightness(const QString& busAddress = {});

  static PlatformBrightness& instance();

  bool isLight() const { return light_; }

  // Called on every change of isLight().
  int addListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
  void removeListener(int id) { listeners_.remove(id); }

 private:
  void update(bool dark);

  bool light_ = true;
  ListenerSet listeners_;
  PortalSettings portal_;
};

}  // namespace kq
