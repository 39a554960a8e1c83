#pragma once
// Tells its listeners when the stored theme mode changes, and only then: screens that care only
// whether the theme is light follow this rather than every settings change.
#include "client/foundation/enums/settings_enums.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/theme/listener_set.h"

namespace kq {

class ThemeModeNotifier {
 public:
  explicit ThemeModeNotifier(SettingsService& settings);
  ~ThemeModeNotifier();
  ThemeModeNotifier(const ThemeModeNotifier&) = delete;
  ThemeModeNotifier& operator=(const ThemeModeNotifier&) = delete;

  SettingsService& settings() const { return settings_; }
  AppThemeMode mode() const { return mode_; }

  int addListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
  void removeListener(int id) { listeners_.remove(id); }

 private:
  SettingsService& settings_;
  AppThemeMode mode_;
  int settingsListener_;
  ListenerSet listeners_;
};

}  // namespace kq
