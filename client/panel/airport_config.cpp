/*
 * Turns the airport's configuration document into typed structs and back. A field that is missing
 * or null keeps a default, while a present value of the wrong type in most cases throws
 * FormatException, which fails the whole read; a few fields are read leniently instead.
 * AirportConfig::fromJson hands each nested section to its own type, and toJson writes under keys
 * that fromJson accepts.
 */
#include "client/panel/airport_config.h"

#include <cmath>
#include <initializer_list>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Marked noreturn so that callers need no return after it. The message names the key and the
// expected type but not the value found.
[[noreturn]] void typeError(std::string_view key, std::string_view expected) {
  throw FormatException("airport configuration: " + std::string(key) + " is not " + std::string(expected));
}

std::optional<std::string> optionalText(const ordered_json& map, std::initializer_list<std::string_view> keys) {
  return optionalTextAt(map, keys, "airport configuration");
}

std::string text(const ordered_json& map, std::initializer_list<std::string_view> keys, std::string fallback) {
  return optionalText(map, keys).value_or(std::move(fallback));
}

bool flag(const ordered_json& map, std::string_view key, bool fallback) {
  const ordered_json& v = valueAt(map, key);
  if (v.is_null()) return fallback;
  // Strict: 1 or "true" throws instead of counting as true.
  if (!v.is_boolean()) typeError(key, "a boolean");
  return v.get<bool>();
}

std::int64_t integer(const ordered_json& map, std::string_view key, std::int64_t fallback) {
  const ordered_json& v = valueAt(map, key);
  if (v.is_null()) return fallback;
  // A number written as 3.0 is held as a float by the JSON library and is refused here.
  if (!v.is_number_integer()) typeError(key, "an integer");
  return v.get<std::int64_t>();
}

// Keeps a missing list apart from an empty one: no value lets the caller keep its default, while
// [] replaces it. One item that is not a text fails the whole list.
std::optional<std::vector<std::string>> textList(const ordered_json& map, std::string_view key) {
  const ordered_json& v = valueAt(map, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) typeError(key, "a list");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) typeError(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Missing or null reads as an empty object, so every field takes its default.
const ordered_json& section(const ordered_json& map, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after it ends. The last
  // return hands out the reference from valueAt, so map has to outlive its use.
  static const ordered_json empty = ordered_json::object();
  const ordered_json& v = valueAt(map, key);
  if (v.is_null()) return empty;
  if (!v.is_object()) typeError(key, "an object");
  return v;
}

// Object keys of the document model are texts already, so an object is taken as it is.
std::optional<ordered_json> stringKeyedMap(const ordered_json& map, std::string_view key) {
  const ordered_json& v = valueAt(map, key);
  // Unlike in section, a value of another type reads as absent and does not throw; an empty object
  // is kept as present.
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Lenient, so that a bad multiplier does not fail the configuration: 1.5 and " 1.5 " give 1.5,
// while true, "fast", 0, -2 and null give the neutral 1.0.
double parseLatencyMultiplier(const ordered_json& v) {
  double value = 0;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string()) {
    const std::string t = trimmed(v.get<std::string>());
    try {
      std::size_t used = 0;
      value = std::stod(t, &used);
      // std::stod stops at the first character it cannot read: for "1.5x" it uses 3 of 4
      // characters, so the text is refused as a whole.
      if (used != t.size()) return 1.0;
    } catch (const std::exception&) {
      return 1.0;
    }
  } else {
    return 1.0;
  }
  // std::stod also accepts "inf" and "nan", hence the check for a finite value.
  return std::isfinite(value) && value > 0 ? value : 1.0;
}

void putOptional(ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

AirportFeatures AirportFeatures::fromJson(const ordered_json& map) {
  AirportFeatures f;
  f.enableRegister = flag(map, "enable_register", f.enableRegister);
  f.enablePayment = flag(map, "enable_payment", f.enablePayment);
  f.enableInvite = flag(map, "enable_invite", f.enableInvite);
  f.maxDevices = integer(map, "max_devices", f.maxDevices);
  f.latencyMultiplier = parseLatencyMultiplier(valueAt(map, "latency_multiplier"));
  f.enableCheckin = flag(map, "enable_checkin", f.enableCheckin);
  f.enableTransfer = flag(map, "enable_transfer", f.enableTransfer);
  f.emailVerify = flag(map, "email_verify", f.emailVerify);
  f.recaptchaEnable = flag(map, "recaptcha_enable", f.recaptchaEnable);
  f.recaptchaSiteKey = toStringOrNull(valueAt(map, "recaptcha_site_key")).value_or("");
  f.csEnabled = flag(map, "cs_enabled", f.csEnabled);
  f.sendVerify = flag(map, "send_verify", f.sendVerify);
  return f;
}

ordered_json AirportFeatures::toJson() const {
  return ordered_json{{"enable_register", enableRegister}, {"enable_payment", enablePayment},
                      {"enable_invite", enableInvite},     {"max_devices", maxDevices},
                      {"latency_multiplier", latencyMultiplier}, {"enable_checkin", enableCheckin},
                      {"enable_transfer", enableTransfer}, {"email_verify", emailVerify},
                      {"recaptcha_enable", recaptchaEnable}, {"recaptcha_site_key", recaptchaSiteKey},
                      {"cs_enabled", csEnabled},           {"send_verify", sendVerify}};
}

SubscriptionSettings SubscriptionSettings::fromJson(const ordered_json& map) {
  SubscriptionSettings s;
  s.updateInterval = integer(map, "update_interval", s.updateInterval);
  if (auto formats = textList(map, "formats")) s.formats = std::move(*formats);
  s.autoUpdate = flag(map, "auto_update", s.autoUpdate);
  return s;
}

ordered_json SubscriptionSettings::toJson() const {
  return ordered_json{{"update_interval", updateInterval}, {"formats", formats}, {"auto_update", autoUpdate}};
}

AirportAnnouncement AirportAnnouncement::fromJson(const ordered_json& map) {
  AirportAnnouncement a;
  a.id = integer(map, "id", a.id);
  a.content = text(map, {"content"}, a.content);
  a.title = optionalText(map, {"title"});
  a.updatedAt = integer(map, "updated_at", a.updatedAt);
  a.important = flag(map, "important", a.important);
  return a;
}

ordered_json AirportAnnouncement::toJson() const {
  // Built step by step because an initializer list cannot leave out a key: title appears only when
  // set, between content and updated_at.
  ordered_json out{{"id", id}, {"content", content}};
  putOptional(out, "title", title);
  out["updated_at"] = updatedAt;
  out["important"] = important;
  return out;
}

AirportConfig AirportConfig::fromJson(const ordered_json& map) {
  // A null document is refused here, whereas a null section inside it yields defaults.
  if (!map.is_object()) typeError("configuration", "an object");
  AirportConfig c;
  c.airportId = text(map, {"service_id", "airport_id"}, "");
  c.airportName = text(map, {"service_name", "airport_name"}, "");
  c.panelType = text(map, {"panel_type"}, c.panelType);
  c.inviteDomain = optionalText(map, {"invite_domain", "panel_url"});
  // A missing list and an empty one become the same here, and toJson leaves both out.
  c.dnsList = textList(map, "dns_list").value_or(std::vector<std::string>{});
  c.apiDomains = textList(map, "api_domains").value_or(std::vector<std::string>{});
  c.features = AirportFeatures::fromJson(section(map, "features"));
  c.branding = AirportBranding::fromJson(section(map, "branding"));
  c.subscription = SubscriptionSettings::fromJson(section(map, "subscription"));
  // Not read through section, since absence has to stay visible: null gives no announcement, while
  // {} gives one with default fields.
  if (const auto& a = valueAt(map, "announcement"); !a.is_null()) {
    if (!a.is_object()) typeError("announcement", "an object");
    c.announcement = AirportAnnouncement::fromJson(a);
  }
  c.providerV3Contract = stringKeyedMap(map, "provider_v3_contract");
  c.providerApiSelection = stringKeyedMap(map, "provider_api_selection");
  return c;
}

ordered_json AirportConfig::toJson() const {
  // Of the alternative names fromJson accepts, one is written: airport_id, airport_name and,
  // further down, invite_domain.
  ordered_json out{{"airport_id", airportId}, {"airport_name", airportName}, {"panel_type", panelType}};
  putOptional(out, "invite_domain", inviteDomain);
  if (!dnsList.empty()) out["dns_list"] = dnsList;
  if (!apiDomains.empty()) out["api_domains"] = apiDomains;
  out["features"] = features.toJson();
  out["branding"] = branding.toJson();
  out["subscription"] = subscription.toJson();
  if (announcement) out["announcement"] = announcement->toJson();
  if (providerV3Contract) out["provider_v3_contract"] = *providerV3Contract;
  if (providerApiSelection) out["provider_api_selection"] = *providerApiSelection;
  return out;
}

}  // namespace kq
