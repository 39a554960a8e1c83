/*
 * Builds app themes from a colour set, gradients, a light flag and a navigation colour, and holds
 * the one that is installed. Building and installing are separate steps: buildAppTheme only
 * returns a theme, while installAppTheme makes it current and notifies the listeners. Both keep
 * their state in function statics that are changed without a lock, so calls belong on one thread.
 */
#include "client/ui_kit/theme/app_theme.h"

#include "client/ui_kit/theme/listener_set.h"

namespace kq {

namespace {

constexpr Color themeColor(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }

// The key buildAppTheme compares to reuse its last result. Any new input that affects the theme
// must become a member here, or a stale theme would be returned.
struct ThemeInputs {
  ColorSet colors;
  AppThemePalette gradients;
  bool light = false;
  Color navigation;
  bool operator==(const ThemeInputs&) const = default;
};

struct Installed {
  std::shared_ptr<const AppTheme> theme;
  ListenerSet listeners;
};

// Created on first use and never deleted, so a listener can still be removed while other static
// objects are being destroyed.
Installed& installed() {
  static auto* state = new Installed();
  return *state;
}

}  // namespace

const std::vector<std::string>& appFontFamilies() {
  static const std::vector<std::string> families{
      "Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans SC", "sans-serif",
#ifdef __linux__
      "Noto Sans CJK SC", "Noto Sans CJK TC",
#endif
  };
  return families;
}

// Values are positional, three styles to a row, so their order must match the members of
// TextTheme. The colours are copied from the palette, which must have its text colours before this
// is called.
TextTheme buildTextTheme(const AppPalette& p) {
  const Color t1 = p.textPrimary, t2 = p.textSecondary, t3 = p.textMuted;
  return {
      {28, 700, 1.15, t1}, {24, 700, 1.2, t1},  {20, 700, 1.25, t1},  // display
      {28, 700, 1.2, t1},  {24, 700, 1.25, t1}, {20, 600, 1.3, t1},   // headline
      {20, 700, 1.3, t1},  {16, 600, 1.4, t1},  {14, 600, 1.4, t1},   // title
      {16, 400, 1.55, t1}, {16, 400, 1.5, t2},  {14, 400, 1.45, t3},  // body
      {14, 600, 1.3, t1},  {13, 500, 1.3, t2},  {12, 500, 1.3, t3},   // label
  };
}

std::shared_ptr<const AppTheme> buildAppTheme(const ColorSet& colors, const AppThemePalette& gradients, bool light,
                                              Color navigation) {
  static auto* last = new std::pair<ThemeInputs, std::shared_ptr<const AppTheme>>();
  ThemeInputs inputs{colors, gradients, light, navigation};
  // Equal inputs return the same pointer, which installAppTheme then recognises as no change. Only
  // one result is remembered: light, dark, light builds three times. The null check covers the
  // first call.
  if (last->second && last->first == inputs) return last->second;

  auto theme = std::make_shared<AppTheme>();
  theme->light = light;
  theme->colors = colors;
  theme->gradients = gradients;
  theme->palette = AppPalette::fallback(colors, true);
  theme->palette.navigation = navigation;
  theme->text = buildTextTheme(theme->palette);
  const Color brand = theme->palette.brand;
  theme->tints = {colorWithOpacity(brand, 0.08), colorWithOpacity(brand, 0.10), colorWithOpacity(brand, 0.14)};
  const Color foreground = theme->palette.textPrimary;
  theme->caption = {foreground, colorWithOpacity(foreground, 0.10), themeColor(0xE81123), kWhite};
  *last = {std::move(inputs), std::move(theme)};
  return last->second;
}

std::shared_ptr<const AppTheme> currentAppTheme() {
  Installed& state = installed();
  // Falls back to the built-in light theme when nothing has been installed, without notifying
  // anyone.
  if (!state.theme) {
    const ColorSet colors = ColorSet::builtIn(true);
    state.theme = buildAppTheme(colors, AppThemePalette::builtIn(true), true, AppPalette::builtIn(true).navigation);
  }
  return state.theme;
}

void installAppTheme(std::shared_ptr<const AppTheme> theme) {
  Installed& state = installed();
  if (!theme || theme == state.theme) return;
  // Stored before notifying, so a listener that calls currentAppTheme already gets the new theme.
  state.theme = std::move(theme);
  state.listeners.notify();
}

int addAppThemeListener(std::function<void()> listener) { return installed().listeners.add(std::move(listener)); }

void removeAppThemeListener(int id) { installed().listeners.remove(id); }

// Returns a copy, which does not follow later theme changes; ask again after a notification.
AppPalette AppPalette::of() { return currentAppTheme()->palette; }

AppThemePalette AppThemePalette::of() { return currentAppTheme()->gradients; }

// Disabled gives an empty list. Otherwise dark has one shadow and light two, and glow appends one
// more in the brand colour.
std::vector<BoxShadow> cardShadows(const AppTheme& theme, bool enabled, bool glow) {
  if (!enabled) return {};
  const Color brand = theme.palette.brand;
  if (!theme.light) {
    std::vector<BoxShadow> shadows{{colorWithOpacity(kBlack, 0.28), 0, 6, 18, -2}};
    if (glow) shadows.push_back({colorWithOpacity(brand, 0.14), 0, 8, 24, -7});
    return shadows;
  }
  std::vector<BoxShadow> shadows{{colorWithOpacity(kBlack, 0.07), 0, 2, 7, -2},
                                 {colorWithOpacity(themeColor(0x344054), 0.16), 0, 11, 26, -6}};
  if (glow) shadows.push_back({colorWithOpacity(brand, 0.16), 0, 10, 30, -8});
  return shadows;
}

}  // namespace kq
