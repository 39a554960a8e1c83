/*
 * Turns a ServerNode into the JSON outbound for its protocol. buildForNode picks the builder by
 * protocol name and then attaches the node's caps, a step the builders don't do themselves. They
 * put the server and credentials under "s" and, where there is one, the stream part under "ss",
 * filled with the help of shared functions for transport, security and socket options. Many
 * missing values get a default or an empty text, but hysteria2 and wireguard throw FormatException
 * when a required key is absent, and buildForNode lets that pass to its caller.
 */
#include "client/routing/outbound_builder.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/model/server_node.h"
#include "client/routing/stream_settings.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

Json serverEntry(const ServerNode& node) { return Json{{"a", node.server()}, {"p", node.port()}}; }

Json passwordServer(const ServerNode& node) {
  Json entry = serverEntry(node);
  // The password is taken from the node's uuid field; a node without one gets an empty password,
  // not an error.
  entry["pw"] = node.uuid().value_or("");
  return entry;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The value under `key`, else `fallback` (null counts as missing).
Json valueOr(const NodeSettingsReader& r, std::string_view key, Json fallback) {
  const Json& v = r.raw(key);
  // Only null yields the fallback: an empty text or false counts as a value and is kept.
  return v.is_null() ? std::move(fallback) : v;
}

}  // namespace

namespace CoreOutboundBuilder {

void attachCaps(const ServerNode& node, Json& outbound) {
  if (!outbound.empty() && !node.caps().empty()) outbound["kqCaps"] = node.caps();
}

Json buildForNode(const ServerNode& node) {
  using Builder = Json (*)(const ServerNode&);
  static const std::pair<std::string_view, Builder> kBuilders[] = {
      {"vmess", &buildVmess},     {"trojan", &buildTrojan},       {"vless", &buildVless},
      {"shadowsocks", &buildShadowsocks}, {"hysteria2", &buildHysteria2}, {"wireguard", &buildWireguard},
      {"tuic", &buildTuic},       {"anytls", &buildAnytls},       {"tovaque", &buildTovaque},
      {"brisel", &buildBrisel},   {"socks", &buildSocksOrHttp},   {"http", &buildSocksOrHttp},
  };
  for (const auto& [protocol, build] : kBuilders) {
    // Names match exactly, case included; a protocol not in the table falls through to the empty
    // object below.
    if (node.protocol() != protocol) continue;
    Json outbound = build(node);
    attachCaps(node, outbound);
    return outbound;
  }
  return Json::object();
}

Json buildSocksOrHttp(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json entry = serverEntry(node);
  // Without a username no credentials are written, even if a password is set; a username without a
  // password gets an empty one.
  if (auto user = nonEmptyTrimmedString(r.raw("username"))) {
    entry["us"] = Json::array({{{"user", *user}, {"pass", toStringOrNull(r.raw("password")).value_or("")}}});
  }
  Json out = {{"c", node.protocol() == "socks" ? "b1" : "b2"}, {"s", {{"sv", Json::array({std::move(entry)})}}}};
  const Json& tls = r.raw("tls");
  // TLS is on for the boolean true and the exact texts "true" and "tls"; for other values, such as
  // the number 1, no "ss" is written at all.
  if ((tls.is_boolean() && tls.get<bool>()) || tls == "true" || tls == "tls") {
    TlsInputs in;
    in.sn = nonEmptyTrimmedString(r.raw("sni"));
    if (!in.sn) in.sn = nonEmptyTrimmedString(r.raw("servername"));
    // The last resort is the server address, so sn has a value on every path.
    if (!in.sn) in.sn = node.server();
    in.ais = r.insecure();
    in.fp = nonEmptyTrimmedString(r.raw("client-fingerprint"));
    out["ss"] = {{"n", "tcp"}, {"sc", "tls"}, {"ts", *tlsBlock(in)}};
  }
  return out;
}

Json buildShadowsocks(const ServerNode& node) {
  const std::string method = node.security().value_or("aes-128-gcm");
  Json entry = passwordServer(node);
  entry["m"] = method;
  entry["ut"] = true;
  return {{"c", "a4"}, {"s", {{"m", method}, {"sv", Json::array({std::move(entry)})}}}};
}

Json buildVmess(const ServerNode& node) {
  const NodeSettingsReader r(node);
  // alterId is text in the node: "4" becomes 4, and missing or unreadable text becomes 0.
  const Json user = {{"i", node.uuid().value_or("")},
                     {"ai", toIntOrNull(Json(node.alterId().value_or("0"))).value_or(0)},
                     {"sc", node.security().value_or("auto")}};
  Json server = serverEntry(node);
  server["us"] = Json::array({user});
  Json ss = {{"n", networkOrTcp(node)}};
  addTransportBlock(ss, networkOrTcp(node), TransportFlavor::vmess, r);
  // Only the text "tls" switches TLS on for vmess (share links carry it that way).
  if (r.raw("tls") == "tls") addTlsSecurity(ss, standardTlsInputs(r, false));
  addSockopt(ss, r);
  return {{"c", "a1"}, {"s", {{"vn", Json::array({std::move(server)})}}}, {"ss", std::move(ss)}};
}

Json buildVless(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json user = {{"i", node.uuid().value_or("")}, {"en", valueOr(r, "encryption", "none")}};
  if (const Json& flow = r.raw("flow"); !flow.is_null()) user["fl"] = flow;
  Json server = serverEntry(node);
  server["us"] = Json::array({std::move(user)});
  Json ss = {{"n", networkOrTcp(node)}};
  addTransportBlock(ss, networkOrTcp(node), TransportFlavor::vless, r);
  const auto security = r.text("security");
  const Json& tls = r.raw("tls");
  // Reality is tested first, so a node with security "reality" and tls true gets the reality
  // settings alone.
  if (security == "reality") {
    auto serverName = r.nonEmptyText("sni");
    // The whole host text is used here, where buildTrojan takes the first name of a comma list.
    if (!serverName) serverName = r.nonEmptyText("host");
    std::optional<std::vector<std::string>> alpn;
    if (auto a = r.text("alpn")) alpn = splitTrimmedCommaList(*a);
    addRealitySecurity(ss, r, "vless", serverName, alpn);
  } else if ((tls.is_boolean() && tls.get<bool>()) || tls == "tls" || security == "tls") {
    addTlsSecurity(ss, standardTlsInputs(r, false));
  }
  addSockopt(ss, r);
  return {{"c", "a2"}, {"s", {{"vn", Json::array({std::move(server)})}}}, {"ss", std::move(ss)}};
}

Json buildTrojan(const ServerNode& node) {
  const NodeSettingsReader r(node);
  // Anything but "reality" ends up as TLS below, so a security of "none" does not switch it off.
  const std::string security = r.text("security").value_or("tls");
  std::optional<std::string> sn = r.nonEmptyText("sni");
  if (!sn) {
    if (auto host = r.text("host")) {
      // A host of "a.lan, b.lan" gives "a.lan"; if the list comes out empty, the server address
      // below is used.
      auto hosts = splitTrimmedCommaList(*host);
      if (!hosts.empty()) sn = hosts.front();
    }
  }
  if (!sn) sn = node.server();
  const bool reality = security == "reality";
  Json ss = {{"n", networkOrTcp(node)}, {"sc", reality ? "reality" : "tls"}};
  addTransportBlock(ss, networkOrTcp(node), TransportFlavor::trojan, r);
  if (reality) {
    std::optional<std::vector<std::string>> alpn;
    if (auto a = r.text("alpn")) alpn = splitTrimmedCommaList(*a);
    addRealitySecurity(ss, r, "trojan", sn, alpn);
  } else {
    TlsInputs in = standardTlsInputs(r, true);
    // Must follow standardTlsInputs, so that the name worked out above, with its host and server
    // fallbacks, is the one that counts.
    in.sn = sn;
    ss["ts"] = *tlsBlock(in);
  }
  addSockopt(ss, r);
  return {{"c", "a3"}, {"s", {{"sv", Json::array({passwordServer(node)})}}}, {"ss", std::move(ss)}};
}

Json buildAnytls(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json ss = {{"n", networkOrTcp(node)}};
  // Missing security means TLS here too. No transport block is added, even though the network is
  // written.
  if (r.text("security").value_or("tls") == "reality") {
    addRealitySecurity(ss, r, "anytls", r.nonEmptyText("sni"), parseAlpnList(r.raw("alpn")));
  } else {
    addTlsSecurity(ss, standardTlsInputs(r, true));
  }
  addSockopt(ss, r);
  return {{"c", "anytls"}, {"s", {{"sv", Json::array({passwordServer(node)})}}}, {"ss", std::move(ss)}};
}

Json buildHysteria2(const ServerNode& node) {
  const NodeSettingsReader r(node);
  auto auth = r.text("password");
  if (!auth) auth = r.text("auth");
  if (!auth) auth = node.uuid();
  // An empty text that was picked is refused as well; the sources after it are not tried.
  if (!auth || auth->empty())
    throw FormatException("hysteria2 outbound: auth missing for node " + quoted(node.name()) +
                          " - no password/auth/uuid source resolved");
  Json hy = {{"v", 2}, {"au", *auth}, {"cg", r.text("congestion").value_or("bbr")}};
  if (auto up = toStringOrNull(r.raw("up")); up && !up->empty()) hy["up"] = *up;
  if (auto down = toStringOrNull(r.raw("down")); down && !down->empty()) hy["down"] = *down;
  Json ss = {{"n", "hysteria"}, {"sc", "tls"}, {"hy", std::move(hy)}};
  TlsInputs in;
  in.sn = r.text("sni");
  in.ais = r.insecure();
  in.handshakeRace = handshakeRace(r.settings());
  if (auto ts = tlsBlock(in)) ss["ts"] = std::move(*ts);
  addSockopt(ss, r);
  // The same secret goes in twice: as "au" in the stream part and as "pw" here.
  Json s = {{"v", 2}, {"a", node.server()}, {"p", node.port()}, {"pw", *auth}};
  return {{"c", "a5"}, {"s", std::move(s)}, {"ss", std::move(ss)}};
}

Json buildTuic(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json entry = serverEntry(node);
  // A uuid in the settings wins over the node's own; with neither, an empty text is written and
  // nothing is thrown.
  entry["ui"] = valueOr(r, "uuid", node.uuid() ? Json(*node.uuid()) : Json(""));
  entry["pw"] = valueOr(r, "password", "");
  entry["cc"] = valueOr(r, "congestion_control", "cubic");
  entry["ur"] = valueOr(r, "udp_relay_mode", "native");
  // Both sn and al are present even when unset in the node: they default to the server address and
  // ["h3"].
  Json ts = {{"sn", r.text("sni").value_or(node.server())},
             {"al", splitTrimmedCommaList(r.text("alpn").value_or("h3"))},
             {"ais", r.insecure()}};
  if (auto hr = handshakeRace(r.settings())) ts["handshakeRace"] = *hr;
  Json ss = {{"sc", "tls"}, {"ts", std::move(ts)}};
  addSockopt(ss, r);
  return {{"c", "a7"}, {"s", {{"sv", Json::array({std::move(entry)})}}}, {"ss", std::move(ss)}};
}

Json buildWireguard(const ServerNode& node) {
  const NodeSettingsReader r(node);
  Json sk = r.raw("secretKey");
  if (sk.is_null()) sk = r.raw("privateKey");
  // The chain moves on only from null: an empty secretKey is not replaced by privateKey or uuid
  // and fails the check below.
  if (sk.is_null() && node.uuid()) sk = *node.uuid();
  if (!sk.is_string() || sk.get_ref<const std::string&>().empty())
    throw FormatException("wireguard outbound: secretKey missing for node " + quoted(node.name()) +
                          " - no secretKey/privateKey/uuid source resolved");
  const Json& pk = r.raw("publicKey");
  if (!pk.is_string() || pk.get_ref<const std::string&>().empty())
    throw FormatException("wireguard outbound: publicKey missing for node " + quoted(node.name()));

  Json addresses = Json::array();
  const Json& address = r.raw("address");
  // A text address goes in as one entry, unsplit. A list keeps the items that convert to text, so
  // it can end up empty; the default applies only when address is neither text nor list.
  if (address.is_string()) {
    addresses.push_back(address);
  } else if (address.is_array()) {
    for (const auto& a : address)
      if (auto text = toStringOrNull(a)) addresses.push_back(*text);
  } else {
    addresses.push_back("10.0.0.1/32");
  }
  const std::int64_t mtu = r.integer("mtu").value_or(1420);
  const std::int64_t keepAlive = r.integer("keepAlive").value_or(0);

  Json peer = {{"ep", node.server() + ":" + std::to_string(node.port())}, {"pk", pk}};
  if (keepAlive > 0) peer["ka"] = keepAlive;
  // parseAlpnList serves here as a general list reader; when it yields nothing, no "aip" is
  // written.
  if (auto aip = parseAlpnList(r.raw("allowedIPs"))) peer["aip"] = *aip;
  Json s = {{"sk", sk}, {"a", std::move(addresses)}, {"pr", Json::array({std::move(peer)})}, {"mt", mtu},
            {"shareTunnel", r.flag("shareTunnel")}};
  // Copied only when it is an array; a text or a number is left out.
  if (const Json& reserved = r.raw("reserved"); reserved.is_array()) s["rv"] = reserved;
  return {{"c", "a6"}, {"s", std::move(s)}};
}

}  // namespace CoreOutboundBuilder
}  // namespace kq
