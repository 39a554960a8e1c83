/*
 * Compares each settings change with the mode last seen, and stores the new mode before notifying,
 * so listeners read the current value.
 */
#include "client/shell/ui/root/theme_mode_notifier.h"

namespace kq {

ThemeModeNotifier::ThemeModeNotifier(SettingsService& settings) : settings_(settings), mode_(settings.themeMode()) {
  settingsListener_ = settings_.addListener([this] {
    if (settings_.themeMode() == mode_) return;
    mode_ = settings_.themeMode();
    listeners_.notify();
  });
}

ThemeModeNotifier::~ThemeModeNotifier() { settings_.removeListener(settingsListener_); }

}  // namespace kq
