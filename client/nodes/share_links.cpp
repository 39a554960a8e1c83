/*
 * Turns share-link text into ServerNode values. parseShareLinks unwraps a list that came as one
 * base64 block, then hands each trimmed line to parseLine, which picks a reader by scheme. Several
 * URI schemes share readLinkUri and then copy query values into the settings; vmess and brisel
 * carry a JSON document in base64, and socks and http links go through splitProxyLink and
 * proxyNode. An unreadable link gives no node, except that parseVmessLink throws; parseShareLinks
 * catches that, so one bad line does not cost the others.
 */
#include "client/nodes/share_links.h"

#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/link_decoding.h"
#include "client/nodes/uri_parts.h"
#include "client/routing/options/outbound_options.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Case-sensitive. A text shorter than the prefix compares unequal, because substr cuts at the end
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A port or other integer read as text: decimal (or 0x) after optional blanks; none otherwise or
// beyond an int.
std::optional<int> intFromText(std::string_view text) {
  // The text is wrapped as a JSON string to reuse the reader for JSON values. The range test must
  // come before the cast, which would otherwise change a value that does not fit an int.
  const auto value = toIntOrNull(Json(std::string(text)));
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// The parts every URI-based scheme reads the same way.
struct LinkUri {
  std::string userInfo;  // as written
  std::string host;      // lower-cased, without IPv6 brackets
  int port = 0;
  // Tells a written port from the default: port holds the default both when none is written and
  // when 0 is.
  bool hasPort = false;
  std::string name;
  Json query;
};

std::optional<LinkUri> readLinkUri(std::string_view line, std::initializer_list<std::string_view> prefixes,
                                   int defaultPort, std::string_view defaultName) {
  bool matched = false;
  for (auto prefix : prefixes) matched = matched || startsWith(line, prefix);
  if (!matched) return std::nullopt;
  const auto uri = parseUri(line);
  if (!uri) return std::nullopt;
  LinkUri link;
  link.userInfo = uri->userInfo.value_or("");
  link.host = toLowerAscii(uri->host);
  link.hasPort = uri->port.has_value();
  link.port = uri->port && *uri->port != 0 ? *uri->port : defaultPort;
  link.name = fragmentName(uri->fragment.value_or(""), defaultName);
  link.query = tolerantQueryMap(uri->query.value_or(""));
  return link;
}

// Writes query `key` under the same name: when present, or (notEmpty) when not empty.
void copyQuery(Json& settings, const Json& query, std::initializer_list<std::string_view> keys, bool notEmpty) {
  // A key that is not found leaves settings as they were, so a value set earlier under that name
  // survives.
  for (auto key : keys) {
    auto value = notEmpty ? firstNotEmpty(query, {key}) : firstPresent(query, {key});
    if (value) settings[std::string(key)] = std::move(*value);
  }
}

// Text that does not read as a boolean writes nothing, so an absent key stays distinct from an
// explicit false.
void putFlag(Json& settings, const char* key, const std::optional<std::string>& text) {
  if (const auto flag = parseLooseBool(text)) settings[key] = *flag;
}

void putIfNotEmpty(Json& settings, const char* key, std::optional<std::string> value) {
  if (value && !value->empty()) settings[key] = std::move(*value);
}

// "type" is asked before "network", and "tcp" stands in when neither is present. Only the
// comparison ignores case: with mapHttp "HTTP" becomes "h2", while "WS" is returned as written.
std::string networkOf(const Json& query, bool mapHttp) {
  auto network = firstPresent(query, {"type", "network"}).value_or("tcp");
  if (mapHttp && toLowerAscii(network) == "http") return "h2";
  return network;
}

// The transport and socket keys vless and trojan share, after their own security keys.
void putTransportKeys(Json& settings, const Json& query) {
  // Accepts several spellings of a key but writes just one, so readers of the settings need to
  // know only that name. An empty value is skipped.
  putIfNotEmpty(settings, "headerType", firstNotEmpty(query, {"headerType", "header_type", "header"}));
  copyQuery(settings, query, {"host", "path", "alpn", "mode"}, true);
  putIfNotEmpty(settings, "serviceName", firstNotEmpty(query, {"serviceName", "service_name"}));
  putFlag(settings, "multiMode", firstPresent(query, {"multiMode", "multi_mode"}));
}

// Both values are worked out by CoreOutboundBuilder from the link's query, and a key is written
// only when it gives a result.
void putRaceAndSockopt(Json& settings, const Json& query) {
  if (const auto race = CoreOutboundBuilder::handshakeRace(query)) settings["handshakeRace"] = *race;
  if (auto options = CoreOutboundBuilder::sockopt(query)) settings["sockopt"] = std::move(*options);
}

Json capsOf(const Json& query) { return capsFromQueryValue(firstPresent(query, {"kqCaps"})); }

// Ends vmess parsing with one common message prefix. The noreturn mark lets parseVmessLink leave
// its catch blocks without returning a node.
[[noreturn]] void failVmess(const std::string& cause) { throw FormatException("Failed to parse link: " + cause); }

std::optional<std::string> textAt(const Json& map, std::string_view key) { return toStringOrNull(valueAt(map, key)); }

// Turns an empty text into none, so that value_or and plain presence tests treat empty and absent
// alike.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// socks and http links: "[user[:pass]@]host:port[/path][?query][#name]" after the scheme.
struct ProxyLinkParts {
  std::optional<std::string> userInfo;
  std::string host;
  int port = 0;
  std::string path;
  // Only the presence of a query is kept, not its text; the http reader rejects a link that has
  // one.
  bool hasQuery = false;
  std::string name;
};

// The order of the cuts matters: name, query, user info, path, then port. For
// "u:p@[::1]:1080/x?y#n" the name is "n", hasQuery is set, the user info is "u:p", the path is
// "/x", and the last colon of "[::1]:1080" gives host "::1" and port 1080. A port is required;
// there is no default.
std::optional<ProxyLinkParts> splitProxyLink(std::string_view rest) {
  ProxyLinkParts parts;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.name = tryDecodeUri(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    parts.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // The last '@' ends the user info, so a password may contain one. Cutting here before looking
  // for '/' also keeps a slash inside the credentials from being taken as the start of the path.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    parts.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  const std::string_view portText = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits are let through, so the sum below cannot pass 99999 and cannot overflow an
  // int; the range test after the loop then rejects values such as 70000.
  if (host.empty() || portText.empty() || portText.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  parts.host = std::string(host);
  parts.port = port;
  return parts;
}

// Builds the node for both proxy schemes. Without a name in the link it is made from prefix, host
// and port, as in "socks5-h.example:1080". The user name also fills the node's uuid; without
// credentials the uuid is absent and no username or password key is written.
ServerNode proxyNode(const ProxyLinkParts& parts, const char* protocol, const char* defaultPrefix,
                     const std::optional<std::pair<std::string, std::string>>& credentials) {
  std::string name = parts.name.empty()
                         ? std::string(defaultPrefix) + "-" + parts.host + ":" + std::to_string(parts.port)
                         : parts.name;
  Json settings = {{"server", parts.host}, {"port", parts.port}};
  std::optional<std::string> uuid;
  if (credentials) {
    settings["username"] = credentials->first;
    settings["password"] = credentials->second;
    uuid = credentials->first;
  }
  return ServerNode(parts.host, std::move(name), parts.port, protocol, std::move(settings), std::move(uuid),
                    std::nullopt, "tcp", std::nullopt, Json::array());
}

// Accepts a JSON object with a boolean "enabled" and an integer "count" from 1 to 8. One member of
// the wrong kind or range, such as a count of 9, drops the whole option and not just that member.
// Other members are not copied, and an object with neither of the two gives none.
std::optional<Json> raceOption(const std::optional<std::string>& text) {
  const auto value = optionalJsonValue(text);
  if (!value || !value->is_object()) return std::nullopt;
  Json race = Json::object();
  // A member holding null is absent, as everywhere in a link's JSON values.
  if (const Json& enabled = valueAt(*value, "enabled"); !enabled.is_null()) {
    if (!enabled.is_boolean()) return std::nullopt;
    race["enabled"] = enabled;
  }
  if (const Json& count = valueAt(*value, "count"); !count.is_null()) {
    if (!count.is_number_integer() || count.get<std::int64_t>() < 1 || count.get<std::int64_t>() > 8) return std::nullopt;
    race["count"] = count;
  }
  if (race.empty()) return std::nullopt;
  return race;
}

// Takes either a JSON array or a comma-separated list. An array is final even if it yields no
// paths; JSON of another kind is split as plain text. Array elements that give no non-empty text
// are left out.
std::vector<std::string> pathList(const std::optional<std::string>& text) {
  if (!text) return {};
  if (const auto value = optionalJsonValue(text); value && value->is_array()) {
    std::vector<std::string> paths;
    for (const auto& element : *value) {
      if (auto piece = nonEmptyTrimmedString(element)) paths.push_back(std::move(*piece));
    }
    return paths;
  }
  return splitTrimmedCommaList(*text);
}

// Gives the parsed JSON only if it is of a kind the caller allows, so a number or a bare string
// never reaches the settings through here.
std::optional<Json> jsonOfKinds(const std::optional<std::string>& text, bool objectOk, bool arrayOk) {
  auto value = optionalJsonValue(text);
  if (value && ((objectOk && value->is_object()) || (arrayOk && value->is_array()))) return value;
  return std::nullopt;
}

}  // namespace

ServerNode parseVmessLink(std::string_view line) {
  constexpr std::string_view prefix = "vmess://";
  if (!startsWith(line, prefix)) failVmess("Invalid link format");
  Json doc;
  try {
    doc = decodeJson(decodeBase64Url(line.substr(prefix.size())));
  } catch (const std::exception& e) {
    failVmess(e.what());
  }
  if (!doc.is_object()) failVmess("Invalid JSON format");
  try {
    std::string network = textAt(doc, "net").value_or("tcp");
    if (toLowerAscii(network) == "http") network = "h2";
    // The settings start as a copy of the whole document, so keys not named here are kept. The
    // lines below overwrite those that need one form. The document itself stays unchanged and is
    // still read for the node's own fields after the settings are moved.
    Json settings = doc;
    if (auto host = joinedText(valueAt(doc, "host"))) settings["host"] = std::move(*host);
    const auto path = nonEmpty(textAt(doc, "path"));
    if (path) settings["path"] = *path;
    auto serviceName = toStringOrNull(firstNonNull(doc, {"serviceName", "service_name"}));
    // A grpc link that gives no service name under either spelling uses its path instead: net
    // "grpc" with path "svc" yields serviceName "svc".
    if (!serviceName && network == "grpc") serviceName = path;
    putIfNotEmpty(settings, "serviceName", serviceName);
    if (const auto flag = parseLooseBool(firstNonNull(doc, {"multiMode", "multi_mode"}))) settings["multiMode"] = *flag;
    putIfNotEmpty(settings, "mode", textAt(doc, "mode"));
    if (const auto* headers = asStringKeyedMap(valueAt(doc, "headers")); headers && !headers->empty()) {
      settings["headers"] = *headers;
    }
    if (textAt(doc, "tls") == "tls") settings["tls"] = "tls";
    for (const char* key : {"sni", "fp", "alpn"}) {
      if (auto text = textAt(doc, key)) settings[key] = std::move(*text);
    }
    // A missing, unreadable or too large port becomes 0 and does not fail the link. The range is
    // tested first because the value read may be wider than an int.
    const auto port = toIntOrNull(valueAt(doc, "port"));
    const int portValue = port && *port >= std::numeric_limits<int>::min() && *port <= std::numeric_limits<int>::max()
                              ? static_cast<int>(*port)
                              : 0;
    return ServerNode(textAt(doc, "add").value_or(""), textAt(doc, "ps").value_or("Unknown"), portValue, "vmess",
                      std::move(settings), textAt(doc, "id"), textAt(doc, "aid"), std::move(network),
                      textAt(doc, "scy").value_or("auto"));
  } catch (const std::exception& e) {
    failVmess(e.what());
  }
}

// The user info is the id and goes both into the settings and into the node's uuid. The security
// keys are copied even when empty, whereas the transport keys need a value. A query type of "http"
// is reported as network "h2".
std::optional<ServerNode> parseVlessLink(std::string_view line) {
  auto link = readLinkUri(line, {"vless://"}, 443, "vless");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  Json settings = {{"uuid", link->userInfo}, {"server", link->host}, {"port", link->port}};
  copyQuery(settings, q, {"encryption", "flow", "security", "sni", "fp", "pbk", "sid", "spx"}, false);
  putFlag(settings, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure", "allow_insecure"}));
  putTransportKeys(settings, q);
  putRaceAndSockopt(settings, q);
  return ServerNode(link->host, link->name, link->port, "vless", std::move(settings), link->userInfo, std::nullopt,
                    networkOf(q, true), std::nullopt, capsOf(q));
}

// The password takes the place of the id: it is stored under "password" and also passed as the
// node's uuid.
std::optional<ServerNode> parseTrojanLink(std::string_view line) {
  auto link = readLinkUri(line, {"trojan://"}, 443, "trojan");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  Json settings = {{"password", link->userInfo}, {"server", link->host}, {"port", link->port}};
  copyQuery(settings, q, {"security"}, false);
  // "host" serves twice. With "host=a.example" and neither sni nor peer, settings get sni
  // "a.example" here and host "a.example" from putTransportKeys.
  if (auto sni = firstPresent(q, {"sni", "peer", "host"})) settings["sni"] = std::move(*sni);
  copyQuery(settings, q, {"fp", "pbk", "sid", "spx"}, false);
  putFlag(settings, "allowInsecure", firstPresent(q, {"allowInsecure", "allowinsecure", "insecure"}));
  putTransportKeys(settings, q);
  putRaceAndSockopt(settings, q);
  return ServerNode(link->host, link->name, link->port, "trojan", std::move(settings), link->userInfo, std::nullopt,
                    networkOf(q, true), std::nullopt, capsOf(q));
}

std::optional<ServerNode> parseShadowsocksLink(std::string_view line) {
  constexpr std::string_view prefix = "ss://";
  if (!startsWith(line, prefix)) return std::nullopt;
  const auto uri = parseUri(line);
  if (!uri) return std::nullopt;
  const Json query = tolerantQueryMap(uri->query.value_or(""));
  std::string method, password, host, name;
  int port = 0;
  // Splits at the first colon, so a password may contain more of them: "m:p:w" gives method "m"
  // and password "p:w". On failure method and password are left untouched.
  const auto splitCredentials = [&](std::string_view credentials) {
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) return false;
    method = std::string(credentials.substr(0, colon));
    password = std::string(credentials.substr(colon + 1));
    return true;
  };
  // The single-block layout has no '@' in clear and its block parses as the host. User info, an
  // empty host or an '@' in the line therefore selects the URI layout.
  if (uri->userInfo || uri->host.empty() || line.find('@') != std::string_view::npos) {
    std::string userInfo = uri->userInfo.value_or("");
    // A colon is not in the base64 alphabet, so its presence shows that the credentials are
    // already plain text.
    if (userInfo.find(':') == std::string::npos) {
      try {
        userInfo = decodeBase64Url(userInfo);
      } catch (const FormatException&) {
        // not base64: split as written, which then gives nothing
      }
    }
    // This layout needs a written port; no default is filled in as readLinkUri does for other
    // schemes.
    if (!splitCredentials(userInfo) || !uri->port) return std::nullopt;
    host = toLowerAscii(uri->host);
    port = *uri->port;
    name = fragmentName(uri->fragment.value_or(""), "shadowsocks");
  } else {
    // The block is taken from the line itself and not from the parsed host, because base64 depends
    // on letter case.
    std::string_view block = line.substr(prefix.size());
    std::string_view nameText;
    if (const auto hash = block.find('#'); hash != std::string_view::npos) {
      nameText = block.substr(hash + 1);
      // The name ends at a second '#': "#a#b" gives "a".
      nameText = nameText.substr(0, nameText.find('#'));
      block = block.substr(0, hash);
    }
    // The query is cut off only when it carries kqCaps; otherwise the block goes to the decoder
    // with whatever follows a '?'.
    if (query.contains("kqCaps")) block = block.substr(0, block.find('?'));
    std::string decoded;
    try {
      decoded = decodeBase64Url(block);
    } catch (const FormatException&) {
      return std::nullopt;
    }
    const auto at = decoded.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    const std::string_view address = std::string_view(decoded).substr(at + 1);
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || !splitCredentials(std::string_view(decoded).substr(0, at))) {
      return std::nullopt;
    }
    host = std::string(address.substr(0, colon));
    // An unreadable port becomes 0 here, while a missing colon before it rejects the link.
    port = intFromText(address.substr(colon + 1)).value_or(0);
    name = tryDecodeUri(nameText);
    if (name.empty()) name = "shadowsocks";
  }
  Json settings = {{"password", password}, {"method", method}};
  return ServerNode(host, name, port, "shadowsocks", std::move(settings), password, std::nullopt, std::nullopt, method,
                    capsOf(query));
}

// Takes both scheme names. The user info is the password, stored under "password" and "auth" and
// as the node's uuid. "peer" is asked before "sni", the reverse of the trojan order, and the
// network is fixed to "udp".
std::optional<ServerNode> parseHysteria2Link(std::string_view line) {
  auto link = readLinkUri(line, {"hysteria2://", "hy2://"}, 443, "hysteria2");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  Json settings = {{"password", link->userInfo}, {"auth", link->userInfo}, {"server", link->host}, {"port", link->port}};
  if (auto sni = firstPresent(q, {"peer", "sni"})) settings["sni"] = std::move(*sni);
  putFlag(settings, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure"}));
  copyQuery(settings, q, {"obfs", "obfs-password"}, false);
  return ServerNode(link->host, link->name, link->port, "hysteria2", std::move(settings), link->userInfo, std::nullopt,
                    "udp", std::nullopt, capsOf(q));
}

std::optional<ServerNode> parseTuicLink(std::string_view line) {
  auto link = readLinkUri(line, {"tuic://"}, 443, "tuic");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  // The first colon ends the uuid, so "id:p:w" gives uuid "id" and password "p:w". Without a colon
  // find returns npos, substr takes the whole text as the uuid, and the password is empty.
  const auto colon = link->userInfo.find(':');
  const std::string uuid = link->userInfo.substr(0, colon);
  const std::string password = colon == std::string::npos ? "" : link->userInfo.substr(colon + 1);
  Json settings = {{"uuid", uuid}, {"password", password}, {"server", link->host}, {"port", link->port}};
  // These four keys are written whatever the link says, with a default when the query lacks them;
  // the server name falls back to the host. The flags below stay absent unless they can be read.
  settings["congestion_control"] = firstPresent(q, {"congestion_control", "cc"}).value_or("cubic");
  settings["alpn"] = firstPresent(q, {"alpn"}).value_or("h3");
  settings["sni"] = firstPresent(q, {"sni", "peer"}).value_or(link->host);
  settings["udp_relay_mode"] = firstPresent(q, {"udp_relay_mode", "udp"}).value_or("native");
  putFlag(settings, "allowInsecure", firstPresent(q, {"allow_insecure", "insecure", "allowInsecure"}));
  putFlag(settings, "disable_sni", firstPresent(q, {"disable_sni"}));
  return ServerNode(link->host, link->name, link->port, "tuic", std::move(settings), uuid, std::nullopt, std::nullopt,
                    std::nullopt, capsOf(q));
}

// The user info is the private key, stored under two names and as the node's uuid. The default
// port is 51820. Host and port go into the settings as one endpoint text and not as separate keys.
std::optional<ServerNode> parseWireguardLink(std::string_view line) {
  auto link = readLinkUri(line, {"wireguard://", "wg://"}, 51820, "wireguard");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  Json settings = {{"privateKey", link->userInfo}, {"secretKey", link->userInfo}};
  const auto publicKey = firstPresent(q, {"publicKey", "public_key", "peer"});
  // The key is written even when the link names no public key; its value is then JSON null.
  settings["publicKey"] = publicKey ? Json(*publicKey) : Json();
  settings["endpoint"] = link->host + ":" + std::to_string(link->port);
  settings["address"] = firstPresent(q, {"address", "ip"}).value_or("10.0.0.1/32");
  // A missing or unreadable mtu gives 1420.
  settings["mtu"] = intFromText(firstPresent(q, {"mtu"}).value_or("")).value_or(1420);
  if (const auto reserved = firstNotEmpty(q, {"reserved"})) {
    Json list = Json::array();
    std::string_view rest(*reserved);
    // Each piece between commas gives one element, and an unreadable piece becomes 0 so that the
    // later ones keep their positions: "1, 2,x" gives [1, 2, 0]. The test for npos comes before
    // remove_prefix because the last piece has no comma to step over.
    while (true) {
      const auto comma = rest.find(',');
      list.push_back(intFromText(trimBlank(rest.substr(0, comma))).value_or(0));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    settings["reserved"] = std::move(list);
  }
  if (auto allowed = firstPresent(q, {"allowedIPs", "allowed_ips"})) settings["allowedIPs"] = std::move(*allowed);
  // Without the query key nothing is written; a present but unreadable value is stored as 0.
  if (const auto keepAlive = firstPresent(q, {"keepAlive"})) settings["keepAlive"] = intFromText(*keepAlive).value_or(0);
  return ServerNode(link->host, link->name, link->port, "wireguard", std::move(settings), link->userInfo, std::nullopt,
                    std::nullopt, std::nullopt, capsOf(q));
}

std::optional<ServerNode> parseAnytlsLink(std::string_view line) {
  auto link = readLinkUri(line, {"anytls://"}, 443, "anytls");
  if (!link) return std::nullopt;
  const Json& q = link->query;
  Json settings = {{"password", link->userInfo}, {"server", link->host}, {"port", link->port}};
  settings["security"] = firstPresent(q, {"security"}).value_or("tls");
  // The host is used only when none of the three keys is present. An explicitly empty "sni=" stops
  // the fallback, and putIfNotEmpty then leaves the key out.
  putIfNotEmpty(settings, "sni", firstPresent(q, {"sni", "peer", "host"}).value_or(link->host));
  copyQuery(settings, q, {"alpn"}, true);
  putIfNotEmpty(settings, "fp", firstNotEmpty(q, {"fp", "fingerprint"}));
  copyQuery(settings, q, {"pbk", "sid", "spx"}, false);
  putFlag(settings, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure", "allow_insecure"}));
  putRaceAndSockopt(settings, q);
  // The network is passed on as written: "http" is not turned into "h2" here, unlike for vless and
  // trojan.
  return ServerNode(link->host, link->name, link->port, "anytls", std::move(settings), link->userInfo, std::nullopt,
                    networkOf(q, false), std::nullopt, capsOf(q));
}

std::optional<ServerNode> parseSocksLink(std::string_view line) {
  // The scheme is compared in lower case, but the rest is cut from the original line, since
  // credentials depend on letter case. A skip of 0 means no scheme matched.
  const std::string lower = toLowerAscii(line);
  std::size_t skip = 0;
  for (std::string_view prefix : {"socks5://", "socks://", "socks5h://"}) {
    if (startsWith(lower, prefix)) skip = prefix.size();
  }
  if (skip == 0) return std::nullopt;
  const auto parts = splitProxyLink(line.substr(skip));
  if (!parts) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> credentials;
  if (parts->userInfo) {
    const std::string& info = *parts->userInfo;
    std::pair<std::string, std::string> userPass;
    // A plain "user:pass" is split before percent-decoding, so an encoded colon (%3A) inside the
    // user name does not split it.
    if (const auto colon = info.find(':'); colon != std::string::npos) {
      userPass = {tryDecodeUri(info.substr(0, colon)), tryDecodeUri(info.substr(colon + 1))};
    } else {
      // Without a colon the text may be base64 of "user:pass": "dTpw" decodes to "u:p", giving
      // user "u" and password "p". If it does not decode to something with a colon, the whole text
      // is the user name and the password is empty.
      const std::string decoded = tryDecodeUri(info);
      const auto base64 = optionalBase64Text(decoded);
      const auto colon2 = base64 ? base64->find(':') : std::string::npos;
      userPass = colon2 != std::string::npos ? std::pair(base64->substr(0, colon2), base64->substr(colon2 + 1))
                                             : std::pair(decoded, std::string());
    }
    // Empty user and password count as no credentials. SOCKS5 sends each length in one byte, so
    // more than 255 bytes after decoding cannot be sent and the link is rejected.
    if (!userPass.first.empty() || !userPass.second.empty()) {
      if (userPass.first.size() > 255 || userPass.second.size() > 255) return std::nullopt;
      credentials = std::move(userPass);
    }
  }
  return proxyNode(*parts, "socks", "socks5", credentials);
}

std::optional<ServerNode> parseHttpProxyLink(std::string_view line) {
  constexpr std::string_view prefix = "http://";
  if (toLowerAscii(line.substr(0, prefix.size())) != prefix) return std::nullopt;
  const auto parts = splitProxyLink(line.substr(prefix.size()));
  if (!parts || parts->hasQuery || (!parts->path.empty() && parts->path != "/") || !parts->userInfo) return std::nullopt;
  const auto colon = parts->userInfo->find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::pair<std::string, std::string> credentials{tryDecodeUri(parts->userInfo->substr(0, colon)),
                                                  tryDecodeUri(parts->userInfo->substr(colon + 1))};
  if (credentials.first.empty()) return std::nullopt;
  return proxyNode(*parts, "http", "http", credentials);
}

// The payload is base64 of a JSON object whose settings.endpoint names the server. A payload that
// cannot be decoded, a missing host, or a missing or zero port gives none.
std::optional<ServerNode> fromLinkBrisel(std::string_view line) {
  constexpr std::string_view prefix = "brisel://";
  if (!startsWith(line, prefix)) return std::nullopt;
  std::string_view payload = line.substr(prefix.size());
  std::string_view fragment;
  if (const auto hash = payload.find('#'); hash != std::string_view::npos) {
    fragment = payload.substr(hash + 1);
    payload = payload.substr(0, hash);
  }
  if (payload.empty()) return std::nullopt;
  Json doc;
  try {
    doc = decodeJson(decodeBase64Url(payload));
  } catch (const FormatException&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const Json* settingsIn = asStringKeyedMap(valueAt(doc, "settings"));
  // Stands in for a missing settings or endpoint object, so the lookups below need no separate
  // branches. The references bound to it require it to live until the function ends.
  const Json empty = Json::object();
  const Json& settingsDoc = settingsIn ? *settingsIn : empty;
  const Json* endpointIn = asStringKeyedMap(valueAt(settingsDoc, "endpoint"));
  const Json& endpoint = endpointIn ? *endpointIn : empty;
  // The domain wins over the ip; an empty domain counts as absent.
  std::string host = nonEmpty(toStringOrNull(valueAt(endpoint, "domain")))
                         .value_or(toStringOrNull(valueAt(endpoint, "ip")).value_or(""));
  const Json& portValue = valueAt(endpoint, "port");
  std::optional<std::int64_t> port;
  // The port may be a JSON integer or text such as "443". It is held in 64 bits so that the range
  // test below sees the full value before the cast to int.
  if (portValue.is_number_integer()) {
    port = portValue.get<std::int64_t>();
  } else if (const auto text = toStringOrNull(portValue)) {
    port = intFromText(*text);
  }
  if (host.empty() || !port || *port == 0 || *port < std::numeric_limits<int>::min() ||
      *port > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  const auto tag = nonEmpty(toStringOrNull(valueAt(doc, "tag")));
  Json settings = Json::object();
  if (tag) settings["tag"] = *tag;
  settings["protocol"] = "brisel";
  if (const Json* tls = asStringKeyedMap(valueAt(settingsDoc, "tls"))) settings["tls"] = *tls;
  if (const Json* brisel = asStringKeyedMap(valueAt(settingsDoc, "brisel"))) settings["brisel"] = *brisel;
  settings["endpoint"] = endpoint;
  // A non-empty tag is the node's name, ahead of the link's fragment. The uuid is passed as an
  // empty text, not as absent, and the caps come straight from the document instead of a query
  // value.
  return ServerNode(std::move(host), tag ? *tag : fragmentName(fragment, "brisel"), static_cast<int>(*port), "brisel",
                    std::move(settings), std::string(), std::nullopt, "tcp", std::nullopt, valueAt(doc, "kqCaps"));
}

// Follows the anytls pattern with more keys. The whole body is in a try block, so an exception
// from one of the option readers makes the link unreadable instead of reaching the caller.
std::optional<ServerNode> fromLinkTovaque(std::string_view line) {
  try {
    auto link = readLinkUri(line, {"tovaque://"}, 443, "tovaque");
    if (!link) return std::nullopt;
    const Json& q = link->query;
    Json settings = {{"password", link->userInfo}, {"server", link->host}, {"port", link->port}};
    settings["security"] = firstPresent(q, {"security"}).value_or("tls");
    putIfNotEmpty(settings, "sni",
                  firstPresent(q, {"sni", "serverName", "servername", "peer", "host"}).value_or(link->host));
    copyQuery(settings, q, {"alpn"}, true);
    putIfNotEmpty(settings, "fp", firstNotEmpty(q, {"fp", "client-fingerprint"}));
    copyQuery(settings, q, {"pbk", "sid", "spx"}, false);
    putFlag(settings, "allowInsecure", firstPresent(q, {"insecure", "allowInsecure", "allow_insecure"}));
    // Read ahead of its place in the settings because the template id may be derived from it; it
    // is written further down.
    const auto personaPack = jsonOfKinds(firstPresent(q, {"personaPack", "persona-pack", "persona_pack"}), true, true);
    auto templateId = firstNotEmpty(q, {"templateId", "template-id", "tid"});
    // An explicit, non-empty template id wins. Otherwise the builder derives one from an object
    // that holds nothing but the persona pack, or nothing at all when the link has none.
    if (!templateId) {
      const Json packOnly = personaPack ? Json{{"personaPack", *personaPack}} : Json::object();
      templateId = CoreOutboundBuilder::personaTemplateId(packOnly);
    }
    putIfNotEmpty(settings, "templateId", templateId);
    putIfNotEmpty(settings, "templateSource", firstNotEmpty(q, {"templateSource", "template-source"}));
    copyQuery(settings, q, {"ticket"}, false);
    if (auto profile = jsonOfKinds(firstPresent(q, {"h2ProfileSpec", "h2_profile_spec", "h2-profile-spec"}), true, true)) {
      settings["h2ProfileSpec"] = std::move(*profile);
    }
    putFlag(settings, "cnReachable", firstPresent(q, {"cnReachable", "cn-reachable"}));
    putFlag(settings, "udpAssociation",
            firstPresent(q, {"udpAssociation", "udp-association", "udp_association", "udp_assoc"}));
    copyQuery(settings, q, {"domainType"}, false);
    putIfNotEmpty(settings, "recommendedDomainType",
                  firstNotEmpty(q, {"recommendedDomainType", "recommended-domain-type", "recommended_domain_type"}));
    putIfNotEmpty(settings, "siteProfile", firstNotEmpty(q, {"siteProfile", "site-profile", "site_profile"}));
    copyQuery(settings, q, {"persona"}, true);
    putIfNotEmpty(settings, "keyQueryPath", firstNotEmpty(q, {"keyQueryPath", "key-query-path", "key_query_path"}));
    putIfNotEmpty(settings, "coverTraffic", firstNotEmpty(q, {"coverTraffic", "cover-traffic", "cover_traffic"}));
    // Only a JSON array is accepted here, while personaPack and h2ProfileSpec may also be objects.
    if (auto routes = jsonOfKinds(firstPresent(q, {"coverRoutes", "cover-routes", "cover_routes"}), false, true)) {
      settings["coverRoutes"] = std::move(*routes);
    }
    if (auto paths = pathList(firstPresent(q, {"generatedRuntimePaths", "generated-runtime-paths",
                                               "generated_runtime_paths"}));
        !paths.empty()) {
      settings["generatedRuntimePaths"] = std::move(paths);
    }
    putIfNotEmpty(settings, "personaPackId", firstNotEmpty(q, {"personaPackId", "persona-pack-id", "persona_pack_id"}));
    if (personaPack) settings["personaPack"] = *personaPack;
    // The "race" option is checked by raceOption and stored under its own key, apart from the
    // handshakeRace that the next call may write.
    if (auto race = raceOption(firstPresent(q, {"race"}))) settings["race"] = std::move(*race);
    putRaceAndSockopt(settings, q);
    return ServerNode(link->host, link->name, link->port, "tovaque", std::move(settings), link->userInfo, std::nullopt,
                      networkOf(q, false), std::nullopt, capsOf(q));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::optional<ServerNode> parseLine(std::string_view line) {
  if (startsWith(line, "vmess://")) return parseVmessLink(line);
  if (startsWith(line, "vless://")) return parseVlessLink(line);
  if (startsWith(line, "trojan://")) return parseTrojanLink(line);
  if (startsWith(line, "ss://")) return parseShadowsocksLink(line);
  if (startsWith(line, "hysteria2://") || startsWith(line, "hy2://")) return parseHysteria2Link(line);
  if (startsWith(line, "wireguard://") || startsWith(line, "wg://")) return parseWireguardLink(line);
  if (startsWith(line, "tuic://")) return parseTuicLink(line);
  if (startsWith(line, "anytls://")) return parseAnytlsLink(line);
  if (startsWith(line, "tovaque://")) return fromLinkTovaque(line);
  if (startsWith(line, "brisel://")) return fromLinkBrisel(line);
  const std::string lower = toLowerAscii(line.substr(0, 10));
  if (startsWith(lower, "socks5://") || startsWith(lower, "socks://") || startsWith(lower, "socks5h://")) {
    return parseSocksLink(line);
  }
  if (startsWith(lower, "http://")) return parseHttpProxyLink(line);
  return std::nullopt;
}

// A text without "://" may be the whole list in one base64 block.
std::string unwrapBase64Block(std::string_view text) {
  // Spaces and line breaks are dropped, since base64 is often wrapped, and missing padding is
  // restored: 10 characters become 12 with two '=' signs.
  std::string compact;
  compact.reserve(text.size());
  for (char c : trimBlank(text)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') compact.push_back(c);
  }
  while (compact.size() % 4 != 0) compact.push_back('=');
  auto decoded = decodeBase64Strict(compact);
  // Plain words can also happen to be valid base64, so the result is used only if it contains
  // "://" or a line break. Otherwise the text is returned unchanged.
  if (decoded && (decoded->find("://") != std::string::npos || decoded->find('\n') != std::string::npos)) {
    return std::move(*decoded);
  }
  return std::string(text);
}

}  // namespace

// Keeps the nodes in the order of their lines and does not remove duplicates. Empty text gives an
// empty list.
std::vector<ServerNode> parseShareLinks(std::string_view text) {
  std::vector<ServerNode> nodes;
  if (text.empty()) return nodes;
  // Declared outside the branch because text becomes a view into it and is read until the loop
  // ends.
  std::string unwrapped;
  if (text.find("://") == std::string_view::npos) {
    unwrapped = unwrapBase64Block(text);
    text = unwrapped;
  }
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = trimBlank(text.substr(0, end));
    // The rest is advanced before the line is looked at, so skipping an empty line still moves on.
    // "\r\n" is stepped over as one line end, a lone '\r' or '\n' as well. The line stays valid,
    // because only the view moves and not the characters.
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1));
    }
    if (line.empty()) continue;
    try {
      if (auto node = parseLine(line)) nodes.push_back(std::move(*node));
    } catch (const std::exception&) {
      // A line that cannot be read is left out; the next one is independent of it.
    }
  }
  return nodes;
}

}  // namespace kq
