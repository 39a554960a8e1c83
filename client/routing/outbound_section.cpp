// The outbound section: proxy, chain entry, public lane, direct and block handlers.
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/outbound_builder.h"
#include "client/routing/proxy_config.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Exact, case-sensitive match. Callers fold free text with trimmedLower first.
bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == value) return true;
  return false;
}

std::string trimmedLower(std::string_view text) { return toLowerAscii(trimBlank(text)); }

// Looks at presence alone, so a key set to null or false still counts as given.
bool hasAnyKey(const Json& map, std::initializer_list<const char*> keys) {
  for (auto k : keys)
    if (map.contains(k)) return true;
  return false;
}

}  // namespace

// An unset network passes. A network of " QUIC " folds to "quic" and is refused whatever the
// protocol.
bool isChainSafeTcpOutbound(const ServerNode& node) {
  if (node.network() && oneOf(trimmedLower(*node.network()), {"udp", "quic", "kcp"})) return false;
  if (node.protocol() == "tovaque") {
    const Json& fromSettings = valueAt(node.settings(), "security");
    // A non-null "security" option overrides the node's own field; a missing or null one falls
    // back to it.
    const auto security = !fromSettings.is_null() ? toStringOrNull(fromSettings) : node.security();
    // An absent security means TLS to the tovaque builder, which cannot carry a chain hop.
    if (!security || !oneOf(trimmedLower(*security), {"none", "reality"})) return false;
  }
  return oneOf(node.protocol(), {"vmess", "vless", "trojan", "shadowsocks", "anytls", "tovaque", "socks", "http"});
}

// The reason has to be recorded before the throw, since nothing after it runs.
void ProxyConfig::failLaneWithChain() const {
  lanes_.recordReason("builder_inputs_inconsistent", std::nullopt, Json::object());
  throw StateError("lane split cannot be combined with a chained exit outbound");
}

// The order is fixed: "p0" first, then the chain entry or the public lane, then the direct and
// block handlers. A plain node gives three entries, and a chain or a lane gives four.
Json ProxyConfig::buildOutbounds(const ServerNode& node, const ServerNode* chainExit, const LaneSplitPlan* laneSplit) const {
  if (chainExit != nullptr && laneSplit != nullptr) failLaneWithChain();
  // With a chain, the exit node takes the "p0" tag and the given node becomes the entry it is
  // dialled through.
  const ServerNode& primary = chainExit != nullptr ? *chainExit : node;
  Json p0 = CoreOutboundBuilder::buildForNode(primary);
  if (p0.empty()) throw StateError("proxy node has no supported outbound configuration");
  p0["t"] = "p0";
  finishOutbound(primary, p0);

  Json section = Json::array();
  Json entry;
  if (chainExit != nullptr) {
    if (!isChainSafeTcpOutbound(node) || !isChainSafeTcpOutbound(*chainExit))
      throw StateError("chain proxy requires two chain-safe TCP outbound handlers");
    entry = CoreOutboundBuilder::buildForNode(node);
    if (entry.empty()) throw StateError("chain proxy requires two valid outbound configurations");
    entry["t"] = "chain-entry";
    finishOutbound(node, entry);
    // The core dials the exit through the entry node.
    p0["proxySettings"] = {{"tag", "chain-entry"}};
  }
  // The move empties p0, so its tag, socket options and proxySettings must all be in place by now.
  section.push_back(std::move(p0));
  if (chainExit != nullptr) section.push_back(std::move(entry));
  if (laneSplit != nullptr) {
    Json lane = CoreOutboundBuilder::buildForNode(laneSplit->node);
    if (lane.empty()) throw StateError("public lane node has no supported outbound configuration");
    lane["t"] = "p2";
    finishOutbound(laneSplit->node, lane);
    section.push_back(std::move(lane));
  }
  section.push_back({{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}});
  section.push_back({{"c", "b4"}, {"t", "x0"}});
  return section;
}

// Changes the outbound in place and returns the same object. Brisel gets no stream settings, so it
// leaves before "ss" is created.
Json& ProxyConfig::finishOutbound(const ServerNode& node, Json& outbound) {
  applyIpStrategy(node, outbound);
  if (node.protocol() == "brisel") return outbound;
  if (!outbound.contains("ss") || !outbound["ss"].is_object()) outbound["ss"] = Json::object();
  Json& ss = outbound["ss"];
  // Works on a copy that is stored back at the end; an "so" that is not an object is replaced by
  // an empty one.
  Json so = ss.contains("so") && ss["so"].is_object() ? ss["so"] : Json::object();
  if (node.protocol() == "tovaque") {
    for (auto key : {"bindAddr", "bind_addr", "fragment", "interface", "ki", "tcpCongestion", "tcpFastOpen",
                     "tcpKeepAliveInterval", "tcp_congestion", "tcp_fast_open", "tcp_keep_alive_interval"})
      so.erase(key);
  } else if (!hasAnyKey(so, {"ki", "tcpKeepAliveInterval", "tcp_keep_alive_interval"})) {
    // Added only when no spelling of the option is present. Tovaque takes the other branch, so its
    // erased "ki" does not come back.
    so["ki"] = 30;
  }
  // An explicit false is kept, because the key itself is what counts.
  if (!hasAnyKey(so, {"nd", "tcpNoDelay", "tcp_no_delay"})) so["nd"] = true;
  if (so.empty()) {
    ss.erase("so");
  } else {
    ss["so"] = std::move(so);
  }
  return outbound;
}

// Applies the IP strategy but adds neither a tag nor the socket defaults of finishOutbound.
Json ProxyConfig::outboundForNode(const ServerNode& node) {
  Json outbound = CoreOutboundBuilder::buildForNode(node);
  if (outbound.empty()) throw StateError("proxy node has no supported outbound configuration");
  applyIpStrategy(node, outbound);
  return outbound;
}

void ProxyConfig::applyIpStrategy(const ServerNode& node, Json& outbound) {
  const auto version = node.ipVersion();
  if (!version) return;
  const char* strategy = *version == "ipv4"          ? "UseIPv4"
                         : *version == "ipv4-prefer" ? "PreferIPv4"
                         : *version == "ipv6"        ? "UseIPv6"
                         : *version == "ipv6-prefer" ? "PreferIPv6"
                                                     : nullptr;
  // An unrecognised version leaves the outbound unchanged.
  if (strategy == nullptr) return;
  if (!oneOf(trimmedLower(node.protocol()), {"vmess", "vless", "trojan", "shadowsocks", "hysteria2", "anytls", "tovaque"}))
    return;
  Json s = outbound.contains("s") && outbound["s"].is_object() ? outbound["s"] : Json::object();
  // A "ds" already written by the builder wins. Otherwise a vmess node with "ipv4" gets
  // "ds":"UseIPv4" as the last key of "s".
  if (!s.contains("ds")) s["ds"] = strategy;
  outbound["s"] = std::move(s);
}

}  // namespace kq
