#pragma once
// The airport's configuration as the client holds it: identity, panel type and domain, resolver and
// API domain lists, features, branding, subscription settings, the announcement and the provider
// V3 contract with the client's provider selection. Values: a change is made by writing the JSON
// form, changing keys and reading it again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/records/airport_branding.h"

namespace kq {

struct AirportFeatures {
  bool enableRegister = true;
  bool enablePayment = true;
  bool enableInvite = true;
  std::int64_t maxDevices = 3;
  double latencyMultiplier = 1.0;
  bool enableCheckin = true;
  bool enableTransfer = false;
  bool emailVerify = false;
  bool recaptchaEnable = false;
  std::string recaptchaSiteKey;
  bool csEnabled = false;
  // Whether the panel sends verification codes; the sign-in screen offers the password reset by
  // it while no capability map of a signed-in session is held.
  bool sendVerify = false;

  static AirportFeatures fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AirportFeatures&) const = default;
};

struct SubscriptionSettings {
  std::int64_t updateInterval = 3600;  // seconds
  std::vector<std::string> formats = {"clash", "v2ray"};
  bool autoUpdate = true;

  static SubscriptionSettings fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const SubscriptionSettings&) const = default;
};

struct AirportAnnouncement {
  std::int64_t id = 0;
  std::string content;
  std::optional<std::string> title;
  std::int64_t updatedAt = 0;
  bool important = false;

  static AirportAnnouncement fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AirportAnnouncement&) const = default;
};

struct AirportConfig {
  std::string airportId;
  std::string airportName;
  std::string panelType = "sspanel";
  std::optional<std::string> inviteDomain;
  std::vector<std::string> dnsList;
  std::vector<std::string> apiDomains;
  AirportFeatures features;
  AirportBranding branding;
  SubscriptionSettings subscription;
  std::optional<AirportAnnouncement> announcement;
  std::optional<nlohmann::ordered_json> providerV3Contract;    // an object
  std::optional<nlohmann::ordered_json> providerApiSelection;  // an object

  // Throws FormatException for a present, non-null value of the wrong type.
  static AirportConfig fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AirportConfig&) const = default;
};

}  // namespace kq
