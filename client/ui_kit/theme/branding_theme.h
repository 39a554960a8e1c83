#pragma once
// Turns the airport's branding colours and the user's five personal colours into the light and
// dark colour sets and palettes. One instance per process; UI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/foundation/records/airport_branding.h"
#include "client/ui_kit/theme/listener_set.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

struct PersonalColorTexts {
  std::optional<std::string> primary, lightBackground, lightNavigation, darkBackground, darkNavigation;
  bool operator==(const PersonalColorTexts&) const = default;
};

class BrandingTheme {
 public:
  static BrandingTheme& instance();

  // A new branding object counts as a change even when its content is equal.
  void apply(std::shared_ptr<const AirportBranding> branding, PersonalColorTexts personal);

  ColorSet colorSetFor(bool light) const;
  AppThemePalette gradientsFor(bool light) const;
  Color navigationColorFor(bool light) const;
  Color airportPrimary() const;
  Color defaultBackground(bool light) const;
  Color defaultNavigationColor(bool light) const;

  // The branding last applied; null while no airport configuration is loaded.
  const std::shared_ptr<const AirportBranding>& branding() const { return branding_; }
  // The airport's app name: "app_name", else "App"; none while no configuration is loaded.
  std::optional<std::string> appName() const;

  int addListener(std::function<void()> listener) { return listeners_.add(std::move(listener)); }
  void removeListener(int id) { listeners_.remove(id); }

 private:
  void recompute();
  Color brandingColor(std::optional<std::string> AirportBranding::*field, Color fallback) const;
  bool empty() const { return !branding_ && personal_ == PersonalColorTexts{}; }

  std::shared_ptr<const AirportBranding> branding_;
  PersonalColorTexts personal_;
  std::optional<ColorSet> light_, dark_;
  std::optional<AppThemePalette> lightPalette_, darkPalette_;
  ListenerSet listeners_;
};

}  // namespace kq
