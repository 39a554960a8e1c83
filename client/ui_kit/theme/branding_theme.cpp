/*
 * Turns the branding and the personal colours into two colour sets and two gradient palettes, and
 * keeps them until the next change. apply() stores the inputs, recompute() fills the four cached
 * results, and only then are the listeners told. The colour set and gradient getters read that
 * cache, or the built-in tables when there is no input; navigation and default background colours
 * are worked out on each call. A colour text that is missing or not of the form #RRGGBB gives way
 * to the next choice without an error.
 */
#include "client/ui_kit/theme/branding_theme.h"

namespace kq {

namespace {
constexpr Color brandColor(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }
}  // namespace

BrandingTheme& BrandingTheme::instance() {
  // Allocated once and never deleted, so it can still be reached by code that runs during static
  // destruction.
  static auto* theme = new BrandingTheme();
  return *theme;
}

Color BrandingTheme::brandingColor(std::optional<std::string> AirportBranding::*field, Color fallback) const {
  if (!branding_) return fallback;
  return parseHexColor((*branding_).*field).value_or(fallback);
}

// Branding is compared by pointer and personal colours by their text, so #aabbcc and #AABBCC count
// as different. The listeners come last because they may read the new colours straight away.
void BrandingTheme::apply(std::shared_ptr<const AirportBranding> branding, PersonalColorTexts personal) {
  if (branding == branding_ && personal == personal_) return;
  branding_ = std::move(branding);
  personal_ = std::move(personal);
  recompute();
  listeners_.notify();
}

std::optional<std::string> BrandingTheme::appName() const {
  if (!branding_) return std::nullopt;
  return branding_->appName;
}

Color BrandingTheme::airportPrimary() const {
  return branding_ ? parseHexColor(branding_->primaryColor).value_or(kBrandColor) : kBrandColor;
}

Color BrandingTheme::defaultBackground(bool light) const {
  if (!branding_) return light ? brandColor(0xF2F7FB) : brandColor(0x0B0D11);
  return light ? brandingColor(&AirportBranding::lightCanvasColor, brandColor(0xF2F7FB))
               : brandingColor(&AirportBranding::surfaceColor, brandColor(0x0B0D11));
}

// This matches the surface that recompute() picks for the same inputs, so the two must change
// together. Without branding, the dark value is 0x111419, or 0x0B0D11 once a valid personal
// primary is set.
Color BrandingTheme::defaultNavigationColor(bool light) const {
  if (!branding_) {
    if (light) return brandColor(0xFFFFFF);
    return parseHexColor(personal_.primary) ? brandColor(0x0B0D11) : brandColor(0x111419);
  }
  return light ? brandingColor(&AirportBranding::lightSurfaceColor, brandColor(0xFFFFFF))
               : brandingColor(&AirportBranding::surfaceColor, brandColor(0x0B0D11));
}

Color BrandingTheme::navigationColorFor(bool light) const {
  return parseHexColor(light ? personal_.lightNavigation : personal_.darkNavigation).value_or(defaultNavigationColor(light));
}

void BrandingTheme::recompute() {
  // Empty means no branding and none of the five personal texts set. A text that is set but can't
  // be parsed still counts as input, so the sets are then computed from the defaults.
  if (empty()) {
    light_.reset(), dark_.reset(), lightPalette_.reset(), darkPalette_.reset();
    return;
  }
  const auto personalPrimary = parseHexColor(personal_.primary);
  const Color P = personalPrimary.value_or(airportPrimary());
  const Color onP = readableTextColor(P);
  const Color S = brandingColor(&AirportBranding::secondaryColor, brandColor(0x06B6D4));
  const Color A = brandingColor(&AirportBranding::accentColor, brandColor(0x10B981));
  const Color E = brandingColor(&AirportBranding::errorColor, brandColor(0xEF4444));
  const Color OK = brandingColor(&AirportBranding::successColor, brandColor(0x10B981));
  const Color W = brandingColor(&AirportBranding::warningColor, brandColor(0xF59E0B));
  const Color T1 = brandingColor(&AirportBranding::textPrimaryColor, brandColor(0xF4F6F8));
  const Color T2 = brandingColor(&AirportBranding::textSecondaryColor, brandColor(0x9299A5));
  // True when only backgrounds or navigation are personal: the dark surfaces then stay at 0x111419
  // and 0x191D24. Branding or a valid personal primary moves their defaults to 0x0B0D11 and
  // 0x111419.
  const bool plain = !branding_ && !personalPrimary;

  const Color darkSurface = plain ? brandColor(0x111419) : brandingColor(&AirportBranding::surfaceColor, brandColor(0x0B0D11));
  const Color darkSurfaceVariant = plain ? brandColor(0x191D24) : brandingColor(&AirportBranding::cardColor, brandColor(0x111419));
  const Color darkBackground = parseHexColor(personal_.darkBackground).value_or(defaultBackground(false));
  const Color lightBackground = parseHexColor(personal_.lightBackground)
                                    .value_or(brandingColor(&AirportBranding::lightCanvasColor, brandColor(0xF2F7FB)));
  const Color lightSurface = brandingColor(&AirportBranding::lightSurfaceColor, brandColor(0xFFFFFF));
  const Color lightSurfaceVariant = brandingColor(&AirportBranding::lightSurfaceRaisedColor, brandColor(0xF7FAFC));
  const Color O = brandingColor(&AirportBranding::lightBorderColor, brandColor(0xDCE6EE));
  // A personal primary outranks the airport's gradient_start, so the gradient begins in the user's
  // colour. Its end stays with the airport: gradient_end, else the secondary colour.
  const Color G1 = personalPrimary ? P : brandingColor(&AirportBranding::gradientStart, airportPrimary());
  const Color G2 = brandingColor(&AirportBranding::gradientEnd, S);

  // Roles built the same way in both sets. Text on a container moves 30 % toward white when dark
  // and toward black when light: 0x112233 becomes #586470 or #0C1824. Error containers are left to
  // each set because the light one is fixed.
  auto roles = [&](ColorSet& s, Color toward) {
    s.primary = P, s.onPrimary = onP, s.primaryContainer = colorWithOpacity(P, 0.1), s.onPrimaryContainer = mix(P, toward, 0.3);
    s.secondary = S, s.onSecondary = kWhite, s.secondaryContainer = colorWithOpacity(S, 0.1);
    s.onSecondaryContainer = mix(S, toward, 0.3);
    s.tertiary = A, s.onTertiary = kWhite, s.tertiaryContainer = colorWithOpacity(A, 0.1);
    s.onTertiaryContainer = mix(A, toward, 0.3);
    s.error = E, s.onError = kWhite;
    s.shadow = kBlack, s.scrim = kBlack;
  };

  ColorSet dark;
  dark.light = false;
  roles(dark, kWhite);
  dark.errorContainer = colorWithOpacity(E, 0.1), dark.onErrorContainer = mix(E, kWhite, 0.3);
  dark.background = darkBackground, dark.onBackground = T1;
  dark.surface = darkSurface, dark.onSurface = T1;
  dark.surfaceVariant = darkSurfaceVariant, dark.onSurfaceVariant = T2;
  dark.outline = colorWithOpacity(T2, 0.3), dark.outlineVariant = colorWithOpacity(T2, 0.15);
  dark.inverseSurface = brandColor(0xE8ECF2), dark.onInverseSurface = darkSurface;

  ColorSet light;
  light.light = true;
  roles(light, kBlack);
  light.errorContainer = brandColor(0xFEE2E2), light.onErrorContainer = brandColor(0x991B1B);
  // The branding's text colours go into the dark set only; light text keeps fixed values.
  light.background = lightBackground, light.onBackground = brandColor(0x111827);
  light.surface = lightSurface, light.onSurface = brandColor(0x111827);
  light.surfaceVariant = lightSurfaceVariant, light.onSurfaceVariant = brandColor(0x6B7280);
  light.outline = O, light.outlineVariant = colorWithOpacity(O, 0.65);
  light.inverseSurface = brandColor(0x111827), light.onInverseSurface = kWhite;

  // Starting from the built-in palettes keeps the fields not assigned below, such as infoStrong,
  // at their built-in values.
  auto darkPalette = AppThemePalette::builtIn(false);
  auto lightPalette = AppThemePalette::builtIn(true);
  for (auto* p : {&darkPalette, &lightPalette}) {
    p->primaryGradient = {{G1, G2}};
    p->accentGradient = {{P, A}};
    p->successSoft = colorWithOpacity(OK, 0.1), p->successMedium = colorWithOpacity(OK, 0.3);
    p->warningSoft = colorWithOpacity(W, 0.1), p->warningMedium = colorWithOpacity(W, 0.3);
    p->brandSoft = colorWithOpacity(P, 0.1), p->brandMedium = colorWithOpacity(P, 0.3);
  }
  darkPalette.successStrong = OK, darkPalette.warningStrong = W, darkPalette.brandStrong = mix(P, kWhite, 0.3);
  lightPalette.successStrong = mix(OK, kBlack, 0.2), lightPalette.warningStrong = mix(W, kBlack, 0.2);
  lightPalette.brandStrong = mix(P, kBlack, 0.2);

  light_ = light, dark_ = dark, lightPalette_ = lightPalette, darkPalette_ = darkPalette;
}

ColorSet BrandingTheme::colorSetFor(bool light) const {
  const auto& computed = light ? light_ : dark_;
  return !empty() && computed ? *computed : ColorSet::builtIn(light);
}

AppThemePalette BrandingTheme::gradientsFor(bool light) const {
  const auto& computed = light ? lightPalette_ : darkPalette_;
  return !empty() && computed ? *computed : AppThemePalette::builtIn(light);
}

}  // namespace kq
