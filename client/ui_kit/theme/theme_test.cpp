/*
 * Checks the colour helpers, the BrandingTheme rules and the palette fallback through exact colour
 * values. Where a BrandingTheme test calls apply(), the expectations after it read the light and
 * dark results of that call, so their place between the calls matters.
 */
#include <gtest/gtest.h>

#include "client/ui_kit/theme/branding_theme.h"

namespace kq {
namespace {

constexpr Color c(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }

TEST(ThemeColors, HexParsing) {
  EXPECT_EQ(parseHexColor("#5b59c9"), c(0x5B59C9));
  // In turn: too short, without the #, too long, not hex, and empty.
  for (const char* bad : {"#12345", "5B59C9", "#5B59C9FF", "#GGGGGG", ""}) EXPECT_FALSE(parseHexColor(bad)) << bad;
  EXPECT_FALSE(parseHexColor(std::nullopt));
}

TEST(ThemeColors, ContrastRules) {
  EXPECT_EQ(readableTextColor(c(0x5B59C9)), kWhite);
  EXPECT_EQ(readableTextColor(c(0xF2F7FB)), kBlack);
  EXPECT_NEAR(contrastRatio(c(0x5B59C9), c(0x0B0D11)), 3.44, 0.01);
  // That contrast of 3.44 is not enough, so the third colour is returned in place of the first.
  EXPECT_EQ(pickReadableColor(c(0x5B59C9), c(0x0B0D11), c(0xF4F6F8)), c(0xF4F6F8));
  EXPECT_DOUBLE_EQ(contrastRatio(kBlack, kWhite), 21.0);
  EXPECT_EQ(colorWithOpacity(kWhite, 0.3).alpha(), 77);
  // 128 is taken as an alpha value, not as a fraction.
  EXPECT_EQ(colorWithOpacity(kWhite, 128).alpha(), 128);
  EXPECT_EQ(colorWithOpacity(kWhite, 0.5).alpha(), 128);  // halves round up
}

TEST(BrandingThemeTest, BuiltInSetsWithoutInputs) {
  BrandingTheme theme;
  EXPECT_EQ(theme.colorSetFor(false), ColorSet::builtIn(false));
  EXPECT_EQ(theme.colorSetFor(true).background, c(0xF2F7FB));
  EXPECT_EQ(theme.gradientsFor(true), AppThemePalette::builtIn(true));
  EXPECT_EQ(theme.navigationColorFor(false), c(0x111419));
}

TEST(BrandingThemeTest, PersonalColoursWithoutBranding) {
  BrandingTheme theme;
  theme.apply(nullptr, {std::nullopt, "#101010", std::nullopt, std::nullopt, std::nullopt});
  // The personal background reaches the light set; the dark surface and the dark navigation stay
  // built in.
  EXPECT_EQ(theme.colorSetFor(true).background, c(0x101010));
  EXPECT_EQ(theme.colorSetFor(false).surface, c(0x111419));
  EXPECT_EQ(theme.navigationColorFor(false), c(0x111419));

  theme.apply(nullptr, {"#FF0000", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // With a personal primary, dark surface and navigation move from 0x111419 to 0x0B0D11, the
  // built-in dark background.
  EXPECT_EQ(theme.navigationColorFor(false), c(0x0B0D11));
  EXPECT_EQ(theme.colorSetFor(false).surface, c(0x0B0D11));
  EXPECT_EQ(theme.colorSetFor(false).primary, c(0xFF0000));
  EXPECT_EQ(theme.gradientsFor(false).primaryGradient.colors.front(), c(0xFF0000));
}

TEST(BrandingThemeTest, BrandingAppliesAndChangesNotifyOnce) {
  BrandingTheme theme;
  int notified = 0;
  theme.addListener([&] { ++notified; });
  auto branding = std::make_shared<const AirportBranding>(
      AirportBranding::fromJson({{"primary_color", "#FFFFFF"}, {"error_color", "#00FF00"}, {"surface_color", "nonsense"}}));
  theme.apply(branding, {});
  // The same pointer and equal personal colours again are no change, so the count stays at 1.
  theme.apply(branding, {});
  EXPECT_EQ(notified, 1);
  // A new error colour leaves the light error container at its built-in value.
  EXPECT_EQ(theme.colorSetFor(true).errorContainer, c(0xFEE2E2));
  EXPECT_EQ(theme.colorSetFor(false).error, c(0x00FF00));
  EXPECT_EQ(theme.colorSetFor(false).onPrimary, kBlack);          // white primary needs dark text
  EXPECT_EQ(theme.colorSetFor(false).surface, c(0x0B0D11));       // an invalid colour reads as absent
  theme.apply(std::make_shared<const AirportBranding>(*branding), {});  // a new object is a change
  EXPECT_EQ(notified, 2);
}

TEST(AppPaletteTest, FallbackFromColorSet) {
  auto set = ColorSet::builtIn(false);
  set.primary = c(0x123456);
  auto p = AppPalette::fallback(set, false);
  EXPECT_EQ(p.brand, c(0x123456));
  EXPECT_EQ(p.accent, c(0x7AA2F7));
  EXPECT_EQ(p.border, c(0x272C35));
  EXPECT_EQ(AppPalette::fallback(set, true).border, set.outline);
}

}  // namespace
}  // namespace kq
