/*
 * Supplies the hard-coded light and dark colours and blends between them. Callers start from
 * builtIn() for one brightness; fallback() overlays a colour set on the matching AppPalette, and
 * the lerp() methods mix two palettes field by field into a new one. The text helpers choose
 * between the brand colour and the main text colour for a given backdrop. The methods return
 * values and keep no state, so nothing has to be called first. Several results are filled by
 * position, so this code relies on the field order in the header.
 */
#include "client/ui_kit/theme/palettes.h"

namespace kq {

namespace {
// Callers pass six hex digits without alpha; the top byte is set here, so c(0x5B59C9) is
// 0xFF5B59C9, fully opaque.
constexpr Color c(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }
// The opacity replaces the full alpha that c() sets: at(0x10B981, 0.3) has alpha 77, as 0.3 * 255
// = 76.5 and halves round up.
Color at(std::uint32_t rgb, double opacity) { return colorWithOpacity(c(rgb), opacity); }
Color whiteAt(double opacity) { return colorWithOpacity(kWhite, opacity); }
Color blackAt(double opacity) { return colorWithOpacity(kBlack, opacity); }
}  // namespace

ColorSet ColorSet::builtIn(bool light) {
  ColorSet s;
  s.light = light;
  s.primary = c(0x5B59C9);
  s.onPrimary = kWhite;
  s.secondary = c(0x06B6D4);
  s.onSecondary = kWhite;
  s.tertiary = c(0xD946EF);
  s.onTertiary = kWhite;
  s.error = c(0xEF4444);
  s.onError = kWhite;
  s.shadow = kBlack;
  s.scrim = kBlack;
  if (light) {
    s.primaryContainer = c(0xEEF2FF), s.onPrimaryContainer = c(0x5B59C9);
    s.secondaryContainer = c(0xE0F7FA), s.onSecondaryContainer = c(0x006064);
    s.tertiaryContainer = c(0xFDE8FF), s.onTertiaryContainer = c(0x86198F);
    s.errorContainer = c(0xFEE2E2), s.onErrorContainer = c(0x991B1B);
    s.background = c(0xF2F7FB), s.onBackground = c(0x111827);
    s.surface = c(0xFFFFFF), s.onSurface = c(0x111827);
    s.surfaceVariant = c(0xF7FAFC), s.onSurfaceVariant = c(0x6B7280);
    s.outline = c(0xDCE6EE), s.outlineVariant = c(0xE8EFF4);
    s.inverseSurface = c(0x111827), s.onInverseSurface = kWhite;
  } else {
    // Dark containers are the main colours at low opacity, so what lies beneath shows through; the
    // light ones above are solid.
    s.primaryContainer = at(0x5B59C9, 0.1), s.onPrimaryContainer = c(0xC084FC);
    s.secondaryContainer = at(0x06B6D4, 0.1), s.onSecondaryContainer = c(0x22D3EE);
    s.tertiaryContainer = at(0xD946EF, 0.1), s.onTertiaryContainer = c(0xF0ABFC);
    s.errorContainer = at(0xEF4444, 0.1), s.onErrorContainer = c(0xF87171);
    s.background = c(0x0B0D11), s.onBackground = c(0xF4F6F8);
    s.surface = c(0x111419), s.onSurface = c(0xF4F6F8);
    s.surfaceVariant = c(0x191D24), s.onSurfaceVariant = c(0x9299A5);
    s.outline = whiteAt(0.1), s.outlineVariant = whiteAt(0.05);
    s.inverseSurface = c(0xE8ECF2), s.onInverseSurface = c(0x111419);
  }
  return s;
}

AppPalette AppPalette::builtIn(bool light) {
  // Filled by position in the header's field order, background to danger. The fields are all of
  // type Color, so a swapped pair or a field inserted in the middle would compile and show the
  // wrong colours.
  if (light)
    return {c(0xF2F7FB), c(0xFFFFFF), c(0xFFFFFF), c(0xF7FAFC), c(0xDCE6EE), c(0x111827), c(0x6B7280),
            c(0x667085), c(0x5B59C9), c(0x5B59C9), c(0x10B981), c(0xF59E0B), c(0xEF4444)};
  return {c(0x0B0D11), c(0x111419), c(0x111419), c(0x191D24), c(0x272C35), c(0xF4F6F8), c(0x9299A5),
          c(0x7D8591), c(0x5B59C9), c(0x7AA2F7), c(0x3CCB8C), c(0xE5A84B), c(0xEF6A78)};
}

// Starts from the built-in palette, so textMuted, success and warning, which are not taken from
// the set, still have a value. For a dark set with primary 0x123456 and useColorSet false, brand
// is 0x123456, accent 0x7AA2F7 and border the built-in 0x272C35; with true, border becomes the
// set's outline.
AppPalette AppPalette::fallback(const ColorSet& colors, bool useColorSet) {
  AppPalette p = builtIn(colors.light);
  p.brand = colors.primary;
  p.accent = colors.light ? colors.primary : c(0x7AA2F7);
  if (useColorSet) {
    p.background = colors.background;
    p.navigation = colors.surface;
    p.card = colors.surface;
    p.raised = colors.surfaceVariant;
    p.border = colors.outline;
    p.textPrimary = colors.onSurface;
    p.textSecondary = colors.onSurfaceVariant;
    p.danger = colors.error;
  }
  return p;
}

AppPalette AppPalette::lerp(const AppPalette* other, double t) const {
  // With no palette to mix towards, the result is an unchanged copy, whatever t is.
  if (!other) return *this;
  auto l = [t](Color a, Color b) { return mix(a, b, t); };
  const AppPalette& o = *other;
  return {l(background, o.background), l(navigation, o.navigation), l(card, o.card), l(raised, o.raised),
          l(border, o.border), l(textPrimary, o.textPrimary), l(textSecondary, o.textSecondary),
          l(textMuted, o.textMuted), l(brand, o.brand), l(accent, o.accent), l(success, o.success),
          l(warning, o.warning), l(danger, o.danger)};
}

// On the dark background 0x0B0D11 the brand 0x5B59C9 reaches a contrast of only about 3.44, so the
// result there is textPrimary.
Color AppPalette::brandTextOn(Color bg) const { return pickReadableColor(brand, bg, textPrimary); }

Color AppPalette::brandTextOnTint(double opacity, std::optional<Color> base) const {
  // The translucent tint is first flattened onto its base, card when none is given, because
  // readability depends on the colour that ends up on screen.
  return brandTextOn(compositeOver(colorWithOpacity(brand, opacity), base.value_or(card)));
}

AppThemePalette AppThemePalette::builtIn(bool light) {
  AppThemePalette p;
  p.primaryGradient = {{c(0x5B59C9), c(0x06B6D4)}};
  p.accentGradient = {{c(0x5B59C9), c(0xD946EF)}};
  if (light) {
    p.backgroundGradient = {{c(0xF8F8FC), c(0xF0F0F8), c(0xE8E8F4)}};
    p.glassGradient = {{whiteAt(0.8), whiteAt(0.6)}};
    p.glassFill = whiteAt(0.7);
    p.glassColors = {whiteAt(0.8), whiteAt(0.6)};
    p.glassBorder = blackAt(0.08);
    p.overlayFill = whiteAt(0.85);
    p.overlayBorder = blackAt(0.1);
    p.mutedIcon = c(0x6B7280);
    p.successSoft = c(0xD1FAE5), p.successMedium = c(0x6EE7B7), p.successStrong = c(0x059669);
    p.warningSoft = c(0xFEF3C7), p.warningMedium = c(0xFCD34D), p.warningStrong = c(0xD97706);
    p.infoSoft = c(0xCFFAFE), p.infoMedium = c(0x67E8F9), p.infoStrong = c(0x0891B2);
    p.brandSoft = c(0xF3E8FF), p.brandMedium = c(0xD8B4FE), p.brandStrong = c(0x7C3AED);
    p.neutralStrong = c(0x7A7A9A), p.neutralSoft = c(0xF3F4F6), p.neutralMedium = c(0xE5E7EB);
  } else {
    // In the dark palette glassColors and glassGradient differ (0.1 and 0.05 against 0.05 and
    // 0.02), though in the light one they agree, so neither can stand in for the other.
    p.backgroundGradient = {{c(0x0B0D11), c(0x111419), c(0x0F1217)}};
    p.glassGradient = {{whiteAt(0.05), whiteAt(0.02)}};
    p.glassFill = whiteAt(0.1);
    p.glassColors = {whiteAt(0.1), whiteAt(0.05)};
    p.glassBorder = whiteAt(0.15);
    p.overlayFill = whiteAt(0.1);
    p.overlayBorder = whiteAt(0.15);
    p.mutedIcon = c(0xA8B0BC);
    p.successSoft = at(0x10B981, 0.1), p.successMedium = at(0x10B981, 0.3), p.successStrong = c(0x34D399);
    p.warningSoft = at(0xF59E0B, 0.1), p.warningMedium = at(0xF59E0B, 0.3), p.warningStrong = c(0xFBBF24);
    p.infoSoft = at(0x06B6D4, 0.1), p.infoMedium = at(0x06B6D4, 0.3), p.infoStrong = c(0x22D3EE);
    p.brandSoft = at(0x5B59C9, 0.1), p.brandMedium = at(0x5B59C9, 0.3), p.brandStrong = c(0xC084FC);
    p.neutralStrong = c(0xA8B0BC), p.neutralSoft = whiteAt(0.1), p.neutralMedium = whiteAt(0.15);
  }
  return p;
}

AppThemePalette AppThemePalette::lerp(const AppThemePalette& o, double t) const {
  // Exactly 0.5 already takes the other side. Copying a whole palette also means that a Color
  // field added later but not mixed below would jump at the midpoint instead of fading.
  AppThemePalette r = t < 0.5 ? *this : o;  // gradients and the colour list switch at the midpoint
  auto l = [t](Color a, Color b) { return mix(a, b, t); };
  r.glassFill = l(glassFill, o.glassFill);
  r.glassBorder = l(glassBorder, o.glassBorder);
  r.overlayFill = l(overlayFill, o.overlayFill);
  r.overlayBorder = l(overlayBorder, o.overlayBorder);
  r.mutedIcon = l(mutedIcon, o.mutedIcon);
  r.successSoft = l(successSoft, o.successSoft), r.successMedium = l(successMedium, o.successMedium);
  r.successStrong = l(successStrong, o.successStrong);
  r.warningSoft = l(warningSoft, o.warningSoft), r.warningMedium = l(warningMedium, o.warningMedium);
  r.warningStrong = l(warningStrong, o.warningStrong);
  r.infoSoft = l(infoSoft, o.infoSoft), r.infoMedium = l(infoMedium, o.infoMedium), r.infoStrong = l(infoStrong, o.infoStrong);
  r.brandSoft = l(brandSoft, o.brandSoft), r.brandMedium = l(brandMedium, o.brandMedium);
  r.brandStrong = l(brandStrong, o.brandStrong);
  r.neutralStrong = l(neutralStrong, o.neutralStrong), r.neutralSoft = l(neutralSoft, o.neutralSoft);
  r.neutralMedium = l(neutralMedium, o.neutralMedium);
  return r;
}

}  // namespace kq
