/*
 * Pins down how the configuration is read from JSON and written back: defaults, key aliases,
 * tolerant and strict fields, and what the written form leaves out. The tests call the fromJson
 * functions on small literals that hold just the keys in question, so whatever is not named falls
 * back to its default. The final test sends a value through toJson and back and expects equality.
 */
#include "client/panel/airport_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// An empty object must equal a default-constructed value, so a default changed in one place but
// not in the other fails here.
TEST(AirportConfig, EmptyObjectReadsAsDefaults) {
  const AirportConfig c = AirportConfig::fromJson(ordered_json::object());
  EXPECT_EQ(c, AirportConfig{});
  EXPECT_EQ(c.panelType, "sspanel");
  EXPECT_TRUE(c.features.enableRegister && c.features.enablePayment && c.features.enableInvite &&
              c.features.enableCheckin);
  EXPECT_EQ(c.features.maxDevices, 3);
  EXPECT_FALSE(c.features.sendVerify);
  EXPECT_EQ(c.branding.appName, "App");
  EXPECT_EQ(c.branding.primaryColor, "#5B59C9");
  EXPECT_EQ(c.subscription.formats, (std::vector<std::string>{"clash", "v2ray"}));
  EXPECT_FALSE(c.announcement || c.providerV3Contract || c.providerApiSelection);
}

TEST(AirportConfig, FirstAliasWinsUnlessNull) {
  EXPECT_EQ(AirportConfig::fromJson({{"service_id", "A"}, {"airport_id", "B"}}).airportId, "A");
  EXPECT_EQ(AirportConfig::fromJson({{"service_id", nullptr}, {"airport_id", "B"}}).airportId, "B");
  EXPECT_EQ(AirportConfig::fromJson({{"panel_url", "https://p.example"}}).inviteDomain, "https://p.example");
}

TEST(AirportConfig, LatencyMultiplierReadsOnlyPositiveFiniteNumbers) {
  // Numeric text is accepted with surrounding spaces, so " 2 " gives 2.0. Zero, negatives, partial
  // numbers such as "1.5x", non-finite values, null and booleans fall back to 1.0 without
  // throwing.
  const std::vector<std::pair<ordered_json, double>> rows = {
      {1.5, 1.5}, {"1.5", 1.5}, {" 2 ", 2.0}, {0, 1.0}, {-2, 1.0}, {"fast", 1.0}, {"1.5x", 1.0}, {"nan", 1.0},
      {"inf", 1.0}, {nullptr, 1.0}, {true, 1.0}};
  for (const auto& [value, expected] : rows)
    EXPECT_EQ(AirportFeatures::fromJson({{"latency_multiplier", value}}).latencyMultiplier, expected) << value;
}

TEST(AirportConfig, ThemeVersionOnlyFromAnInteger) {
  // JSON 2.0 is stored as a floating-point number, not an integer, so it is ignored and the
  // default 1 stays.
  EXPECT_EQ(AirportBranding::fromJson({{"theme_version", 2.0}}).themeVersion, 1);
  EXPECT_EQ(AirportBranding::fromJson({{"theme_version", "2"}}).themeVersion, 1);
  EXPECT_EQ(AirportBranding::fromJson({{"theme_version", 2}}).themeVersion, 2);
}

TEST(AirportConfig, WrongTypesFailTheReading) {
  // Covers wrong types at the top level, inside nested objects and in a single list element: one
  // number among the dns_list strings fails the whole reading.
  const std::vector<ordered_json> rows = {{{"service_id", 1}},
                                          {{"features", "on"}},
                                          {{"features", {{"enable_invite", "yes"}}}},
                                          {{"dns_list", {"1.1.1.1", 2}}},
                                          {{"announcement", "news"}},
                                          {{"branding", {{"primary_color", 5}}}},
                                          {{"subscription", {{"formats", "clash"}}}}};
  for (const auto& row : rows) EXPECT_THROW(AirportConfig::fromJson(row), FormatException) << row;
}

TEST(AirportConfig, JsonFormRoundTripsAndLeavesOutWhatIsUnset) {
  // The site key is given as the number 42 and reads as "42", whereas a numeric service_id is
  // rejected.
  AirportConfig c = AirportConfig::fromJson({{"service_id", "A"},
                                             {"features", {{"send_verify", true}, {"recaptcha_site_key", 42}}},
                                             {"branding", {{"qq_group", "123"}, {"error_color", "#FF0000"}}},
                                             {"announcement", {{"id", 3}, {"content", "hi"}}},
                                             {"provider_v3_contract", {{"1", "one"}}}});
  EXPECT_TRUE(c.features.sendVerify);
  EXPECT_EQ(c.features.recaptchaSiteKey, "42");
  const ordered_json json = c.toJson();
  // Empty lists and unset optionals are left out, and the id is written under airport_id whichever
  // alias it was read from.
  EXPECT_FALSE(json.contains("dns_list"));
  EXPECT_FALSE(json.contains("invite_domain"));
  EXPECT_FALSE(json.contains("service_id"));
  EXPECT_EQ(json["airport_id"], "A");
  EXPECT_EQ(json["features"]["send_verify"], true);
  EXPECT_EQ(AirportConfig::fromJson(json), c);
}

}  // namespace
}  // namespace kq
