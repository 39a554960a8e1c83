/*
 * Checks a parsed bootstrap answer and reduces it to the configuration the client keeps, and also
 * judges the answer's status and content type. parseBootstrapDocument works from the root inwards:
 * requireObject copies the listed keys, then a check per field or section either passes, returns
 * the value to store, or throws at the first failure with the path of that check. Text rules scan
 * code points through anyCodePoint, and URL rules build on parseHttpsUrl. Nothing is kept between
 * calls.
 */
#include "client/panel/bootstrap_document.h"

#include <QtCore/QUrl>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// The largest signed 32-bit value, so a number that passes requireInt fits an int of that width.
constexpr std::int64_t kMaxInt = 2147483647;
// Upper limit that requireList applies to the DNS, origin and format lists alike.
constexpr std::size_t kMaxListItems = 64;

// Beyond the control codes this covers zero-width characters, direction marks, line separators and
// the byte order mark, which could hide or reorder shown text. Surrogates are listed because
// anyCodePoint decodes ED A0 80 to 0xD800 instead of refusing it.
bool isControlOrInvisible(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF);
}

// Tab and line breaks are absent because isControlOrInvisible covers them, so a full white space
// check needs both predicates, as in hasSpaceOrControl.
bool isWhiteSpace(char32_t c) {
  return c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Whether some code point of the text matches; a byte sequence that is not UTF-8 always matches,
// so a broken text never passes as clean.
template <typename Pred>
bool anyCodePoint(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. Zero marks a byte that cannot start one,
    // such as a stray continuation byte.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return true;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 A9 that is 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont >> 6) != 0x2) return true;
      c = (c << 6) | (cont & 0x3F);
    }
    if (pred(c)) return true;
    i += len;
  }
  return false;
}

// Ordinary spaces pass here, which names need; identifiers and URLs use the stricter check below.
bool hasControl(std::string_view text) { return anyCodePoint(text, isControlOrInvisible); }
bool hasSpaceOrControl(std::string_view text) {
  return anyCodePoint(text, [](char32_t c) { return isWhiteSpace(c) || isControlOrInvisible(c); });
}

std::optional<QUrl> parseHttpsUrl(std::string_view text) {
  // The raw text is checked before QUrl sees it, because fromUtf8 replaces broken bytes and would
  // hide them from a later check.
  if (isUnsafeUrlText(text)) return std::nullopt;
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.hasQuery() || url.hasFragment())
    return std::nullopt;
  return url;
}

// Being noreturn, it lets the code after a failed check rely on the condition, for instance on an
// iterator being valid.
[[noreturn]] void invalid(const std::string& path) {
  throw ClientBootstrapException(ClientBootstrapFailure::schemaInvalid, path);
}

// ---- the checks of the schema -------------------------------------------------------------------

void requireText(const ordered_json& v, const std::string& path, std::size_t min, std::size_t max) {
  // The type comes first because get_ref throws a JSON library error on anything but a string.
  if (!v.is_string()) invalid(path + ".type");
  const auto& t = v.get_ref<const std::string&>();
  // Lengths count UTF-8 bytes, so a two-byte character uses two of the limit.
  if (t.size() < min || t.size() > max) invalid(path + ".length");
  if (hasControl(t)) invalid(path + ".control");
}

// Optional means null here. A key that requireObject lists as required must still be present, even
// if its value is null.
void requireOptionalText(const ordered_json& v, const std::string& path, std::size_t max) {
  if (!v.is_null()) requireText(v, path, 0, max);
}

// The object reduced to the required and the present optional keys, in the listed order.
ordered_json requireObject(const ordered_json& v, const std::string& path, std::initializer_list<const char*> required,
                           std::initializer_list<const char*> optional = {}) {
  if (!v.is_object()) invalid(path + ".type");
  ordered_json out = ordered_json::object();
  // The listed order also decides which missing key is reported: an empty root gives
  // "root.api_version.missing". Keys in neither list are dropped without an error.
  for (const char* key : required) {
    const auto it = v.find(key);
    if (it == v.end()) invalid(path + "." + key + ".missing");
    out[key] = *it;
  }
  for (const char* key : optional)
    if (const auto it = v.find(key); it != v.end()) out[key] = *it;
  return out;
}

void requireList(const ordered_json& v, const std::string& path, std::size_t min) {
  if (!v.is_array()) invalid(path + ".type");
  if (v.size() < min || v.size() > kMaxListItems) invalid(path + ".items");
}

void requireInt(const ordered_json& v, const std::string& path) {
  // The library stores unsigned and signed integers separately, so each is compared in its own
  // type. Zero passes; negative numbers and floats such as 5.0 do not.
  const bool ok = (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxInt)) ||
                  (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
                   v.get<std::int64_t>() <= kMaxInt);
  if (!ok) invalid(path + ".int");
}

void requireBool(const ordered_json& v, const std::string& path) {
  if (!v.is_boolean()) invalid(path + ".type");
}

void requireOptionalHttpsUrl(const ordered_json& v, const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_string() || !isHttpsUrl(v.get_ref<const std::string&>())) invalid(path + ".url");
}

ordered_json checkDnsList(const ordered_json& v) {
  const std::string path = "config.dns_list";
  requireList(v, path, 0);
  for (const auto& entry : v) {
    requireText(entry, path, 1, 2048);
    const auto& t = entry.get_ref<const std::string&>();
    // An entry with "://" must be a full https URL. Anything else is taken as a bare host that may
    // carry a port: "dns.example:53" passes, "dns.example/path" does not.
    const bool ok = t.find("://") != std::string::npos
                        ? isHttpsUrl(t)
                        : !hasSpaceOrControl(t) && t.find_first_of("/\\@?#") == std::string::npos;
    if (!ok) invalid(path + ".entry");
  }
  return v;
}

ordered_json checkOrigins(const ordered_json& v, const std::string& path) {
  requireList(v, path, 1);
  ordered_json out = ordered_json::array();
  for (const auto& entry : v) {
    const auto origin = entry.is_string() ? normalizeHttpsOrigin(entry.get_ref<const std::string&>()) : std::nullopt;
    if (!origin) invalid(path + ".origin");
    out.push_back(*origin);
  }
  return out;
}

// These names are repeated in the required list of checkFeatures, and a new flag belongs in both.
// If it is only here, f[key] inserts null and the check fails; if it is only there, its type goes
// unchecked.
constexpr std::array<const char*, 9> kFeatureFlags = {"enable_register", "enable_payment", "enable_invite",
                                                      "enable_checkin",  "enable_transfer", "email_verify",
                                                      "send_verify",     "recaptcha_enable", "cs_enabled"};

ordered_json checkFeatures(const ordered_json& v) {
  ordered_json f = requireObject(v, "features",
                                 {"enable_register", "enable_payment", "enable_invite", "enable_checkin",
                                  "enable_transfer", "email_verify", "send_verify", "recaptcha_enable", "cs_enabled",
                                  "max_devices", "recaptcha_site_key"},
                                 {"latency_multiplier"});
  for (const char* key : kFeatureFlags) requireBool(f[key], std::string("features.") + key);
  requireInt(f["max_devices"], "features.max_devices");
  requireOptionalText(f["recaptcha_site_key"], "features.recaptcha_site_key", 512);
  // Tested with contains first, since indexing an absent key would add it as null. When absent it
  // stays absent from the result; when present it must be above 0 and at most 1000000.
  if (f.contains("latency_multiplier")) {
    const auto& m = f["latency_multiplier"];
    if (!m.is_number() || !std::isfinite(m.get<double>()) || m.get<double>() <= 0 || m.get<double>() > 1000000)
      invalid("features.latency_multiplier");
  }
  return f;
}

constexpr std::array<const char*, 20> kColours = {
    "primary_color",      "secondary_color",     "accent_color",        "gradient_start",
    "gradient_end",       "light_canvas_color",  "light_surface_color", "light_surface_raised_color",
    "light_border_color", "surface_color",       "card_color",          "sidebar_color",
    "text_primary_color", "text_secondary_color", "success_color",      "warning_color",
    "error_color",        "latency_low_color",   "latency_medium_color", "latency_high_color"};
// Each link key must be present, but its value may be null.
constexpr std::array<const char*, 7> kLinks = {"logo_url",    "help_url",    "terms_url",   "privacy_url",
                                               "support_url", "website_url", "telegram_url"};

// Accepts "#" and six upper-case hex digits: "#1A2B3C" passes, "#1a2b3c" and "#FFF" do not.
bool isColour(const ordered_json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  if (t.size() != 7 || t[0] != '#') return false;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F'))) return false;
  return true;
}

ordered_json checkBranding(const ordered_json& v) {
  if (!v.is_object()) invalid("branding.type");
  // The key list is joined from the arrays at run time, so a name added to kColours or kLinks
  // becomes both required and checked.
  std::vector<const char*> keys = {"theme_version", "app_name", "button_style", "home_layout"};
  keys.insert(keys.end(), kColours.begin(), kColours.end());
  keys.insert(keys.end(), kLinks.begin(), kLinks.end());
  ordered_json b = ordered_json::object();
  for (const char* key : keys) {
    const auto it = v.find(key);
    if (it == v.end()) invalid(std::string("branding.") + key + ".missing");
    b[key] = *it;
  }
  // The type test comes first, so 1.0 is refused although it equals 1.
  if (!b["theme_version"].is_number_integer() || b["theme_version"].get<std::int64_t>() != 1)
    invalid("branding.theme_version");
  requireText(b["app_name"], "branding.app_name", 1, 256);
  // The minimum of 0 allows an empty string, but null still fails.
  requireText(b["button_style"], "branding.button_style", 0, 64);
  requireText(b["home_layout"], "branding.home_layout", 0, 64);
  for (const char* key : kColours)
    if (!isColour(b[key])) invalid(std::string("branding.") + key);
  for (const char* key : kLinks) requireOptionalHttpsUrl(b[key], std::string("branding.") + key);
  return b;
}

ordered_json checkSubscription(const ordered_json& v) {
  ordered_json s = requireObject(v, "subscription", {"update_interval", "formats", "auto_update"});
  requireInt(s["update_interval"], "subscription.update_interval");
  requireList(s["formats"], "subscription.formats", 0);
  ordered_json formats = ordered_json::array();
  for (const auto& entry : s["formats"]) {
    requireText(entry, "subscription.formats.entry", 1, 64);
    const auto& t = entry.get_ref<const std::string&>();
    // Unknown formats are dropped without an error, so "clash" plus "other" leaves "clash", and
    // the list may end up empty. Matching is case-sensitive, and dropped entries must still have
    // been valid text.
    if (t == "clash" || t == "v2ray" || t == "singbox") formats.push_back(t);
  }
  // Replaced only after the loop, which was still reading the old list.
  s["formats"] = std::move(formats);
  requireBool(s["auto_update"], "subscription.auto_update");
  return s;
}

}  // namespace

bool isValidAirportId(std::string_view id) {
  // The id is sent as the X-Airport-ID header, so line breaks must not get through;
  // hasSpaceOrControl refuses them, along with broken UTF-8.
  return !id.empty() && id.size() <= 256 && !hasSpaceOrControl(id) && id.find('\\') == std::string_view::npos;
}

bool isUnsafeUrlText(std::string_view text) {
  return text.empty() || text.size() > 2048 || hasSpaceOrControl(text) ||
         text.find_first_of("@\\") != std::string_view::npos;
}

bool isHttpsUrl(std::string_view text) { return parseHttpsUrl(text).has_value(); }

std::optional<std::string> normalizeHttpsOrigin(std::string_view text) {
  auto url = parseHttpsUrl(text);
  if (!url || !(url->path().isEmpty() || url->path() == QStringLiteral("/"))) return std::nullopt;
  if (url->port() == 443) url->setPort(-1);
  return url->adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded).toStdString();
}

ordered_json parseBootstrapDocument(const ordered_json& document, std::string_view airportId) {
  const ordered_json root = requireObject(document, "root", {"api_version", "schema", "config", "links"});
  // A value of another JSON type compares unequal to the string, so no separate type check is
  // needed.
  if (root["api_version"] != "v3") invalid("root.api_version");
  if (root["schema"] != "client-bootstrap@1") invalid("root.schema");
  const ordered_json links = requireObject(root["links"], "links", {"client_contract"});
  if (links["client_contract"] != "/api/v3/client/contract") invalid("links.client_contract");

  ordered_json c = requireObject(root["config"], "config",
                                 {"service_id", "service_name", "panel_type", "invite_domain", "dns_list",
                                  "api_domains", "bootstrap_domains", "features", "branding", "subscription",
                                  "announcement"});
  requireText(c["service_id"], "config.service_id", 1, 256);
  // requireText has already limited the length and refused control characters; this adds white
  // space and the backslash.
  if (!isValidAirportId(c["service_id"].get_ref<const std::string&>())) invalid("config.service_id.scope");
  // Compared before the remaining fields are checked, so another airport's document is reported as
  // a mismatch even if its later sections are invalid too.
  if (c["service_id"].get_ref<const std::string&>() != airportId)
    throw ClientBootstrapException(ClientBootstrapFailure::scopeMismatch);
  requireText(c["service_name"], "config.service_name", 1, 256);
  requireOptionalText(c["panel_type"], "config.panel_type", 64);
  requireOptionalHttpsUrl(c["invite_domain"], "config.invite_domain");
  // Assigning to an existing key keeps its position, so the result stays in the order listed
  // above.
  c["dns_list"] = checkDnsList(c["dns_list"]);
  c["api_domains"] = checkOrigins(c["api_domains"], "config.api_domains");
  c["bootstrap_domains"] = checkOrigins(c["bootstrap_domains"], "config.bootstrap_domains");
  c["features"] = checkFeatures(c["features"]);
  c["branding"] = checkBranding(c["branding"]);
  c["subscription"] = checkSubscription(c["subscription"]);
  // The key is required, yet null is its only accepted value.
  if (!c["announcement"].is_null()) invalid("config.announcement");
  return c;
}

bool isJsonUtf8ContentType(std::string_view value) {
  bool first = true;
  while (true) {
    const auto semicolon = value.find(';');
    // For the last part the semicolon is npos, and substr then takes the rest. "application/json;
    // charset=UTF-8" gives "application/json", then "charset=utf-8", and passes.
    const std::string part = toLowerAscii(trimView(value.substr(0, semicolon)));
    if (first && part != "application/json") return false;
    if (!first && part.rfind("charset=", 0) == 0 && part != "charset=utf-8") return false;
    first = false;
    if (semicolon == std::string_view::npos) return true;
    value.remove_prefix(semicolon + 1);
  }
}

std::pair<ClientBootstrapFailure, std::optional<std::string>> bootstrapFailureForStatus(int status) {
  if (status >= 300 && status <= 399) return {ClientBootstrapFailure::redirectRefused, std::nullopt};
  if (status == 404) return {ClientBootstrapFailure::airportNotFound, std::nullopt};
  if (status == 403) return {ClientBootstrapFailure::airportInactive, std::nullopt};
  const std::string detail = "http_" + std::to_string(status);
  // 429 is grouped with the server errors as unavailable, so it must be tested before the
  // remaining codes fall through to requestRejected, as 400 does.
  if (status == 429 || status >= 500) return {ClientBootstrapFailure::unavailable, detail};
  return {ClientBootstrapFailure::requestRejected, detail};
}

std::optional<ordered_json> contractFromAnswer(const ordered_json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto code = answer.find("code");
  const auto data = answer.find("data");
  // {"code": 0, "data": {...}} yields the inner object. With another code, or data that is not an
  // object, the whole answer is returned as it stands.
  if (code != answer.end() && code->is_number() && *code == 0 && data != answer.end() && data->is_object())
    return *data;
  return answer;
}

}  // namespace kq
