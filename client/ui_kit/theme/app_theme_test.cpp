/*
 * Checks the theme code from its built-in tables to the generated style sheet. The first tests
 * compare the built-in palettes and the contrast rules with literal values, and the next one
 * follows a sample branding through BrandingTheme. The later ones pass colour sets to
 * buildAppTheme and look at the theme object, the card shadows and the style sheet text. Table
 * rows carry a name or selector for the failure message, and EXPECT lets a loop go on, so one run
 * reports each row that is off. The installed theme outlives the test that sets it.
 */
#include <gtest/gtest.h>

#include <QtCore/QVariant>
#include <QtDBus/QDBusVariant>

#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/app_theme.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/theme/platform_brightness.h"

namespace kq {
namespace {

// The literals hold only the 24 RGB bits, so the opaque alpha byte is added here. Color equality
// covers all 32 bits and would fail without it.
constexpr Color themeColor(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }
Color at(std::uint32_t rgb, double opacity) { return colorWithOpacity(themeColor(rgb), opacity); }

// Each row holds a pointer to member, which lets one loop read the same field from both palettes.
// A field without a row goes unchecked, so a new palette colour needs its own.
TEST(ThemeTables, BuiltInAppPalettes) {
  struct Row {
    const char* field;
    Color AppPalette::*member;
    std::uint32_t dark, light;
  };
  const Row rows[] = {
      {"background", &AppPalette::background, 0x0B0D11, 0xF2F7FB},
      {"navigation", &AppPalette::navigation, 0x111419, 0xFFFFFF},
      {"card", &AppPalette::card, 0x111419, 0xFFFFFF},
      {"raised", &AppPalette::raised, 0x191D24, 0xF7FAFC},
      {"border", &AppPalette::border, 0x272C35, 0xDCE6EE},
      {"textPrimary", &AppPalette::textPrimary, 0xF4F6F8, 0x111827},
      {"textSecondary", &AppPalette::textSecondary, 0x9299A5, 0x6B7280},
      {"textMuted", &AppPalette::textMuted, 0x7D8591, 0x667085},
      {"brand", &AppPalette::brand, 0x5B59C9, 0x5B59C9},
      {"accent", &AppPalette::accent, 0x7AA2F7, 0x5B59C9},
      {"success", &AppPalette::success, 0x3CCB8C, 0x10B981},
      {"warning", &AppPalette::warning, 0xE5A84B, 0xF59E0B},
      {"danger", &AppPalette::danger, 0xEF6A78, 0xEF4444},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AppPalette::builtIn(false).*row.member, themeColor(row.dark)) << row.field;
    EXPECT_EQ(AppPalette::builtIn(true).*row.member, themeColor(row.light)) << row.field;
  }
}

// These rows hold complete colours because some roles are translucent in one set and opaque in the
// other: outline is white at 10 % when dark and solid 0xDCE6EE when light.
TEST(ThemeTables, BuiltInColorSetsAndGradients) {
  struct Row {
    const char* role;
    Color ColorSet::*member;
    Color dark, light;
  };
  const Row rows[] = {
      {"primaryContainer", &ColorSet::primaryContainer, at(0x5B59C9, 0.1), themeColor(0xEEF2FF)},
      {"onPrimaryContainer", &ColorSet::onPrimaryContainer, themeColor(0xC084FC), themeColor(0x5B59C9)},
      {"onSecondaryContainer", &ColorSet::onSecondaryContainer, themeColor(0x22D3EE), themeColor(0x006064)},
      {"tertiary", &ColorSet::tertiary, themeColor(0xD946EF), themeColor(0xD946EF)},
      {"onTertiaryContainer", &ColorSet::onTertiaryContainer, themeColor(0xF0ABFC), themeColor(0x86198F)},
      {"errorContainer", &ColorSet::errorContainer, at(0xEF4444, 0.1), themeColor(0xFEE2E2)},
      {"onBackground", &ColorSet::onBackground, themeColor(0xF4F6F8), themeColor(0x111827)},
      {"surfaceVariant", &ColorSet::surfaceVariant, themeColor(0x191D24), themeColor(0xF7FAFC)},
      {"outline", &ColorSet::outline, at(0xFFFFFF, 0.1), themeColor(0xDCE6EE)},
      {"outlineVariant", &ColorSet::outlineVariant, at(0xFFFFFF, 0.05), themeColor(0xE8EFF4)},
      {"inverseSurface", &ColorSet::inverseSurface, themeColor(0xE8ECF2), themeColor(0x111827)},
      {"onInverseSurface", &ColorSet::onInverseSurface, themeColor(0x111419), kWhite},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ColorSet::builtIn(false).*row.member, row.dark) << row.role;
    EXPECT_EQ(ColorSet::builtIn(true).*row.member, row.light) << row.role;
  }
  const auto dark = AppThemePalette::builtIn(false), light = AppThemePalette::builtIn(true);
  // The parentheses around the vector are needed: braces don't group for the preprocessor, so the
  // commas between the colours would split the macro's arguments.
  EXPECT_EQ(dark.accentGradient.colors, (std::vector<Color>{themeColor(0x5B59C9), themeColor(0xD946EF)}));
  EXPECT_EQ(light.backgroundGradient.colors, (std::vector<Color>{themeColor(0xF8F8FC), themeColor(0xF0F0F8), themeColor(0xE8E8F4)}));
  EXPECT_EQ(dark.glassColors[1], at(0xFFFFFF, 0.05));
  EXPECT_EQ(light.glassBorder, at(0x000000, 0.08));
  EXPECT_EQ(dark.warningMedium, at(0xF59E0B, 0.3));
  EXPECT_EQ(light.infoStrong, themeColor(0x0891B2));
  EXPECT_EQ(light.neutralStrong, themeColor(0x7A7A9A));
}

TEST(ThemeContrast, ReadableColours) {
  struct Case {
    Color preferred, background;
    std::optional<Color> fallback;
    Color expected;
  };
  // The brand's luminance is about 0.136. Against 0x0B0D11 (about 0.004) the ratio is 0.186 /
  // 0.054, roughly 3.4 and below the required 4.5; against white it is 1.05 / 0.186, roughly 5.65.
  // The two greys in the last row reach only about 1.3, and the background's 0.246 is above the
  // turning point, hence black.
  const Case cases[] = {
      {themeColor(0x5B59C9), themeColor(0x0B0D11), themeColor(0xF4F6F8), themeColor(0xF4F6F8)},    // brand too dim on dark: the fallback
      {themeColor(0x5B59C9), themeColor(0xFFFFFF), themeColor(0x111827), themeColor(0x5B59C9)},    // brand reads on white
      {themeColor(0x5B59C9), themeColor(0x0B0D11), themeColor(0x333333), kWhite},         // neither: the readable colour
      {themeColor(0x777777), themeColor(0x888888), std::nullopt, kBlack},        // no fallback, light-ish background
  };
  for (const Case& k : cases)
    EXPECT_EQ(pickReadableColor(k.preferred, k.background, k.fallback), k.expected) << k.preferred.hex();

  // Luminance 0.179 is the turning point; above it black reads better.
  EXPECT_EQ(readableTextColor(themeColor(0x757575)), kWhite);
  // Neighbouring greys pin the threshold from both sides: 0x757575 has a luminance of about 0.178,
  // 0x767676 about 0.181.
  EXPECT_EQ(readableTextColor(themeColor(0x767676)), kBlack);

  const AppPalette dark = AppPalette::builtIn(false);
  EXPECT_EQ(dark.brandTextOn(dark.background), dark.textPrimary);
  // 10 % brand over the card is still a dark surface: the brand is too dim on it.
  EXPECT_EQ(dark.brandTextOnTint(), dark.textPrimary);
  const AppPalette light = AppPalette::builtIn(true);
  EXPECT_EQ(light.brandTextOnTint(), light.brand);
  EXPECT_EQ(light.brandTextOnTint(1.0, themeColor(0xFFFFFF)), kWhite);  // opaque brand: textPrimary fails too
}

TEST(BrandingDerivation, EveryBrandingKeyLandsInItsRoles) {
  // The sample values all differ, so a key wired to the wrong role gives a colour that fails its
  // row. Two equal values would hide a swap.
  auto branding = std::make_shared<const AirportBranding>(AirportBranding::fromJson({
      {"primary_color", "#112233"},          {"secondary_color", "#223344"},      {"accent_color", "#334455"},
      {"gradient_start", "#445566"},         {"gradient_end", "#556677"},         {"surface_color", "#0A0A0A"},
      {"card_color", "#1A1A1A"},             {"light_canvas_color", "#FAFAFA"},   {"light_surface_color", "#FEFEFE"},
      {"light_surface_raised_color", "#F5F5F5"}, {"light_border_color", "#E0E0E0"}, {"text_primary_color", "#EEEEEE"},
      {"text_secondary_color", "#AAAAAA"},   {"success_color", "#00AA00"},        {"warning_color", "#AAAA00"},
      {"error_color", "#AA0000"}}));
  // A local instance leaves the process-wide one untouched. The personal colours stay empty
  // because a personal primary would replace both primary_color and the gradient start.
  BrandingTheme theme;
  theme.apply(branding, {});
  const ColorSet dark = theme.colorSetFor(false), light = theme.colorSetFor(true);
  const AppThemePalette darkG = theme.gradientsFor(false), lightG = theme.gradientsFor(true);
  struct Row {
    const char* what;
    Color actual, expected;
  };
  // Derived rows follow the mixing in BrandingTheme::recompute. Dark onPrimaryContainer moves
  // 0x112233 30 % toward white: 17 + 238 * 0.3 rounds to 88, 34 + 221 * 0.3 to 100 and 51 + 204 *
  // 0.3 to 112, giving #586470. Light warningStrong darkens 0xAAAA00 by 20 %: 170 * 0.8 = 136,
  // giving #888800.
  const Row rows[] = {
      {"dark onPrimary", dark.onPrimary, kWhite},
      {"dark onPrimaryContainer", dark.onPrimaryContainer, mix(themeColor(0x112233), kWhite, 0.3)},
      {"light onSecondaryContainer", light.onSecondaryContainer, mix(themeColor(0x223344), kBlack, 0.3)},
      {"tertiary is the accent", dark.tertiary, themeColor(0x334455)},
      {"dark errorContainer", dark.errorContainer, at(0xAA0000, 0.1)},
      {"light errorContainer stays", light.errorContainer, themeColor(0xFEE2E2)},
      {"dark background", dark.background, themeColor(0x0A0A0A)},
      {"dark surface", dark.surface, themeColor(0x0A0A0A)},
      {"dark surfaceVariant", dark.surfaceVariant, themeColor(0x1A1A1A)},
      {"dark onSurface", dark.onSurface, themeColor(0xEEEEEE)},
      {"dark onSurfaceVariant", dark.onSurfaceVariant, themeColor(0xAAAAAA)},
      {"dark outline", dark.outline, at(0xAAAAAA, 0.3)},
      {"dark outlineVariant", dark.outlineVariant, at(0xAAAAAA, 0.15)},
      {"dark onInverseSurface", dark.onInverseSurface, themeColor(0x0A0A0A)},
      {"light background", light.background, themeColor(0xFAFAFA)},
      {"light surface", light.surface, themeColor(0xFEFEFE)},
      {"light surfaceVariant", light.surfaceVariant, themeColor(0xF5F5F5)},
      {"light onSurface ignores branding text", light.onSurface, themeColor(0x111827)},
      {"light outlineVariant", light.outlineVariant, at(0xE0E0E0, 0.65)},
      {"dark navigation", theme.navigationColorFor(false), themeColor(0x0A0A0A)},
      {"light navigation", theme.navigationColorFor(true), themeColor(0xFEFEFE)},
      {"gradient start", darkG.primaryGradient.colors.front(), themeColor(0x445566)},
      {"gradient end", lightG.primaryGradient.colors.back(), themeColor(0x556677)},
      {"accent gradient end", lightG.accentGradient.colors.back(), themeColor(0x334455)},
      {"dark success strong", darkG.successStrong, themeColor(0x00AA00)},
      {"light warning strong", lightG.warningStrong, mix(themeColor(0xAAAA00), kBlack, 0.2)},
      {"dark brand strong", darkG.brandStrong, mix(themeColor(0x112233), kWhite, 0.3)},
      {"light brand medium", lightG.brandMedium, at(0x112233, 0.3)},
      {"info stays built-in", lightG.infoStrong, themeColor(0x0891B2)},
  };
  // Comparing hex text makes failures readable and loses nothing: hex() drops the alpha only when
  // it is 255, so an opaque and a translucent colour can't give the same string.
  for (const Row& row : rows) EXPECT_EQ(row.actual.hex(), row.expected.hex()) << row.what;
}

TEST(AppThemeTest, BuiltFromTheColourSetAndMemoised) {
  const ColorSet colors = ColorSet::builtIn(false);
  const auto gradients = AppThemePalette::builtIn(false);
  auto theme = buildAppTheme(colors, gradients, false, themeColor(0x222222));
  EXPECT_EQ(buildAppTheme(colors, gradients, false, themeColor(0x222222)), theme) << "equal inputs reuse the theme";
  EXPECT_EQ(theme->palette.navigation, themeColor(0x222222));
  EXPECT_EQ(theme->palette.card, colors.surface);
  EXPECT_EQ(theme->palette.border, colors.outline);
  EXPECT_EQ(theme->palette.textMuted, AppPalette::builtIn(false).textMuted);
  EXPECT_EQ(theme->text.titleLarge, (TextStyle{20, 700, 1.3, colors.onSurface}));
  EXPECT_EQ(theme->text.bodySmall, (TextStyle{14, 400, 1.45, theme->palette.textMuted}));
  EXPECT_EQ(theme->tints.pressed, at(0x5B59C9, 0.14));
  // A different navigation colour alone must miss the memo. The test still owns the earlier theme,
  // so the new object can't reuse its address and the pointer comparison is meaningful.
  EXPECT_NE(buildAppTheme(colors, gradients, false, themeColor(0x333333)), theme);
  EXPECT_EQ(appFontFamilies().front(), "Segoe UI");
}

// The listener captures a local by reference, so it must be removed before the test returns. Using
// EXPECT and not ASSERT keeps a failed check from skipping that removal.
TEST(AppThemeTest, InstalledThemeIsWhatScreensRead) {
  int notified = 0;
  const int id = addAppThemeListener([&] { ++notified; });
  auto dark = buildAppTheme(ColorSet::builtIn(false), AppThemePalette::builtIn(false), false, themeColor(0x111419));
  installAppTheme(dark);
  // This passes the object already in force, so the count stays at 1. The first call counts only
  // because a different theme was current before it.
  installAppTheme(dark);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(currentAppTheme(), dark);
  EXPECT_EQ(AppPalette::of(), dark->palette);
  EXPECT_EQ(AppThemePalette::of().mutedIcon, themeColor(0xA8B0BC));
  removeAppThemeListener(id);
}

TEST(AppThemeTest, CardShadows) {
  auto dark = buildAppTheme(ColorSet::builtIn(false), AppThemePalette::builtIn(false), false, themeColor(0x111419));
  auto light = buildAppTheme(ColorSet::builtIn(true), AppThemePalette::builtIn(true), true, themeColor(0xFFFFFF));
  EXPECT_TRUE(cardShadows(*dark, false, true).empty());
  EXPECT_EQ(cardShadows(*dark, true), (std::vector<BoxShadow>{{at(0x000000, 0.28), 0, 6, 18, -2}}));
  const auto glow = cardShadows(*light, true, true);
  // ASSERT ends the test on a wrong count, so the indexing below can't run past the end of the
  // vector.
  ASSERT_EQ(glow.size(), 3u);
  EXPECT_EQ(glow[1], (BoxShadow{at(0x344054, 0.16), 0, 11, 26, -6}));
  EXPECT_EQ(glow[2], (BoxShadow{at(0x5B59C9, 0.16), 0, 10, 30, -8}));
}

// The rule whose selector list names `selector`, from its start to its closing brace.
std::string ruleOf(const std::string& sheet, const std::string& selector) {
  // A hit counts only as a complete selector: it begins the sheet, a line or a list item, and a
  // brace or comma follows it. A search for QPushButton would pass over QPushButton:hover and go
  // on one character further. The returned text leaves out the closing brace.
  for (std::size_t at = sheet.find(selector); at != std::string::npos; at = sheet.find(selector, at + 1)) {
    const std::size_t end = at + selector.size();
    const bool starts = at == 0 || sheet[at - 1] == '\n' || sheet.compare(at - 2, 2, ", ") == 0;
    const bool ends = sheet.compare(end, 2, " {") == 0 || sheet.compare(end, 2, ", ") == 0;
    if (starts && ends) return sheet.substr(at, sheet.find('}', at) - at);
  }
  // An unknown selector gives an empty string, which contains none of the expected texts, so the
  // caller's check fails.
  return {};
}

TEST(AppStyleSheetTest, ComponentStylesFollowTheTheme) {
  // White has luminance 1, far above 0.179, so onPrimary becomes black. With the built-in brand it
  // would be white, and a sheet with fixed white button text would go unnoticed.
  auto branding = std::make_shared<const AirportBranding>(AirportBranding::fromJson({{"primary_color", "#FFFFFF"}}));
  BrandingTheme theme;
  theme.apply(branding, {});
  for (bool light : {true, false}) {
    const ColorSet colors = theme.colorSetFor(light);
    const auto app = buildAppTheme(colors, theme.gradientsFor(light), light, theme.navigationColorFor(light));
    const std::string sheet = appStyleSheet(*app);
    const auto& p = app->palette;
    struct Expect {
      std::string selector, contains;
    };
    const Expect expects[] = {
        {"#kq_root_app", "background-color: " + p.background.hex()},
        {"QPushButton", "background-color: " + colors.primary.hex()},
        {"QPushButton", "color: " + kBlack.hex()},  // a white primary needs dark text
        {"QPushButton", "border-radius: 12px"},
        {"QLineEdit:focus", "border: 2px solid " + p.brand.hex()},
        {"QLineEdit[kqError=\"true\"]", "border: 1px solid " + p.danger.hex()},
        {"[kqRole=\"card\"]", "border-radius: 18px"},
        {"QDialog", "border-radius: 22px"},
        {"QToolTip", "background-color: " + colors.inverseSurface.hex()},
        {"QProgressBar::chunk", "background-color: " + p.brand.hex()},
        {"#app_feedback_toast[severity=\"error\"]", p.danger.hex()},
        {"[kqText=\"headlineSmall\"]", "font-weight: 600"},
        {"[kqText=\"labelSmall\"]", "color: " + p.textMuted.hex()},
    };
    for (const Expect& e : expects)
      EXPECT_NE(ruleOf(sheet, e.selector).find(e.contains), std::string::npos)
          << (light ? "light " : "dark ") << e.selector << " lacks " << e.contains;
  }
}

TEST(PlatformBrightnessTest, PortalValues) {
  struct Case {
    QVariant value;
    bool dark;
  };
  // Only the unsigned value 1 means dark; the text "dark" and an invalid variant give false. The
  // nested row needs both QDBusVariant layers unwrapped before the 1 is reached.
  const Case cases[] = {
      {QVariant::fromValue(uint(1)), true},
      {QVariant::fromValue(uint(2)), false},
      {QVariant::fromValue(uint(0)), false},
      {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(uint(1))))), true},  // as Read answers
      {QVariant(QStringLiteral("dark")), false},
      {QVariant(), false},
  };
  for (const Case& k : cases) EXPECT_EQ(portalPrefersDark(k.value), k.dark) << k.value.typeName();
}

}  // namespace
}  // namespace kq
