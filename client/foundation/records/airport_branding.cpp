/*
 * Converts AirportBranding to and from JSON. Two templates list the optional colours and the links
 * with their keys, and both directions walk these lists with a callback that reads or writes, so
 * the two cannot disagree on a key there. The other fields are named separately in fromJson and
 * toJson, and a change to one of them has to be made in both.
 */
#include "client/foundation/records/airport_branding.h"

#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

std::optional<std::string> optionalText(const ordered_json& map, const char* key) {
  return optionalTextAt(map, {key}, "airport configuration");
}

// The optional colours and links, in field order, with their keys.
template <typename Branding, typename Fn>
void forEachOptionalColour(Branding& b, Fn&& fn) {
  // Branding is deduced as const when called from toJson and as mutable from fromJson, which lets
  // one list serve both. Its order is also the order of the written keys, because ordered_json
  // keeps insertion order.
  fn("secondary_color", b.secondaryColor);
  fn("accent_color", b.accentColor);
  fn("gradient_start", b.gradientStart);
  fn("gradient_end", b.gradientEnd);
  fn("surface_color", b.surfaceColor);
  fn("card_color", b.cardColor);
  fn("sidebar_color", b.sidebarColor);
  fn("light_canvas_color", b.lightCanvasColor);
  fn("light_surface_color", b.lightSurfaceColor);
  fn("light_surface_raised_color", b.lightSurfaceRaisedColor);
  fn("light_border_color", b.lightBorderColor);
  fn("text_primary_color", b.textPrimaryColor);
  fn("text_secondary_color", b.textSecondaryColor);
  fn("success_color", b.successColor);
  fn("warning_color", b.warningColor);
  fn("error_color", b.errorColor);
  fn("latency_low_color", b.latencyLowColor);
  fn("latency_medium_color", b.latencyMediumColor);
  fn("latency_high_color", b.latencyHighColor);
}

template <typename Branding, typename Fn>
void forEachLink(Branding& b, Fn&& fn) {
  // The values travel as plain optional text; nothing here checks that they are URLs, and qq_group
  // is carried along in the same way.
  fn("support_url", b.supportUrl);
  fn("website_url", b.websiteUrl);
  fn("telegram_url", b.telegramUrl);
  fn("qq_group", b.qqGroup);
  fn("help_url", b.helpUrl);
  fn("terms_url", b.termsUrl);
  fn("privacy_url", b.privacyUrl);
}

}  // namespace

AirportBranding AirportBranding::fromJson(const ordered_json& map) {
  AirportBranding b;
  // b starts with the member defaults and falls back on them, so a map without app_name keeps the
  // name "App".
  b.appName = optionalText(map, "app_name").value_or(b.appName);
  b.logoUrl = optionalText(map, "logo_url");
  // Only an integer replaces the default of 1; a value such as 2.5 or "2" leaves it in place.
  if (const auto& v = valueAt(map, "theme_version"); v.is_number_integer()) b.themeVersion = v.get<std::int64_t>();
  b.primaryColor = optionalText(map, "primary_color").value_or(b.primaryColor);
  const auto read = [&map](const char* key, std::optional<std::string>& field) { field = optionalText(map, key); };
  forEachOptionalColour(b, read);
  b.buttonStyle = optionalText(map, "button_style").value_or(b.buttonStyle);
  b.homeLayout = optionalText(map, "home_layout").value_or(b.homeLayout);
  forEachLink(b, read);
  return b;
}

ordered_json AirportBranding::toJson() const {
  ordered_json out = ordered_json::object();
  const auto write = [&out](const char* key, const std::optional<std::string>& field) {
    // An unset field leaves its key out instead of writing null, and fromJson reads a missing key
    // as unset again.
    if (field) out[key] = *field;
  };
  out["app_name"] = appName;
  write("logo_url", logoUrl);
  out["theme_version"] = themeVersion;
  out["primary_color"] = primaryColor;
  forEachOptionalColour(*this, write);
  out["button_style"] = buttonStyle;
  out["home_layout"] = homeLayout;
  forEachLink(*this, write);
  return out;
}

}  // namespace kq
