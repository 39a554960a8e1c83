#pragma once
// The branding of an airport configuration: the app's name and logo, the theme's colours, the
// button style, the home layout and the airport's links. Read once with the configuration it
// belongs to; the theme and the screens take it from there. A value: every field has its default.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

struct AirportBranding {
  std::string appName = "App";
  std::optional<std::string> logoUrl;
  std::int64_t themeVersion = 1;
  std::string primaryColor = "#5B59C9";
  std::optional<std::string> secondaryColor, accentColor, gradientStart, gradientEnd, surfaceColor, cardColor,
      sidebarColor, lightCanvasColor, lightSurfaceColor, lightSurfaceRaisedColor, lightBorderColor, textPrimaryColor,
      textSecondaryColor, successColor, warningColor, errorColor, latencyLowColor, latencyMediumColor,
      latencyHighColor;
  std::string buttonStyle = "default";
  std::string homeLayout = "default";
  std::optional<std::string> supportUrl, websiteUrl, telegramUrl, qqGroup, helpUrl, termsUrl, privacyUrl;

  // Throws FormatException for a present, non-null value of the wrong type.
  static AirportBranding fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AirportBranding&) const = default;
};

}  // namespace kq
