#pragma once
// The colour sets and the two palettes every screen reads, with their built-in light and dark
// values. Screens never carry colour literals: they read these.
#include <array>
#include <vector>

#include "client/ui_kit/theme/colors.h"

namespace kq {

struct ColorSet {
  bool light = false;
  Color primary, onPrimary, primaryContainer, onPrimaryContainer;
  Color secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Color tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Color error, onError, errorContainer, onErrorContainer;
  Color background, onBackground, surface, onSurface, surfaceVariant, onSurfaceVariant;
  Color outline, outlineVariant, shadow, scrim, inverseSurface, onInverseSurface;
  bool operator==(const ColorSet&) const = default;

  static ColorSet builtIn(bool light);
};

// Gradients run from the top-left to the bottom-right corner.
struct Gradient {
  std::vector<Color> colors;
  bool operator==(const Gradient&) const = default;
};

struct AppPalette {
  Color background, navigation, card, raised, border, textPrimary, textSecondary, textMuted, brand, accent, success,
      warning, danger;
  bool operator==(const AppPalette&) const = default;

  static AppPalette builtIn(bool light);
  // The palette of the installed theme (app_theme.h).
  static AppPalette of();
  static AppPalette fallback(const ColorSet& colors, bool useColorSet);
  AppPalette lerp(const AppPalette* other, double t) const;
  Color brandTextOn(Color background) const;
  Color brandTextOnTint(double opacity = 0.1, std::optional<Color> base = std::nullopt) const;
};

struct AppThemePalette {
  Gradient primaryGradient, accentGradient, backgroundGradient, glassGradient;
  Color glassFill;
  std::array<Color, 2> glassColors;
  Color glassBorder, overlayFill, overlayBorder, mutedIcon;
  Color successSoft, successMedium, successStrong;
  Color warningSoft, warningMedium, warningStrong;
  Color infoSoft, infoMedium, infoStrong;
  Color brandSoft, brandMedium, brandStrong;
  Color neutralStrong, neutralSoft, neutralMedium;
  bool operator==(const AppThemePalette&) const = default;

  static AppThemePalette builtIn(bool light);
  // The gradients and tints of the installed theme (app_theme.h).
  static AppThemePalette of();
  AppThemePalette lerp(const AppThemePalette& other, double t) const;
};

}  // namespace kq
