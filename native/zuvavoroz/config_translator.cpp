/*
 * Turns the client's compact JSON configuration into the engine's JSON. The readers at the top are
 * lenient about missing or mistyped values, and the translators built on them throw ConfigError
 * where a value is required or not supported. translateConfig runs them in an order that matters:
 * the outbounds come before the routing, because the strict UDP rules and the check of rule
 * targets need the finished outbound list, and the secrets are collected last from the complete
 * result. translateRouting reuses the same rule code for a routing block on its own.
 */
#include "native/zuvavoroz/config_translator.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives a JSON null for a missing key and also when `object` is no object at all, so lookups can
// be nested without checks in between: member(member(x, "a"), "b") is null when "a" is absent. The
// result refers into `object` or to one shared null, so `object` must outlive it.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A value of another type counts as missing, but an empty text does not: with the fallback "/", a
// number gives "/" while "" stays "". Callers that need a value therefore test the result for
// emptiness.
std::string text(const json& object, const char* key, const std::string& fallback = {}) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Accepts JSON integers only, so the text "443" is refused. The type test stands first because
// reading a number out of another type throws the library's own error, and the range is tested as
// long long so that 4294967297 is not first cut down to 1.
int port(const json& object, const char* key, const std::string& where) {
  const json& value = member(object, key);
  if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 65535) {
    throw ConfigError(where + ": port must be an integer from 1 to 65535");
  }
  return value.get<int>();
}

bool flag(const json& object, const char* key) {
  const json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// Unlike the other readers this one throws when the key is absent, so callers may iterate over the
// result without a further check.
const json& list(const json& object, const char* key, const std::string& where) {
  const json& value = member(object, key);
  if (!value.is_array()) throw ConfigError(where + ": \"" + key + "\" must be a list");
  return value;
}

json accountsOf(const json& settings, const std::string& where) {
  json accounts = json::array();
  for (const json& account : list(settings, "accounts", where)) {
    std::string user = text(account, "user");
    std::string pass = text(account, "pass");
    if (user.empty() || pass.empty()) throw ConfigError(where + ": an account needs a user and a password");
    accounts.push_back({{"user", user}, {"pass", pass}});
  }
  // Asking for a password without a single account is refused here, so the caller gets either at
  // least one complete account or an exception.
  if (accounts.empty()) throw ConfigError(where + ": password authentication without accounts");
  return accounts;
}

json sniffingOf(const json& inbound) {
  const json& sf = member(inbound, "sf");
  json out = {{"enabled", flag(sf, "e")}};
  const json& dov = member(sf, "dov");
  if (dov.is_array()) out["destOverride"] = dov;
  return out;
}

// One inbound of the compact form, possibly as two listener sets (loopback open, LAN with
// accounts) when the client asks for unauthenticated loopback use beside LAN exposure.
void addInbound(const json& inbound, const TranslateContext& context, TranslatedConfig& out) {
  // Messages show "?" for an inbound without a tag, while the tag given to the engine falls back
  // to the protocol code.
  std::string where = "inbound " + text(inbound, "t", "?");
  std::string code = text(inbound, "c");
  if (code != "b1" && code != "b2" && code != "mixed") {
    throw ConfigError(where + ": inbound protocol \"" + code + "\" is not supported");
  }
  std::string tag = text(inbound, "t", code);
  int listenPort = port(inbound, "p", where);
  std::string listen = text(inbound, "l", "127.0.0.1");
  const json& settings = member(inbound, "s");
  // The engine's mixed listener is its SOCKS listener that also answers HTTP proxy requests.
  bool socks = code != "b2";
  // For the SOCKS kinds the text "au" decides whether accounts are needed; for HTTP the presence
  // of an "accounts" list does. An empty HTTP list therefore still asks for authentication and is
  // refused in accountsOf.
  bool withAccounts = socks ? text(settings, "au", "noauth") == "password" : member(settings, "accounts").is_array();
  if (socks && !withAccounts && text(settings, "au", "noauth") != "noauth") {
    throw ConfigError(where + ": SOCKS authentication \"" + text(settings, "au") + "\" is not supported");
  }
  json accounts = withAccounts ? accountsOf(settings, where) : json();

  // Adds one engine inbound and the matching entry in out.listeners together, so both lists
  // describe the same listeners. It is called once or several times for a compact inbound, with
  // the port, protocol and sniffing unchanged.
  auto makeInbound = [&](const std::string& inboundTag, const std::string& address, bool authenticated) {
    json engineSettings = json::object();
    if (socks) {
      engineSettings["auth"] = authenticated ? "password" : "noauth";
      if (authenticated) engineSettings["accounts"] = accounts;
      engineSettings["udp"] = !authenticated && flag(settings, "u");
      if (engineSettings["udp"].get<bool>()) engineSettings["ip"] = address == "0.0.0.0" ? "127.0.0.1" : address;
    } else if (authenticated) {
      engineSettings["accounts"] = accounts;
    }
    out.engine["inbounds"].push_back({{"tag", inboundTag},
                                      {"listen", address},
                                      {"port", listenPort},
                                      {"protocol", code == "mixed" ? "mixed" : socks ? "socks" : "http"},
                                      {"settings", engineSettings},
                                      {"sniffing", sniffingOf(inbound)}});
    out.listeners.push_back({address, listenPort});
  };

  if (!withAccounts) {
    makeInbound(tag, listen, false);
    return;
  }
  // The split into two sides happens only when the client asks for it and the listener is bound to
  // a wildcard address. In the other cases one listener with accounts is enough.
  if (!flag(settings, "noauth_loopback") || (listen != "0.0.0.0" && listen != "::")) {
    makeInbound(tag, listen, true);
    return;
  }
  // The wildcard and the loopback address cannot share a port, so the LAN side binds each local
  // address on its own; both sides stay under one inbound tag family.
  makeInbound(tag, "127.0.0.1", false);
  int index = 0;
  for (const std::string& address : context.lanAddresses) {
    makeInbound(tag + "-lan" + std::to_string(index++), address, true);
  }
}

json tlsSettingsOf(const json& ts, const std::string& where) {
  // The engine verifies every certificate: it has dropped the switch that skipped verification.
  if (flag(ts, "ais")) throw ConfigError(where + ": skipping certificate verification is not supported by this core");
  json out = json::object();
  // Indexing a const JSON object requires the key to exist, so each ts[...] stands behind a
  // member() test of the same key. The same pattern is used in the translators below.
  if (member(ts, "sn").is_string()) out["serverName"] = ts["sn"];
  if (member(ts, "al").is_array()) out["alpn"] = ts["al"];
  if (!text(ts, "fp").empty()) out["fingerprint"] = lower(text(ts, "fp"));
  return out;
}

// REALITY borrows a real site's handshake; the server is authenticated by its key, not by a
// certificate, so the compact block's verification switch and ALPN have no counterpart here; the
// handshake needs a browser to imitate, Chrome unless the node names one.
json realitySettingsOf(const json& rs, const std::string& where) {
  if (text(rs, "pk").empty()) throw ConfigError(where + ": REALITY needs the server's public key");
  json out = {{"publicKey", text(rs, "pk")}, {"fingerprint", lower(text(rs, "fp", "chrome"))}};
  if (member(rs, "sn").is_string()) out["serverName"] = rs["sn"];
  if (member(rs, "si").is_string()) out["shortId"] = rs["si"];
  if (member(rs, "sx").is_string()) out["spiderX"] = rs["sx"];
  return out;
}

// Header list "a, b" or ["a","b"] of the compact blocks, already split by the client builder.
json headerList(const json& value) {
  // A list passes through unchanged, a single text becomes a list of one ("a.example" gives
  // ["a.example"]), and anything else gives an empty list.
  if (value.is_array()) return value;
  if (value.is_string()) return json::array({value});
  return json::array();
}

// A bare number is megabits per second, as node lists write hysteria bandwidths.
std::string bandwidth(const json& value) {
  // The number 100 and the text "100" both become "100 mbps", "50.5" becomes "50.5 mbps", and "20
  // Mbps" stays as it is because it holds more than digits and dots. An empty result means that no
  // bandwidth is given.
  std::string out = value.is_string() ? value.get<std::string>() : value.is_number() ? value.dump() : "";
  bool bare = !out.empty() && std::all_of(out.begin(), out.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
  return bare ? out + " mbps" : out;
}

void addHysteria(const json& hy, json& out) {
  out["hysteriaSettings"] = {{"version", 2}, {"auth", text(hy, "au")}};
  // The QUIC parameters are gathered first so that "finalmask" is written only when at least one
  // is set. A node with "up" at 100 and nothing else gets just brutalUp "100 mbps".
  json quic = json::object();
  if (!text(hy, "cg").empty()) quic["congestion"] = lower(text(hy, "cg"));
  if (!bandwidth(member(hy, "up")).empty()) quic["brutalUp"] = bandwidth(hy["up"]);
  if (!bandwidth(member(hy, "down")).empty()) quic["brutalDown"] = bandwidth(hy["down"]);
  if (!quic.empty()) out["finalmask"] = {{"quicParams", quic}};
}

json streamSettingsOf(const json& ss, const std::string& where) {
  json out = json::object();
  if (member(ss, "tovaque").is_object()) throw ConfigError(where + ": tovaque stream settings are not supported by this core");
  std::string network = text(ss, "n", "tcp");
  if (network == "h2") throw ConfigError(where + ": the HTTP/2 transport is not supported by this core");
  // This is an allow list: a name outside it is refused instead of being handed to the engine. It
  // also folds "splithttp" into "xhttp", so both spellings give the same transport.
  static const std::map<std::string, std::string> kNetworks = {
      {"tcp", "tcp"}, {"ws", "ws"}, {"grpc", "grpc"}, {"xhttp", "xhttp"}, {"splithttp", "xhttp"}, {"hysteria", "hysteria"}};
  auto known = kNetworks.find(network);
  if (known == kNetworks.end()) throw ConfigError(where + ": network \"" + network + "\" is not supported by this core");
  out["network"] = known->second;
  std::string security = text(ss, "sc", "none");
  // The security kind picks which compact block is read, "ts" or "rs". A missing block reads as
  // null: TLS then gets empty settings, while REALITY throws for want of a public key.
  if (security == "tls") {
    out["security"] = "tls";
    out["tlsSettings"] = tlsSettingsOf(member(ss, "ts"), where);
  } else if (security == "reality") {
    out["security"] = "reality";
    out["realitySettings"] = realitySettingsOf(member(ss, "rs"), where);
  } else if (security != "none") {
    throw ConfigError(where + ": security \"" + security + "\" is not supported");
  }
  // The transport blocks from here on are translated because they are present, not because the
  // network names them: a "ws" block beside the network "tcp" still yields wsSettings.
  if (const json& ws = member(ss, "ws"); ws.is_object()) {
    json wsSettings = {{"path", text(ws, "pa", "/")}};
    if (!text(ws, "host").empty()) wsSettings["host"] = text(ws, "host");
    out["wsSettings"] = wsSettings;
  }
  if (const json& gr = member(ss, "gr"); gr.is_object()) {
    json grpc = json::object();
    if (member(gr, "svn").is_string()) grpc["serviceName"] = gr["svn"];
    if (flag(gr, "mm")) grpc["multiMode"] = true;
    out["grpcSettings"] = grpc;
  }
  if (const json& xh = member(ss, "xhttpSettings"); xh.is_object()) {
    json xhttp = json::object();
    // Only these four keys cross over, with their values unchanged; other keys of the compact
    // block are dropped without an error.
    for (const char* key : {"path", "host", "mode", "headers"}) {
      if (!member(xh, key).is_null()) xhttp[key] = xh[key];
    }
    out["xhttpSettings"] = xhttp;
  }
  if (const json& hy = member(ss, "hy"); hy.is_object()) addHysteria(hy, out);
  if (const json& tc = member(ss, "tc"); tc.is_object()) {
    const json& hdr = member(tc, "hdr");
    std::string type = text(hdr, "tp", "none");
    if (type == "http") {
      json request = json::object();
      const json& rq = member(hdr, "rq");
      // The nested lookup proves that both "hd" and "h" exist before they are indexed. Without
      // them the request simply lacks the Host header, and the same holds for the path.
      if (!member(member(rq, "hd"), "h").is_null()) request["headers"] = {{"Host", headerList(rq["hd"]["h"])}};
      if (!member(rq, "pa").is_null()) request["path"] = headerList(rq["pa"]);
      out["tcpSettings"] = {{"header", {{"type", "http"}, {"request", request}}}};
    } else if (type == "none") {
      out["tcpSettings"] = {{"header", {{"type", "none"}}}};
    } else {
      throw ConfigError(where + ": TCP header type \"" + type + "\" is not supported");
    }
  }
  // Of the socket options the engine honours the mark and TCP Fast Open; keep-alive and
  // no-delay are the engine's own defaults.
  if (const json& so = member(ss, "so"); so.is_object()) {
    json sockopt = json::object();
    if (member(so, "mark").is_number_integer()) sockopt["mark"] = so["mark"];
    if (member(so, "tcpFastOpen").is_boolean()) sockopt["tcpFastOpen"] = so["tcpFastOpen"];
    // The object is left out when neither option is usable. engineOutbound may later add a dialer
    // proxy to the same "sockopt" object, beside the values set here.
    if (!sockopt.empty()) out["sockopt"] = sockopt;
  }
  return out;
}

json serverEntry(const json& entry, const std::string& where) {
  std::string address = text(entry, "a");
  if (address.empty()) throw ConfigError(where + ": server address missing");
  return {{"address", address}, {"port", port(entry, "p", where)}};
}

// Only the first entry of a server list is used, and further ones are ignored. The reference
// points into `settings`, so it is valid only as long as the compact configuration is.
const json& firstServer(const json& settings, const char* key, const std::string& where) {
  const json& servers = list(settings, key, where);
  if (servers.empty() || !servers[0].is_object()) throw ConfigError(where + ": no server entry");
  return servers[0];
}

const std::set<std::string>& shadowsocksMethods() {
  static const std::set<std::string> methods = {
      "aes-128-gcm",        "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "xchacha20-poly1305",
      "xchacha20-ietf-poly1305", "none", "plain", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
      "2022-blake3-chacha20-poly1305"};
  return methods;
}

json wireguardSettings(const json& s, const std::string& where) {
  if (text(s, "sk").empty()) throw ConfigError(where + ": WireGuard secret key missing");
  json peers = json::array();
  // Every peer must name both an endpoint and a public key, and one bad peer fails the whole
  // outbound. The optional values are copied only when they have the expected type.
  for (const json& peer : list(s, "pr", where)) {
    if (text(peer, "pk").empty() || text(peer, "ep").empty()) {
      throw ConfigError(where + ": a WireGuard peer needs an endpoint and a public key");
    }
    json out = {{"endpoint", text(peer, "ep")}, {"publicKey", text(peer, "pk")}};
    if (member(peer, "ka").is_number_integer()) out["keepAlive"] = peer["ka"];
    if (member(peer, "aip").is_array()) out["allowedIPs"] = peer["aip"];
    peers.push_back(out);
  }
  if (peers.empty()) throw ConfigError(where + ": WireGuard without a peer");
  // The engine's own network stack in user space: a kernel interface would need privileges the
  // client does not have and would change the machine's routes.
  json out = {{"secretKey", text(s, "sk")}, {"peers", peers}, {"noKernelTun", true}};
  if (member(s, "a").is_array()) out["address"] = s["a"];
  if (member(s, "mt").is_number_integer()) out["mtu"] = s["mt"];
  if (member(s, "rv").is_array()) out["reserved"] = s["rv"];
  return out;
}

// Returns just "protocol" and "settings"; engineOutbound adds the tag, the transport and the
// chaining. Each branch returns or throws, so a code that matches none reaches the error at the
// end and no outbound is dropped silently.
json protocolOutbound(const json& outbound, const std::string& where) {
  std::string code = text(outbound, "c");
  const json& s = member(outbound, "s");
  if (code == "b3") {
    // Only "ui" selects resolving through the engine; any other value, or none, leaves the
    // destination as it is.
    std::string ds = text(s, "ds", "as");
    return {{"protocol", "freedom"}, {"settings", {{"domainStrategy", ds == "ui" ? "UseIP" : "AsIs"}}}};
  }
  if (code == "b4") return {{"protocol", "blackhole"}, {"settings", json::object()}};
  if (code == "a1" || code == "a2") {
    // Both protocols share the server and user layout and differ in the fields of a user: VLESS
    // takes an encryption and an optional flow, VMess an alterId (0 unless it is an integer) and a
    // security.
    bool vless = code == "a2";
    const json& server = firstServer(s, "vn", where);
    json users = json::array();
    for (const json& user : list(server, "us", where)) {
      std::string id = text(user, "i");
      if (id.empty()) throw ConfigError(where + ": user id missing");
      if (vless) {
        json entry = {{"id", id}, {"encryption", text(user, "en", "none")}};
        if (!text(user, "fl").empty()) entry["flow"] = text(user, "fl");
        users.push_back(entry);
      } else {
        const json& alterId = member(user, "ai");
        users.push_back({{"id", id},
                         {"alterId", alterId.is_number_integer() ? alterId.get<int>() : 0},
                         {"security", text(user, "sc", "auto")}});
      }
    }
    json vnext = serverEntry(server, where);
    vnext["users"] = users;
    return {{"protocol", vless ? "vless" : "vmess"}, {"settings", {{"vnext", json::array({vnext})}}}};
  }
  if (code == "a3") {
    const json& server = firstServer(s, "sv", where);
    json entry = serverEntry(server, where);
    entry["password"] = text(server, "pw");
    if (entry["password"].get<std::string>().empty()) throw ConfigError(where + ": trojan password missing");
    return {{"protocol", "trojan"}, {"settings", {{"servers", json::array({entry})}}}};
  }
  if (code == "a4") {
    const json& server = firstServer(s, "sv", where);
    // The server's own method wins over the one of the settings block, and "aes-128-gcm" applies
    // when neither is given. Lowering the case first lets "AES-256-GCM" match the set.
    std::string method = lower(text(server, "m", text(s, "m", "aes-128-gcm")));
    if (!shadowsocksMethods().count(method)) {
      throw ConfigError(where + ": shadowsocks method \"" + method + "\" is not supported by this core");
    }
    json entry = serverEntry(server, where);
    entry["method"] = method;
    entry["password"] = text(server, "pw");
    return {{"protocol", "shadowsocks"}, {"settings", {{"servers", json::array({entry})}}}};
  }
  if (code == "b1" || code == "b2") {
    const json& server = firstServer(s, "sv", where);
    json entry = serverEntry(server, where);
    // Logins are optional for these proxies, so "users" is written only when the list has entries.
    if (const json& us = member(server, "us"); us.is_array() && !us.empty()) {
      json users = json::array();
      for (const json& user : us) users.push_back({{"user", text(user, "user")}, {"pass", text(user, "pass")}});
      entry["users"] = users;
    }
    return {{"protocol", code == "b1" ? "socks" : "http"}, {"settings", {{"servers", json::array({entry})}}}};
  }
  if (code == "a5") {
    // A version that is absent or no integer passes and is written as 2; only an integer other
    // than 2 is refused.
    if (member(s, "v").is_number_integer() && s["v"] != 2) throw ConfigError(where + ": only version 2 of hysteria is supported");
    std::string address = text(s, "a");
    if (address.empty()) throw ConfigError(where + ": server address missing");
    return {{"protocol", "hysteria"}, {"settings", {{"version", 2}, {"address", address}, {"port", port(s, "p", where)}}}};
  }
  if (code == "a6") return {{"protocol", "wireguard"}, {"settings", wireguardSettings(s, where)}};
  // These codes would fail at the last line anyway; the table only lets the message name the
  // protocol instead of the code.
  static const std::map<std::string, std::string> kUnsupported = {
      {"a7", "tuic"}, {"anytls", "anytls"}, {"tovaque", "tovaque"}, {"brisel", "brisel"}};
  if (auto it = kUnsupported.find(code); it != kUnsupported.end()) {
    throw ConfigError(where + ": the " + it->second + " protocol is not supported by this core");
  }
  throw ConfigError(where + ": outbound protocol code \"" + code + "\" is not supported");
}

json engineOutbound(const json& outbound) {
  if (!outbound.is_object()) throw ConfigError("outbound: not an object");
  // An outbound without a tag is known by its protocol code. Two untagged outbounds of one
  // protocol thus share a tag and fail the duplicate check in translateConfig.
  std::string compactTag = text(outbound, "t", text(outbound, "c"));
  std::string where = "outbound " + compactTag;
  json out = {{"tag", installedTag(compactTag)}};
  json protocol = protocolOutbound(outbound, where);
  for (auto& [key, value] : protocol.items()) out[key] = value;
  std::string code = text(outbound, "c");
  // The direct and the block outbound take no transport settings, so a stream block on them is
  // ignored, not refused.
  if (const json& ss = member(outbound, "ss"); ss.is_object() && code != "b3" && code != "b4") {
    out["streamSettings"] = streamSettingsOf(ss, where);
  }
  // This also works for an outbound without a stream block: the assignment at the end creates the
  // missing objects, and keeps a mark or TCP Fast Open already set. The name goes through
  // installedTag, so "p0" here finds the outbound installed as "proxy".
  if (const json& chain = member(outbound, "proxySettings"); chain.is_object()) {
    std::string via = text(chain, "tag");
    if (via.empty()) throw ConfigError(where + ": \"proxySettings\" names no outbound to dial through");
    std::string protocol = out["protocol"].get<std::string>();
    if (protocol == "hysteria" || protocol == "wireguard") {
      throw ConfigError(where + ": the " + protocol + " outbound runs over UDP; it cannot dial through another outbound");
    }
    if (protocol == "freedom" || protocol == "blackhole") throw ConfigError(where + ": only a proxy outbound dials through another");
    // The dialer proxy carries the outbound's whole transport (TLS, REALITY, WebSocket ...) inside
    // the other outbound's connection; the engine's own "proxySettings" would drop all but TLS.
    // Without that outbound the dial fails: it never goes out directly.
    out["streamSettings"]["sockopt"]["dialerProxy"] = installedTag(via);
  }
  return out;
}

// Each outbound that dials through another names one of the configuration, not itself, and that
// one dials directly: two hops at most.
void checkChains(const json& outbounds) {
  std::map<std::string, std::string> via;
  // The whole map is filled before the first check, so an outbound may name an entry that comes
  // later in the list. An empty text stands for dialing directly.
  for (const json& outbound : outbounds) via[outbound["tag"].get<std::string>()] = dialerProxyOf(outbound);
  for (const auto& [tag, entry] : via) {
    if (entry.empty()) continue;
    std::string where = "outbound " + tag;
    if (entry == tag) throw ConfigError(where + ": dials through itself");
    auto found = via.find(entry);
    if (found == via.end()) throw ConfigError(where + ": dials through \"" + entry + "\", which is not configured");
    // With A through B and B direct, both pass. With A through B and B through C, A is refused
    // here; a loop of A and B fails in the same place, so no longer search for cycles is needed.
    if (!found->second.empty()) throw ConfigError(where + ": its entry \"" + entry + "\" dials through another outbound");
  }
}

UdpCarriage udpCarriageOf(const json& outbounds) {
  UdpCarriage carriage;
  for (const json& outbound : outbounds) {
    std::string tag = outbound["tag"].get<std::string>();
    // The engine sends traffic that no rule matches to its first outbound, so the order of the
    // list decides the default.
    if (carriage.defaultOutbound.empty()) carriage.defaultOutbound = tag;
    if (!carriesUdp(outbound)) carriage.udpLess.insert(tag);
  }
  return carriage;
}

// Strict UDP: every rule that would hand UDP to an outbound that cannot carry it gets a twin for
// UDP alone in front of it that leads to the block outbound; so does the default route.
json strictUdpRules(const json& rules, const UdpCarriage& carriage) {
  json out = json::array();
  for (const json& rule : rules) {
    std::string network = text(rule, "network");
    // A rule without a network covers both TCP and UDP, so an empty text counts as taking UDP,
    // just like "tcp,udp".
    bool takesUdp = network.empty() || network.find("udp") != std::string::npos;
    if (takesUdp && carriage.udpLess.count(text(rule, "outboundTag"))) {
      // The engine takes the first rule that matches, so the twin must come before the original. A
      // "tcp,udp" rule to an outbound without UDP becomes a "udp" rule to "block" followed by the
      // unchanged rule, which then only sees TCP; a rule for UDP alone is replaced by its twin.
      json twin = rule;
      twin["network"] = "udp";
      twin["outboundTag"] = "block";
      out.push_back(std::move(twin));
      if (network == "udp") continue;
    }
    out.push_back(rule);
  }
  // This rule has no other condition and would catch all UDP, so it goes last, where it only meets
  // what the rules before it left over.
  if (carriage.udpLess.count(carriage.defaultOutbound)) {
    out.push_back({{"type", "field"}, {"network", "udp"}, {"outboundTag", "block"}});
  }
  return out;
}

// Geo entries the data does not hold would stop the engine at start; such rules match nothing
// for the client either, so they are left out and reported.
json filterGeo(const json& entries, const char* prefix, const std::set<std::string>& known, TranslatedConfig& out) {
  json kept = json::array();
  std::string head = prefix;
  for (const json& entry : entries) {
    if (!entry.is_string()) continue;
    std::string value = entry.get<std::string>();
    if (value.rfind(head, 0) == 0) {
      // The lookup is made in lower case, so `known` has to hold lower-case names. The entry
      // itself is kept or reported as written: "geosite:CN" is looked up as "cn" but stays
      // "geosite:CN".
      std::string name = lower(value.substr(head.size()));
      if (!known.count(name)) {
        out.unresolvedGeoTags.push_back(value);
        continue;
      }
    }
    kept.push_back(value);
  }
  return kept;
}

// The lane set a rule's list names ("ext:<name>" as its only entry), or none for a list without
// one; throws ConfigError for a set the session does not have or one mixed with other entries.
const LaneSetEntries* laneSetOf(const json& entries, const TranslateContext& context, bool ip) {
  if (!entries.is_array()) return nullptr;
  const auto named = std::find_if(entries.begin(), entries.end(),
                                  [](const json& e) { return e.is_string() && e.get<std::string>().rfind("ext:", 0) == 0; });
  if (named == entries.end()) return nullptr;
  const std::string value = named->get<std::string>();
  if (entries.size() != 1) throw ConfigError("routing: a rule set entry (\"" + value + "\") must be the only one of its list");
  // The four characters of "ext:" are cut off, so "ext:work" looks up "work". A domain set named
  // in an IP list is refused as well, and the returned pointer refers into the context's own map.
  auto found = context.laneSets.find(value.substr(4));
  if (found == context.laneSets.end() || found->second.ip != ip) {
    throw ConfigError("routing: rule set \"" + value + "\" is not one of the session's " + (ip ? "IP" : "domain") + " sets");
  }
  return &found->second;
}

// A rule over a lane set: one engine rule per port list of the set (an empty set matches nothing,
// so it adds none), the rule's own port where the set gives none.
void addLaneSetRules(json rule, const LaneSetEntries& set, std::string_view ownPort, json& rules) {
  if (set.ip) {
    if (set.cidrs.empty()) return;
    rule["ip"] = set.cidrs;
    if (!ownPort.empty()) rule["port"] = ownPort;
    rules.push_back(std::move(rule));
    return;
  }
  // The set's ports win over the rule's own. With domains under no port and others under "443",
  // and a rule port of "80", two rules arise: the first group on 80, the second on 443. IP sets
  // have no ports of their own and use the rule's.
  for (const auto& [ports, domains] : set.domainsByPorts) {
    json copy = rule;
    copy["domain"] = domains;
    if (!ports.empty() || !ownPort.empty()) copy["port"] = ports.empty() ? std::string(ownPort) : ports;
    rules.push_back(std::move(copy));
  }
}

void addRouting(const json& routing, const TranslateContext& context, const UdpCarriage& carriage, TranslatedConfig& out) {
  // An absent routing block reads as null here and gives the "AsIs" strategy with no rules, which
  // leaves everything to the default outbound.
  json engine = {{"domainStrategy", text(routing, "ds", "as") == "in" ? "IPIfNonMatch" : "AsIs"}};
  json rules = json::array();
  const json& rl = member(routing, "rl");
  if (!rl.is_null() && !rl.is_array()) throw ConfigError("routing: \"rl\" must be a list");
  for (const json& rule : rl.is_array() ? rl : json::array()) {
    if (!rule.is_object()) continue;
    json out_rule = {{"type", "field"}};
    const LaneSetEntries* domainSet = laneSetOf(member(rule, "do"), context, false);
    const LaneSetEntries* ipSet = laneSetOf(member(rule, "ip"), context, true);
    if (domainSet && ipSet) throw ConfigError("routing: a rule names a domain set and an IP set");
    // These two flags tell a rule that never had a list from one whose lists came out empty. A
    // rule with only "geosite:nope", unknown to the data, is dropped; with "example.com" beside
    // it, it stays with that one domain.
    bool hadMatch = false;
    bool matchesSomething = false;
    if (member(rule, "do").is_array() && !domainSet) {
      hadMatch = true;
      json domains = filterGeo(rule["do"], "geosite:", context.geositeCategories, out);
      if (!domains.empty()) out_rule["domain"] = domains, matchesSomething = true;
    }
    if (member(rule, "ip").is_array() && !ipSet) {
      hadMatch = true;
      json ips = filterGeo(rule["ip"], "geoip:", context.geoipCountries, out);
      if (!ips.empty()) out_rule["ip"] = ips, matchesSomething = true;
    }
    // A rule whose every entry was left out must not turn into a catch-all.
    if (hadMatch && !matchesSomething) continue;
    // The long key is preferred and the short one is its fallback; without either, the rule covers
    // both networks.
    std::string network = text(rule, "network", text(rule, "n"));
    if (!network.empty()) out_rule["network"] = network;
    std::string target = text(rule, "ot");
    if (target.empty()) throw ConfigError("routing: a rule without an outbound tag");
    if (domainSet || ipSet) {
      out_rule["outboundTag"] = installedTag(target);
      // A set may expand into several rules or none, so the rule is finished by the helper, which
      // also applies the port. The target tag has to be set before, because each copy takes it
      // over.
      addLaneSetRules(std::move(out_rule), domainSet ? *domainSet : *ipSet, text(rule, "p"), rules);
      continue;
    }
    if (!text(rule, "p").empty()) out_rule["port"] = text(rule, "p");
    out_rule["outboundTag"] = installedTag(target);
    rules.push_back(out_rule);
  }
  // The strict rewrite runs on the finished list, so rules that came out of lane sets get their
  // UDP twins too.
  engine["rules"] = context.udpFailLoud ? strictUdpRules(rules, carriage) : rules;
  out.engine["routing"] = engine;
}

json dnsServer(const json& entry) {
  if (entry.is_string()) {
    std::string value = entry.get<std::string>();
    // "system" is translated here in both the text and the object form, so the code that merges
    // resolvers has to look for "localhost" alone.
    return value == "system" ? json("localhost") : json(value);
  }
  if (!entry.is_object()) throw ConfigError("dns: a server must be a text or an object");
  std::string address = text(entry, "a");
  if (address.empty()) throw ConfigError("dns: server address missing");
  json server = {{"address", address == "system" ? "localhost" : address}};
  if (member(entry, "p").is_number_integer()) server["port"] = entry["p"];
  if (member(entry, "dm").is_array()) server["domains"] = entry["dm"];
  if (member(entry, "expectIPs").is_array()) server["expectIPs"] = entry["expectIPs"];
  return server;
}

bool isSystemResolver(const json& server) {
  return (server.is_string() ? server : member(server, "address")) == "localhost";
}

void appendMissing(json& into, const json& more) {
  // Iterating over a JSON null yields nothing, so a server without the key adds no items.
  // Duplicates are skipped and the order of first appearance is kept.
  for (const json& item : more)
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
}

// The engine has one system resolver, "localhost" ("system" is the same one), and crashes at
// start when its server list names it twice. Later mentions fold into the first: the engine asks
// every server in list order, so a later mention would only ask the same resolver again. Their
// domains join the first one's; an answer filter stays only when every mention has one.
json dnsServers(const json& entries) {
  json servers = json::array();
  // An index is kept instead of a reference because later push_back calls may move the elements of
  // the list.
  std::optional<std::size_t> system;
  json domains = json::array();
  json expected = json::array();
  bool everyMentionFilters = true;
  for (const json& entry : entries.is_array() ? entries : json::array()) {
    json server = dnsServer(entry);
    if (!isSystemResolver(server)) {
      servers.push_back(std::move(server));
      continue;
    }
    if (!system) {
      system = servers.size();
      servers.push_back(server);
    }
    appendMissing(domains, member(server, "domains"));
    // For "system" followed by an object for the same resolver with the domain "x" and an answer
    // filter, the result is one server with the domain "x" and no filter, since the first mention
    // had none.
    everyMentionFilters = everyMentionFilters && member(server, "expectIPs").is_array();
    appendMissing(expected, member(server, "expectIPs"));
  }
  if (system) {
    json& first = servers[*system];
    // A plain text cannot hold keys, so it becomes an object before the merged lists are set. If
    // nothing but the address remains at the end, it turns back into the text "localhost".
    if (first.is_string()) first = {{"address", "localhost"}};
    first.erase("domains");
    first.erase("expectIPs");
    if (!domains.empty()) first["domains"] = domains;
    if (everyMentionFilters && !expected.empty()) first["expectIPs"] = expected;
    if (first.size() == 1) first = "localhost";
  }
  return servers;
}

// By key; "auth" is a secret only in hysteria's settings (a SOCKS listener's "auth" names its method).
void collectSecrets(const json& value, const std::string& parentKey, std::set<std::string>& into) {
  static const std::set<std::string> kSecretKeys = {"id", "password", "pass", "secretKey", "publicKey", "preSharedKey",
                                                    "shortId"};
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      bool secret = kSecretKeys.count(key) || (key == "auth" && parentKey == "hysteriaSettings");
      if (item.is_string() && secret && !item.get_ref<const std::string&>().empty()) {
        into.insert(item.get<std::string>());
      } else {
        collectSecrets(item, key, into);
      }
    }
  } else if (value.is_array()) {
    // List items keep the key of the object around the list, so a rule that depends on the parent
    // key also holds for objects inside a list.
    for (const json& item : value) collectSecrets(item, parentKey, into);
  }
}

}  // namespace

std::vector<std::string> secretsOf(const json& engineConfig) {
  // The set removes repeats and sorts, so a password used by several outbounds appears once and
  // the result does not depend on the order of the configuration.
  std::set<std::string> found;
  collectSecrets(engineConfig, {}, found);
  return {found.begin(), found.end()};
}

std::string textOf(const json& object, const char* key) { return text(object, key); }

// Three compact tags get fixed engine names and the others stay as they are. Outbounds, rule
// targets and chain entries must all pass through here, or a reference would miss its outbound; a
// configuration with both "p0" and "proxy" ends in a duplicate tag.
std::string installedTag(const std::string& compactTag) {
  if (compactTag == "p0") return "proxy";
  if (compactTag == "d0") return "direct";
  if (compactTag == "x0") return "block";
  return compactTag;
}

json translateOutbound(const json& outbound) { return engineOutbound(outbound); }

// Reads the engine form, not the compact one, and gives an empty text for an outbound that dials
// directly. checkChains and carriesUdp both rely on that empty text.
std::string dialerProxyOf(const json& engineOutbound) {
  return text(member(member(engineOutbound, "streamSettings"), "sockopt"), "dialerProxy");
}

const std::set<std::string>& chainUdpExitProtocols() {
  static const std::set<std::string> protocols = {"vmess", "vless", "trojan"};
  return protocols;
}

bool carriesUdp(const json& engineOutbound) {
  std::string protocol = text(engineOutbound, "protocol");
  if (protocol == "http") return false;  // the HTTP proxy protocol has no UDP
  // Through a chain's entry only what rides inside the outbound's own TCP connection passes.
  if (!dialerProxyOf(engineOutbound).empty()) return chainUdpExitProtocols().count(protocol) > 0;
  return true;
}

json outboundFamilyOf(const json& engineOutbounds) {
  json byTag = json::array();
  int64_t tcp = 0, udp = 0, meta = 0;
  for (const json& outbound : engineOutbounds) {
    const std::string protocol = text(outbound, "protocol");
    std::string kind = "proxy";
    if (protocol == "freedom") kind = "direct";
    else if (protocol == "blackhole") kind = "block";
    else if (protocol == "dns") kind = "dns";
    // A block outbound is reported without UDP although carriesUdp would accept it, since it
    // delivers nothing.
    const bool udpCarried = kind != "block" && carriesUdp(outbound);
    if (kind == "proxy") {
      // Only proxies enter the tcp and udp counts. With a VLESS, an HTTP, a direct and a block
      // outbound the result is tcp 2, udp 1 and meta 2; the direct one still shows its UDP support
      // in its own entry.
      ++tcp;
      if (udpCarried) ++udp;
    } else {
      ++meta;
    }
    byTag.push_back({{"tag", text(outbound, "tag")}, {"supports_udp", udpCarried}, {"kind", kind}});
  }
  return {{"tcp", tcp}, {"udp", udp}, {"meta", meta}, {"by_tag", byTag}};
}

json withApiRule(json routing) {
  // The API rule goes first because the first match decides: a client rule without narrow
  // conditions could otherwise take the API's traffic away. A routing object without rules ends up
  // with this rule alone.
  json rules = json::array({{{"type", "field"}, {"inboundTag", json::array({kApiInboundTag})}, {"outboundTag", kApiTag}}});
  for (const json& rule : routing.value("rules", json::array())) rules.push_back(rule);
  routing["rules"] = std::move(rules);
  return routing;
}

TranslatedRouting translateRouting(const json& compactRouting, const TranslateContext& context) {
  if (!compactRouting.is_object()) throw ConfigError("routing: not a JSON object");
  TranslatedConfig out;
  // A routing block says nothing about the protocols of its outbounds, so what carries UDP comes
  // from the context; translateConfig works it out from its own outbounds instead.
  addRouting(compactRouting, context, context.running, out);
  return {out.engine["routing"], out.unresolvedGeoTags};
}

TranslatedConfig translateConfig(const json& compact, const TranslateContext& context) {
  if (!compact.is_object()) throw ConfigError("configuration: not a JSON object");
  TranslatedConfig out;
  out.engine = json::object();
  std::string level = text(member(compact, "L"), "lv", "warning");
  static const std::set<std::string> kLevels = {"debug", "info", "warning", "error", "none"};
  out.logLevel = kLevels.count(level) ? level : "warning";
  // The engine's log knows only two settings here: "debug" stays, and the other levels become
  // "info". The level the client asked for is kept apart in out.logLevel, where an unknown name
  // counts as "warning".
  out.engine["log"] = {{"loglevel", out.logLevel == "debug" ? "debug" : "info"}};

  json dns = dnsServers(member(member(compact, "D"), "sv"));
  if (!dns.empty()) out.engine["dns"] = {{"servers", dns}};

  out.engine["inbounds"] = json::array();
  for (const json& inbound : list(compact, "I", "configuration")) addInbound(inbound, context, out);
  // The check stands before the API inbound is added, which would otherwise make the list
  // non-empty in every case.
  if (out.engine["inbounds"].empty()) throw ConfigError("configuration: no inbound listener");
  // The engine's commander would listen on TCP, which any local user reaches; through an inbound
  // of its own the API is the Unix socket the core chose. The API ignores the target, but the
  // inbound needs a complete one: without a port it fails on every connection from a socket.
  out.engine["inbounds"].push_back({{"tag", kApiInboundTag},
                                    {"listen", context.apiListen},
                                    {"protocol", "dokodemo-door"},
                                    {"settings", {{"address", "127.0.0.1"}, {"port", 1}, {"network", "unix"}}}});

  out.engine["outbounds"] = json::array();
  std::set<std::string> seen;
  for (const json& outbound : list(compact, "O", "configuration")) {
    json engine = engineOutbound(outbound);
    std::string tag = engine["tag"].get<std::string>();
    // The set holds installed tags, not compact ones, so two compact names that end in the same
    // engine name are found as well. It serves again below to check the rule targets.
    if (!seen.insert(tag).second) throw ConfigError("outbound " + tag + ": duplicate tag");
    out.outboundTags.push_back(tag);
    out.engine["outbounds"].push_back(std::move(engine));
  }
  if (out.outboundTags.empty()) throw ConfigError("configuration: no outbound");
  checkChains(out.engine["outbounds"]);
  out.udpCarriage = udpCarriageOf(out.engine["outbounds"]);
  // Strict UDP rules lead to "block", so that outbound must exist as soon as one outbound lacks
  // UDP. The insert fails when the configuration already has the tag, and adding it at the end
  // leaves the first outbound, the default, in place.
  if (context.udpFailLoud && !out.udpCarriage.udpLess.empty() && seen.insert("block").second) {
    out.outboundTags.push_back("block");
    out.engine["outbounds"].push_back({{"tag", "block"}, {"protocol", "blackhole"}, {"settings", json::object()}});
  }
  out.outboundFamily = outboundFamilyOf(out.engine["outbounds"]);

  addRouting(member(compact, "R"), context, out.udpCarriage, out);
  // Every rule is checked in its final form, including the twins for UDP and the rules made from
  // lane sets. The API rule is added only afterwards, since its target is not among the outbounds
  // collected in `seen`.
  for (const json& rule : out.engine["routing"]["rules"]) {
    std::string target = rule["outboundTag"].get<std::string>();
    if (!seen.count(target)) throw ConfigError("routing: outbound \"" + target + "\" is not configured");
  }
  out.engine["routing"] = withApiRule(out.engine["routing"]);

  // Policy: the client's connection limits, plus the outbound counters the core reports.
  json level0 = json::object();
  const json& ls = member(member(member(compact, "P"), "ls"), "0");
  static const std::pair<const char*, const char*> kLimits[] = {
      {"hs", "handshake"}, {"ci", "connIdle"}, {"uo", "uplinkOnly"}, {"dlo", "downlinkOnly"}, {"bs", "bufferSize"}};
  for (auto [from, to] : kLimits) {
    // Limits that are missing or not integers are left out, so the engine applies its own value to
    // them. A configuration without any policy block gives an empty level.
    if (member(ls, from).is_number_integer()) level0[to] = ls[from];
  }
  out.engine["policy"] = {{"levels", {{"0", level0}}},
                          {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  out.engine["stats"] = json::object();
  out.engine["api"] = {{"tag", kApiTag}, {"services", json::array({"StatsService", "HandlerService", "RoutingService"})}};
  out.connectionSessionId = text(member(compact, "observability"), "connection_session_id");
  // The search covers the complete engine configuration, so a step that adds a credential must
  // come before this line for it to be listed.
  out.secrets = secretsOf(out.engine);
  return out;
}

}  // namespace zuv
