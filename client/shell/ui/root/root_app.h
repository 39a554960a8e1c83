#pragma once
// The top of the app's view tree, placed into the runner's host window. It decides the window
// title, the locale (right to left for Arabic), light or dark and the app theme, and keeps them
// current as the settings, the airport's branding and the desktop's colour scheme change. Its
// home is the start-up gate; above everything lies the overlay for toasts and banners.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_locale.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/theme/airport_branding_feed.h"
#include "client/ui_kit/theme/app_theme.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/theme/platform_brightness.h"
#include "client/ui_kit/controls/root_overlay.h"
#include "client/shell/ui/root/theme_mode_notifier.h"

class QStackedLayout;

namespace kq {

// What the root app follows.
struct RootAppServices {
  SettingsService* settings = nullptr;
  BrandingTheme* branding = nullptr;
  AirportBrandingFeed* airport = nullptr;
  PlatformBrightness* brightness = nullptr;

  static RootAppServices processWide() {
    return {&SettingsService::instance(), &BrandingTheme::instance(), &AirportBrandingFeed::instance(),
            &PlatformBrightness::instance()};
  }
};

class RootApp : public QWidget {
 public:
  // Title while no airport configuration is loaded.
  static constexpr char kDefaultTitle[] = "bramo";

  RootApp(SharedTask<void> prerequisitesReady, RootAppServices services, QWidget* parent = nullptr);
  ~RootApp() override;

  // Puts the start-up gate (or whatever comes in its place) into the home slot.
  void setHome(QWidget* home);
  QWidget* home() const { return home_; }
  RootOverlay* overlay() const { return overlay_; }

  int themeRevision() const { return themeRevision_; }
  bool lightTheme() const { return light_; }
  const std::shared_ptr<const AppTheme>& theme() const { return theme_; }
  const AppLocale& locale() const { return locale_; }
  QString title() const { return title_; }
  ThemeModeNotifier& themeModeNotifier() { return themeModeNotifier_; }

  // Called by the settings listener; reads the settings again and rebuilds what changed.
  void onSettingsChanged();

 private:
  struct Snapshot {
    std::string language;
    AppThemeMode mode = AppThemeMode::dark;
    PersonalThemeColors colors;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot readSettings() const;
  void applyBranding(const PersonalThemeColors& colors);
  void rebuild();

  RootAppServices services_;
  ThemeModeNotifier themeModeNotifier_;
  Snapshot snapshot_;
  int themeRevision_ = 0;
  int settingsListener_ = 0, brandingListener_ = 0, airportListener_ = 0, brightnessListener_ = 0;

  bool light_ = false;
  std::shared_ptr<const AppTheme> theme_;
  AppLocale locale_;
  QString title_;
  QStackedLayout* stack_ = nullptr;
  QWidget* home_ = nullptr;
  QPointer<RootOverlay> overlay_;
};

// Creates the root app with its placeholder home inside `hostWindow` (its layout when it has one,
// else covering it) and the overlay over the window. The host window keeps the ownership.
RootApp* installRootApp(QWidget* hostWindow, SharedTask<void> prerequisitesReady);

}  // namespace kq
