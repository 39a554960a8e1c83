#pragma once
// The theme the whole app draws with: one colour set, the two palettes, the type scale and the
// interaction tints, built from what BrandingTheme derives. Widgets never hold colour literals;
// they read the installed theme (AppPalette::of, AppThemePalette::of) or get styled by the one
// generated style sheet. UI thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ui_kit/theme/palettes.h"

namespace kq {

// "Segoe UI" first, then the CJK families that cover Chinese text where Segoe UI has no glyphs.
// On Linux the Noto CJK families (fonts-noto-cjk) come after them.
const std::vector<std::string>& appFontFamilies();

struct TextStyle {
  int size = 14;  // logical pixels
  int weight = 400;
  double lineHeight = 1.0;  // a multiple of the size
  Color color;
  bool operator==(const TextStyle&) const = default;
};

struct TextTheme {
  TextStyle displayLarge, displayMedium, displaySmall;
  TextStyle headlineLarge, headlineMedium, headlineSmall;
  TextStyle titleLarge, titleMedium, titleSmall;
  TextStyle bodyLarge, bodyMedium, bodySmall;
  TextStyle labelLarge, labelMedium, labelSmall;
  bool operator==(const TextTheme&) const = default;
};

// The fifteen styles of the type scale, coloured from the palette.
TextTheme buildTextTheme(const AppPalette& palette);

// The brand colour over surfaces the pointer rests on, has focus on, or presses.
struct InteractionTints {
  Color hover, focus, pressed;
  bool operator==(const InteractionTints&) const = default;
};

// The title bar's caption buttons over the window background: glyphs in the foreground colour,
// lit with the foreground at 10 % under the pointer (and so while pressed); the close button
// lights in the desktop's close red with a white glyph.
struct CaptionColors {
  Color glyph, lit, closeLit, closeLitGlyph;
  bool operator==(const CaptionColors&) const = default;
};

struct AppTheme {
  bool light = false;
  ColorSet colors;
  AppThemePalette gradients;
  AppPalette palette;
  TextTheme text;
  InteractionTints tints;
  CaptionColors caption;
};

// Memoised with one entry: equal inputs give the very same theme object.
std::shared_ptr<const AppTheme> buildAppTheme(const ColorSet& colors, const AppThemePalette& gradients, bool light,
                                              Color navigation);

// The theme in force. Before any theme is installed, the built-in light one.
std::shared_ptr<const AppTheme> currentAppTheme();
// Makes `theme` current and tells the listeners when it is a different object.
void installAppTheme(std::shared_ptr<const AppTheme> theme);
int addAppThemeListener(std::function<void()> listener);
void removeAppThemeListener(int id);

struct BoxShadow {
  Color color;
  double dx = 0, dy = 0, blur = 0, spread = 0;
  bool operator==(const BoxShadow&) const = default;
};

// The shadows under a card for the theme's brightness; none when not enabled.
std::vector<BoxShadow> cardShadows(const AppTheme& theme, bool enabled, bool glow = false);

}  // namespace kq
