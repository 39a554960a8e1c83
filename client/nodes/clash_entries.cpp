/*
 * Converts Clash proxy entries into ServerNode objects, either a whole YAML document or one
 * decoded map. The document path takes the "proxies" list and hands its entries one by one to
 * fromClashConfig(). That function settles type, name, server and port, copies the entry into the
 * settings, and then writes normalised keys over the copy according to the type. Later writes
 * replace earlier ones, so the order of the helper calls decides which source wins.
 */
#include "client/nodes/clash_entries.h"

#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/link_decoding.h"
#include "client/nodes/yaml_json.h"
#include "client/routing/options/outbound_options.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// A key that holds null counts as absent, just like a missing one.
bool present(const Json& map, std::string_view key) { return !valueAt(map, key).is_null(); }

// Keys are tried in the order given, and the first value that is not null ends the search even
// when its text is empty. With an empty "sni" and a filled "servername" the result is the empty
// text.
std::optional<std::string> textOf(const Json& map, std::initializer_list<std::string_view> keys) {
  return toStringOrNull(firstNonNull(map, keys));
}

// Turns empty text into none, so that the writers below skip the key and do not store an empty
// value.
std::optional<std::string> nonEmptyEntry(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The range is tested before the cast, so 5000000000 gives the fallback and not a wrapped number.
int intOr(const Json& value, int fallback) {
  const auto v = toIntOrNull(value);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*v);
}

// The blocks of the transports that vmess, trojan and vless carry.
struct Transport {
  // These point into the entry given to the constructor and own nothing, so the entry must outlive
  // this object. Null means that the entry has no such block.
  const Json* splitHttp = nullptr;
  const Json* xhttp = nullptr;
  const Json* ws = nullptr;
  const Json* grpc = nullptr;
  const Json* h2 = nullptr;

  explicit Transport(const Json& e)
      : splitHttp(firstMap(e, {"splithttp-opts", "splithttpOpts", "split-http-opts", "splitHttpOpts"})),
        xhttp(firstMap(e, {"xhttp-opts", "xhttpOpts"})),
        ws(firstMap(e, {"ws-opts"})),
        grpc(firstMap(e, {"grpc-opts", "grpcOpts"})),
        h2(firstMap(e, {"h2-opts", "http-opts", "httpOpts"})) {
    // Lets write() read both kinds through one pointer. splitHttp stays set, so the network name
    // can still tell them apart.
    if (!xhttp) xhttp = splitHttp;
  }

  // A missing block gives a reference to a static null, so callers can chain lookups and keep the
  // reference without testing the pointer.
  static const Json& in(const Json* block, std::string_view key) {
    static const Json kNull;
    return block ? valueAt(*block, key) : kNull;
  }

  // The host comes from the WebSocket "Host" header, then the h2 block, then xhttp; the path
  // follows the same order of blocks. The first value that is not null wins. If it is empty,
  // nothing is written and no later block is tried, so whatever the entry itself held under that
  // key stays in the settings.
  void write(Json& s) const {
    std::optional<std::string> host;
    const Json* wsHeaders = ws ? asStringKeyedMap(valueAt(*ws, "headers")) : nullptr;
    if (wsHeaders && present(*wsHeaders, "Host")) {
      host = toStringOrNull(valueAt(*wsHeaders, "Host"));
    } else if (!in(h2, "host").is_null()) {
      host = joinedText(in(h2, "host"));
    } else {
      host = joinedText(in(xhttp, "host"));
    }
    if ((host = nonEmptyEntry(host))) s["host"] = *host;
    const Json& path = !in(ws, "path").is_null() ? in(ws, "path") : !in(h2, "path").is_null() ? in(h2, "path") : in(xhttp, "path");
    if (auto p = nonEmptyEntry(toStringOrNull(path))) s["path"] = *p;
    const Json& service = !in(grpc, "grpc-service-name").is_null() ? in(grpc, "grpc-service-name") : in(grpc, "serviceName");
    if (auto name = nonEmptyEntry(toStringOrNull(service))) s["serviceName"] = *name;
    const Json& multi = !in(grpc, "multiMode").is_null() ? in(grpc, "multiMode") : in(grpc, "multi_mode");
    if (const auto flag = parseLooseBool(multi)) s["multiMode"] = *flag;
    if (auto mode = nonEmptyEntry(toStringOrNull(in(xhttp, "mode")))) s["mode"] = *mode;
    if (const Json* headers = asStringKeyedMap(in(xhttp, "headers")); headers && !headers->empty()) s["headers"] = *headers;
  }

  // Infers the network from the option blocks when the entry names none. The order settles entries
  // with several blocks: "ws-opts" together with "grpc-opts" gives "ws".
  std::string vmessNetwork(const Json& e) const {
    if (present(e, "ws-opts")) return "ws";
    if (present(e, "grpc-opts") || present(e, "grpcOpts")) return "grpc";
    if (present(e, "h2-opts") || present(e, "http-opts") || present(e, "httpOpts")) return "h2";
    if (xhttp) return splitHttp ? "splithttp" : "xhttp";
    return "tcp";
  }

  // Used for trojan and vless. Only the splithttp and xhttp blocks are considered, so ws, grpc and
  // h2 must be named by the entry's "network" key.
  std::string plainNetwork() const { return splitHttp ? "splithttp" : xhttp ? "xhttp" : "tcp"; }
};

const Json* realityBlock(const Json& e) { return firstMap(e, {"reality-opts", "realityOpts"}); }

// An explicit "security" text comes first, then a REALITY block, then the "tls" flag. An entry
// with both "reality-opts" and tls set to true therefore gives "reality".
std::optional<std::string> securityChain(const Json& e) {
  if (auto security = toStringOrNull(valueAt(e, "security"))) return security;
  if (realityBlock(e)) return "reality";
  if (isFlagSet(e, "tls")) return "tls";
  return std::nullopt;
}

// Copies the block's values under their short names with their JSON type unchanged. It tests only
// that a key exists, so even a null in the block replaces what the settings held.
void writeRealityKeys(Json& s, const Json& e) {
  const Json* reality = realityBlock(e);
  if (!reality) return;
  for (const auto& [to, from] : {std::pair{"pbk", "public-key"}, {"sid", "short-id"}, {"spx", "spider-x"}}) {
    if (const auto it = reality->find(from); it != reality->end()) s[to] = *it;
  }
}

// The entry's own "pbk", "sid" and "spx" win over the REALITY block (anytls, tovaque).
void restoreOwnRealityKeys(Json& s, const Json& e) {
  // Has to run after writeRealityKeys(), which may have replaced these keys in the settings; the
  // originals are read back from the unchanged entry.
  for (const char* key : {"pbk", "sid", "spx"}) {
    if (present(e, key)) s[key] = e.at(key);
  }
}

void writeFingerprint(Json& s, const Json& e) {
  if (auto fp = textOf(e, {"fp", "client-fingerprint"})) s["fp"] = *fp;
}

// A list becomes one text joined by commas: ["h2", "http/1.1"] gives "h2,http/1.1". An element
// without a text form appears as the word null, and a value that is not a list is stored as it is.
void writeAlpn(Json& s, const Json& e) {
  const Json& alpn = valueAt(e, "alpn");
  if (alpn.is_null()) return;
  if (!alpn.is_array()) {
    s["alpn"] = alpn;
    return;
  }
  std::string joined;
  for (const auto& element : alpn) {
    if (!joined.empty()) joined += ",";
    joined += toStringOrNull(element).value_or("null");
  }
  s["alpn"] = joined;
}

// trojan, vless and anytls: "sni" from the entry, else the server; always written.
void writeSniOrServer(Json& s, const Json& e, const std::string& server) {
  const Json& sni = firstNonNull(e, {"sni", "servername"});
  s["sni"] = sni.is_null() ? Json(server) : sni;
}

void writeSecurity(Json& s, const Json& e) {
  if (auto security = securityChain(e)) s["security"] = *security;
}

ServerNode node(const std::string& server, const std::string& name, int port, std::string protocol, Json settings,
                std::optional<std::string> uuid = std::nullopt, std::optional<std::string> alterId = std::nullopt,
                std::optional<std::string> network = std::nullopt, std::optional<std::string> security = std::nullopt) {
  return ServerNode(server, name, port, std::move(protocol), std::move(settings), std::move(uuid), std::move(alterId),
                    std::move(network), std::move(security));
}

}  // namespace

// Throws FormatException for anything but a map. A missing server or port is not rejected here:
// the node is then built with an empty server or port 0.
ServerNode fromClashConfig(const Json& e) {
  if (!e.is_object()) throw FormatException("Clash entry is not a map");
  std::string type = present(e, "type") ? *toStringOrNull(e.at("type")) : textOf(e, {"protocol"}).value_or("");
  // Without a type, the shape of the entry decides: an "endpoint" or "brisel" map comes first,
  // then the vmess pair of "add" with "id" or "uuid". If neither fits, the type stays empty and
  // the last return handles it.
  if (type.empty()) {
    if (firstMap(e, {"endpoint"}) || firstMap(e, {"brisel"})) {
      type = "brisel";
    } else if (present(e, "add") && (present(e, "id") || present(e, "uuid"))) {
      type = "vmess";
    }
  }
  // Blank values are passed over here, so a blank "name" with the "tag" "Home" gives "Home".
  std::string name = "Unknown";
  for (const char* key : {"name", "tag", "ps", "remarks"}) {
    if (auto text = nonEmptyTrimmedString(valueAt(e, key))) {
      name = std::move(*text);
      break;
    }
  }
  std::string server = (present(e, "server") ? toStringOrNull(e.at("server")) : textOf(e, {"add"})).value_or("");
  int port = intOr(valueAt(e, "port"), 0);
  // The endpoint map fills only what is lacking: a server given at the top level stays even when
  // the port is taken from the endpoint. Port 0 stands for missing, unreadable or too large for an
  // int.
  if (server.empty() || port == 0) {
    if (const Json* endpoint = firstMap(e, {"endpoint"})) {
      if (server.empty()) {
        server = nonEmptyTrimmedString(valueAt(*endpoint, "domain"))
                     .value_or(toStringOrNull(valueAt(*endpoint, "ip")).value_or(""));
      }
      if (port == 0) port = intOr(valueAt(*endpoint, "port"), 0);
    }
  }

  // The copy keeps keys this function knows nothing about. From here on values are read from e and
  // written to s, so a rewritten key cannot influence a later read.
  Json s = e;
  if (type == "vmess" || type == "trojan" || type == "vless") {
    const Transport transport(e);
    const std::optional<std::string> network = textOf(e, {"network"});
    if (type == "vmess") {
      transport.write(s);
      const Json& tls = valueAt(e, "tls");
      // Only the boolean true and the exact text "tls" are normalised; another value stays as
      // copied.
      if ((tls.is_boolean() && tls.get<bool>()) || (tls.is_string() && tls.get<std::string>() == "tls")) s["tls"] = "tls";
      if (present(e, "servername")) s["sni"] = e.at("servername");
      // Written after "servername" so that "sni" wins when the entry has both.
      if (present(e, "sni")) s["sni"] = e.at("sni");
      writeFingerprint(s, e);
      writeAlpn(s, e);
      return node(server, name, port, "vmess", std::move(s), textOf(e, {"uuid", "id"}),
                  textOf(e, {"alterId", "aid"}).value_or("0"), network.value_or(transport.vmessNetwork(e)),
                  textOf(e, {"cipher", "security"}).value_or("auto"));
    }
    writeSniOrServer(s, e, server);
    writeSecurity(s, e);
    // No restoreOwnRealityKeys() follows for trojan and vless, so here the REALITY block wins over
    // the entry's own "pbk", "sid" and "spx".
    writeRealityKeys(s, e);
    transport.write(s);
    writeFingerprint(s, e);
    writeAlpn(s, e);
    std::optional<std::string> uuid;
    if (type == "vless") {
      uuid = textOf(e, {"uuid"});
      if (uuid) s["uuid"] = *uuid;
      if (auto encryption = textOf(e, {"encryption"})) s["encryption"] = *encryption;
    } else {
      // The trojan password travels in the node's uuid argument, as the passwords of several types
      // below do.
      uuid = textOf(e, {"password"});
    }
    return node(server, name, port, type, std::move(s), uuid, std::nullopt, network.value_or(transport.plainNetwork()));
  }
  if (type == "ss") {
    return node(server, name, port, "shadowsocks", std::move(s), textOf(e, {"password"}), std::nullopt, std::nullopt,
                textOf(e, {"cipher"}));
  }
  if (type == "shadowsocks2022") {
    return node(server, name, port, "shadowsocks", std::move(s), textOf(e, {"password"}), std::nullopt, std::nullopt,
                textOf(e, {"cipher", "method"}));
  }
  if (type == "hysteria2") {
    // The key is written even when both sources are absent and then holds null; the server is not
    // used in its place.
    s["sni"] = firstNonNull(e, {"sni", "peer"});
    return node(server, name, port, "hysteria2", std::move(s), textOf(e, {"password"}), std::nullopt, "udp");
  }
  if (type == "wireguard") {
    const std::string key = textOf(e, {"private-key", "privateKey"}).value_or("");
    s["privateKey"] = key;
    s["secretKey"] = key;
    s["publicKey"] = textOf(e, {"public-key", "publicKey"}).value_or("");
    // Replaces an "endpoint" map copied from the entry with text made of the settled values:
    // server "a.test" and port 51820 give "a.test:51820".
    s["endpoint"] = server + ":" + std::to_string(port);
    s["address"] = textOf(e, {"ip", "address"}).value_or("10.0.0.1/32");
    s["mtu"] = intOr(valueAt(e, "mtu"), 1420);
    // A "reserved" value that is not a list is replaced by null, so its copied form does not stay
    // in the settings.
    if (present(e, "reserved")) s["reserved"] = e.at("reserved").is_array() ? e.at("reserved") : Json();
    if (auto allowed = joinedText(firstNonNull(e, {"allowed-ips", "allowed_ips", "allowedIPs"}))) s["allowedIPs"] = *allowed;
    return node(server, name, port, "wireguard", std::move(s), key);
  }
  if (type == "tuic") {
    const std::string uuid = textOf(e, {"uuid"}).value_or("");
    s["uuid"] = uuid;
    s["password"] = textOf(e, {"password", "token"}).value_or("");
    s["congestion_control"] = textOf(e, {"congestion-controller", "congestion_control"}).value_or("cubic");
    s["udp_relay_mode"] = textOf(e, {"udp-relay-mode", "udp_relay_mode"}).value_or("native");
    s["sni"] = textOf(e, {"sni"}).value_or(server);
    writeAlpn(s, e);
    return node(server, name, port, "tuic", std::move(s), uuid);
  }
  if (type == "tovaque") {
    const Json options = CoreOutboundBuilder::tovaqueOptions(e);
    // The options replace copied keys of the same name, and the writes below may in turn replace
    // the options. Moving this loop further down would reverse that precedence.
    for (auto it = options.begin(); it != options.end(); ++it) s[it.key()] = it.value();
    s["security"] = securityChain(e).value_or("tls");
    if (auto sni = nonEmptyEntry(textOf(e, {"sni", "servername"}).value_or(server))) s["sni"] = *sni;
    if (isFlagSet(e, "skip-cert-verify") || isFlagSet(e, "allowInsecure")) s["allowInsecure"] = true;
    writeFingerprint(s, e);
    writeRealityKeys(s, e);
    restoreOwnRealityKeys(s, e);
    auto templateId = textOf(e, {"template-id", "templateId", "tid"});
    // The options are asked only when the entry has none of the three keys. An empty id found in
    // the entry ends the search and is not written.
    if (!templateId) templateId = toStringOrNull(valueAt(options, "templateId"));
    if ((templateId = nonEmptyEntry(templateId))) s["templateId"] = *templateId;
    if (auto source = nonEmptyEntry(textOf(e, {"template-source", "templateSource"}))) s["templateSource"] = *source;
    if (present(e, "ticket")) s["ticket"] = e.at("ticket");
    if (const Json& cn = firstNonNull(e, {"cn-reachable", "cnReachable"}); !cn.is_null()) s["cnReachable"] = cn;
    writeAlpn(s, e);
    return node(server, name, port, "tovaque", std::move(s), textOf(e, {"password"}), std::nullopt,
                textOf(e, {"network"}).value_or("tcp"));
  }
  if (type == "brisel") {
    return node(server, name, port, "brisel", std::move(s), std::string(), std::nullopt,
                textOf(e, {"network"}).value_or("tcp"));
  }
  if (type == "anytls") {
    writeSecurity(s, e);
    writeSniOrServer(s, e, server);
    writeFingerprint(s, e);
    writeRealityKeys(s, e);
    restoreOwnRealityKeys(s, e);
    writeAlpn(s, e);
    return node(server, name, port, "anytls", std::move(s), textOf(e, {"password"}), std::nullopt,
                textOf(e, {"network"}).value_or("tcp"));
  }
  if (type == "socks5" || type == "socks" || type == "http") {
    // A blank "username" falls through to "user". Without either, no credentials are written and
    // the settings keep just what was copied.
    auto user = nonEmptyTrimmedString(valueAt(e, "username"));
    if (!user) user = nonEmptyTrimmedString(valueAt(e, "user"));
    if (user) {
      s["username"] = *user;
      s["password"] = textOf(e, {"password", "pass"}).value_or("");
    }
    return node(server, name, port, type == "http" ? "http" : "socks", std::move(s), user, std::nullopt, "tcp");
  }
  // Types not handled above keep their own name as the protocol and the entry unchanged as the
  // settings.
  return node(server, name, port, type, std::move(s));
}

// A document that does not load, is not a map or has no "proxies" list gives an empty result and
// no error. Nodes keep the order of the list, but there may be fewer of them, since unusable
// elements are left out.
std::vector<ServerNode> parseClashProxies(std::string_view yaml) {
  std::vector<ServerNode> nodes;
  Json doc;
  try {
    doc = loadYamlDocument(yaml);
  } catch (const std::exception&) {
    return nodes;
  }
  const Json* proxies = doc.is_object() ? &valueAt(doc, "proxies") : nullptr;
  if (!proxies || !proxies->is_array()) return nodes;
  nodes.reserve(proxies->size());
  for (const auto& element : *proxies) {
    try {
      // A text element is decoded as JSON and used only if it gives a map; elements that are
      // neither text nor a map are skipped.
      if (element.is_string()) {
        const Json entry = decodeJson(element.get_ref<const std::string&>());
        if (!entry.is_object()) continue;
        nodes.push_back(fromClashConfig(entry));
      } else if (element.is_object()) {
        nodes.push_back(fromClashConfig(element));
      }
    } catch (const std::exception&) {
      // One unreadable entry does not cost the others.
    }
  }
  return nodes;
}

}  // namespace kq
