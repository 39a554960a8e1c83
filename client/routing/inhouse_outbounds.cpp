// The service's own protocols: brisel (endpoint, REALITY-style key material, session block) and
// tovaque (persona template and cover-traffic options under many key variants).
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_builder.h"
#include "client/routing/stream_settings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Changes only A to Z, so the bytes of other UTF-8 characters stay as they are, whatever the
// locale.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// True for an empty text, which is why checkBriselShortIdHex tests for empty separately.
bool allOf(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isHex(char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F'); }

std::string lengthText(std::string_view text) { return std::to_string(utf16Length(text)); }

}  // namespace

// Base64url is often sent without padding, so it is restored up to a multiple of four first. A
// 32-byte key arrives as 43 characters, gets one "=" and comes out as 64 hex digits.
std::string base64UrlToHex(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string error;
  const auto bytes = base64Decode(padded, Base64Alphabet::either, &error);
  if (!bytes) throw FormatException("brisel outbound: tls.publicKey base64url decode failed: " + error);
  return hexEncode(*bytes);
}

// The length is checked before the digits, so a key that is wrong in both ways is reported by its
// length. Capitals are refused here; callers lowercase hex input first.
void checkBriselPublicKeyHex(std::string_view hex) {
  if (utf16Length(hex) != 64)
    throw FormatException("brisel outbound: tls.publicKey must be 64 hex chars, got " + lengthText(hex));
  if (!allOf(hex, isLowerHex)) throw FormatException("brisel outbound: tls.publicKey must be lowercase hex (0-9, a-f)");
}

// Accepts 1 to 16 lowercase digits. An empty id is an error here, so briselShortIdHex handles an
// absent one before it calls this.
void checkBriselShortIdHex(std::string_view hex) {
  if (utf16Length(hex) > 16)
    throw FormatException("brisel outbound: tls.shortId must be \xE2\x89\xA4 16 hex chars, got " + lengthText(hex));
  if (hex.empty() || !allOf(hex, isLowerHex))
    throw FormatException("brisel outbound: tls.shortId must be lowercase hex (0-9, a-f)");
}

// A non-empty "_brisel_public_key_hex" wins over "publicKey". If it is malformed this throws and
// does not try the other key.
std::string briselPublicKeyHex(const Json& tls) {
  if (const Json& hex = valueAt(tls, "_brisel_public_key_hex"); hex.is_string() && !hex.get_ref<const std::string&>().empty()) {
    std::string lowered = lowerAscii(hex.get<std::string>());
    checkBriselPublicKeyHex(lowered);
    return lowered;
  }
  const Json& key = valueAt(tls, "publicKey");
  if (!key.is_string() || key.get_ref<const std::string&>().empty())
    throw FormatException(
        "brisel outbound: tls.publicKey missing \xE2\x80\x94 middleware must emit either publicKey (base64url) or "
        "_brisel_public_key_hex (64 lowercase hex)");
  std::string hex = base64UrlToHex(key.get_ref<const std::string&>());
  // The decoded text may have any length, so this is what rejects a key that is not exactly 32
  // bytes.
  checkBriselPublicKeyHex(hex);
  return hex;
}

// Follows the same precedence as the public key, but the short id is optional: null or an empty
// text gives nullopt, and buildBrisel then leaves "shortId" out. Values of another type throw.
std::optional<std::string> briselShortIdHex(const Json& tls) {
  if (const Json& hex = valueAt(tls, "_brisel_short_id_hex"); hex.is_string() && !hex.get_ref<const std::string&>().empty()) {
    std::string lowered = lowerAscii(hex.get<std::string>());
    checkBriselShortIdHex(lowered);
    return lowered;
  }
  const Json& v = valueAt(tls, "shortId");
  if (v.is_null() || v == "") return std::nullopt;
  if (!v.is_string()) throw FormatException(std::string("brisel outbound: tls.shortId must be a string, got ") + v.type_name());
  const auto& text = v.get_ref<const std::string&>();
  // A short id of hexadecimal digits only is always hexadecimal, never base64url.
  if (text.size() <= 16 && allOf(text, isHex)) return lowerAscii(text);
  // Only texts with a character outside the hex digits, or longer than 16, get here. The check
  // below then limits the decoded id to 8 bytes.
  std::string hex = base64UrlToHex(text);
  checkBriselShortIdHex(hex);
  return hex;
}

// A missing and an empty list both mean udp before tcp.
std::vector<std::string> briselTransportPref(const Json& value) {
  if (value.is_null()) return {"udp", "tcp"};
  if (!value.is_array())
    throw FormatException(std::string("brisel outbound: transport_pref must be a JSON array, got ") + value.type_name());
  if (value.empty()) return {"udp", "tcp"};
  std::vector<std::string> out;
  // Entries keep their number and order; one that has no text form becomes "null" instead of being
  // skipped.
  for (const auto& entry : value) out.push_back(toStringOrNull(entry).value_or("null"));
  return out;
}

namespace CoreOutboundBuilder {

Json buildBrisel(const ServerNode& node) {
  const NodeSettingsReader r(node);
  static const Json kEmpty = Json::object();
  // A block that is missing or not a map is read as the shared empty object, so each later lookup
  // finds nothing. For "tls" that ends in the missing public key error below.
  const Json* tp = asStringKeyedMap(r.raw("tls"));
  const Json& t = tp != nullptr ? *tp : kEmpty;
  const Json* bp = asStringKeyedMap(r.raw("brisel"));
  const Json& b = bp != nullptr ? *bp : kEmpty;
  const Json* e = asStringKeyedMap(r.raw("endpoint"));
  const Json& endpointMap = e != nullptr ? *e : kEmpty;

  // Key material first: a public-key error is reported before a short-id error, both before a
  // transport error.
  const std::string publicKey = briselPublicKeyHex(t);
  const auto shortId = briselShortIdHex(t);
  const auto transportPref = briselTransportPref(valueAt(b, "transport_pref"));

  // The endpoint block has priority for the address and the domain; the flat "ip" setting and the
  // node's server only step in when it gives none.
  auto ip = toStringOrNull(valueAt(endpointMap, "ip"));
  if (!ip) ip = toStringOrNull(r.raw("ip"));
  auto domain = toStringOrNull(valueAt(endpointMap, "domain"));
  if (!domain) domain = node.server();
  const Json& endpointPort = valueAt(endpointMap, "port");

  Json endpoint = Json::object();
  if (ip && !ip->empty()) endpoint["ip"] = *ip;
  // When the server is itself the ip, the domain would only repeat it and is left out.
  if (domain && !domain->empty() && domain != ip) endpoint["domain"] = *domain;
  // Only a JSON integer is taken from the endpoint block; a port given as text falls back to the
  // node's port.
  endpoint["port"] = endpointPort.is_number_integer() ? endpointPort : Json(node.port());

  Json tls = Json::object();
  // Copies a value with its JSON type unchanged and leaves the key out when the source is null or
  // absent.
  auto copyIfNotNull = [](Json& out, const Json& from, const char* key) {
    if (const Json& v = valueAt(from, key); !v.is_null()) out[key] = v;
  };
  copyIfNotNull(tls, t, "sni");
  if (const Json& v = valueAt(t, "alpn_tcp"); v.is_array()) tls["alpn_tcp"] = v;
  if (const Json& v = valueAt(t, "alpn_udp"); v.is_array()) tls["alpn_udp"] = v;
  tls["publicKey"] = publicKey;
  if (shortId) tls["shortId"] = *shortId;
  copyIfNotNull(tls, t, "fingerprint");
  copyIfNotNull(tls, t, "spiderX");
  if (auto v = toIntOrNull(valueAt(t, "handshakeRace"))) tls["handshakeRace"] = *v;
  if (auto v = toIntOrNull(valueAt(t, "poolSize"))) tls["poolSize"] = *v;
  // Copied as it stands, an explicit null included. The contains() test is needed because
  // operator[] on a const object requires the key to exist.
  if (t.contains("h2InitialWindowSize")) tls["h2InitialWindowSize"] = t["h2InitialWindowSize"];

  Json session = {{"transport_pref", transportPref}};
  // The snake_case key wins; the camelCase one is read only when the first yields no integer.
  auto tokenVersion = toIntOrNull(valueAt(b, "token_version"));
  if (!tokenVersion) tokenVersion = toIntOrNull(valueAt(b, "tokenVersion"));
  if (tokenVersion) session["token_version"] = *tokenVersion;
  if (const Json& v = valueAt(b, "0rtt_enabled"); v.is_boolean()) session["0rtt_enabled"] = v;
  copyIfNotNull(session, b, "session_path");
  copyIfNotNull(session, b, "key_handle");
  copyIfNotNull(session, b, "master_key_hex");
  if (auto v = toIntOrNull(valueAt(b, "key_epoch"))) session["key_epoch"] = *v;
  copyIfNotNull(session, b, "user_id_hex");
  if (auto v = toIntOrNull(valueAt(b, "session_resume_window_secs"))) session["session_resume_window_secs"] = *v;

  return {{"c", "brisel"}, {"s", {{"endpoint", std::move(endpoint)}, {"tls", std::move(tls)}, {"brisel", std::move(session)}}}};
}

// Starts from the raw block and lays the normalized options over it, so a normalized value wins
// where both have the key. The block is copied because `base` is changed while the settings must
// stay as they are.
std::optional<Json> tovaqueStreamBlock(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  const Json* block = findTovaqueBlock(settings);
  Json base = block != nullptr ? deepCopyJson(*block) : Json::object();
  Json opts = normalizeTovaqueOptions(settings);
  // buildTovaque puts the resolved template id into "s", so the options must not add it to the
  // stream block as well.
  opts.erase("templateId");
  for (auto& [key, value] : opts.items()) base[key] = value;
  if (base.empty()) return std::nullopt;
  return base;
}

// Takes the common socket options and removes the six keys that are not passed on for this
// protocol. If nothing remains it returns nullopt, so "so" is absent rather than an empty object.
std::optional<Json> tovaqueSockopt(const Json& settings) {
  auto so = sockopt(settings);
  if (!so) return std::nullopt;
  for (auto key : {"bindAddr", "fragment", "interface", "tcpCongestion", "tcpFastOpen", "tcpKeepAliveInterval"}) so->erase(key);
  if (so->empty()) return std::nullopt;
  return so;
}

Json buildTovaque(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json s = {{"address", node.server()}, {"port", node.port()}, {"password", node.uuid().value_or("")}};
  if (const Json& sni = r.raw("sni"); !sni.is_null()) s["serverName"] = sni;
  if (auto id = resolveTovaqueTemplateId(r.settings())) s["templateId"] = *id;
  if (const Json& ticket = r.raw("ticket"); !ticket.is_null()) s["ticket"] = ticket;
  // The first spelling that is not null decides. If its value is neither an object nor an array,
  // the profile is left out and the later spellings are not tried.
  if (const Json& profile = firstNonNull(r.settings(), {"h2ProfileSpec", "h2_profile_spec", "h2-profile-spec"});
      profile.is_object() || profile.is_array())
    s["h2ProfileSpec"] = profile;

  Json ss = {{"n", "tcp"}};
  // TLS is the default twice over: a missing value becomes "tls", and any text other than
  // "reality" or "none" takes the last branch.
  const std::string security = r.text("security").value_or("tls");
  if (security == "reality") {
    addRealitySecurity(ss, r, "tovaque", r.nonEmptyText("sni"), parseAlpnList(r.raw("alpn")));
  } else if (security == "none") {
    ss["sc"] = "none";
  } else {
    addTlsSecurity(ss, standardTlsInputs(r, true));
  }
  if (auto so = tovaqueSockopt(r.settings())) ss["so"] = std::move(*so);
  if (auto block = tovaqueStreamBlock(r.settings())) ss["tovaque"] = std::move(*block);
  return {{"c", "tovaque"}, {"s", std::move(s)}, {"ss", std::move(ss)}};
}

}  // namespace CoreOutboundBuilder
}  // namespace kq
