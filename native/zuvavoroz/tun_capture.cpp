#include "native/zuvavoroz/tun_capture.h"

#include <algorithm>

#include "native/zuvavoroz/config_translator.h"

namespace zuv {

using json = nlohmann::ordered_json;

void markOutbound(json& outbound, uint32_t mark) {
  if (mark == 0 || !outbound.is_object()) return;
  outbound["streamSettings"]["sockopt"]["mark"] = mark;
}

void addTunDnsRule(json& routing, bool hasDns) {
  if (!hasDns) return;
  json rule = {{"type", "field"}, {"inboundTag", json::array({kTunInboundTag})}, {"port", "53"},
               {"outboundTag", kTunDnsOutboundTag}};
  json& rules = routing["rules"];
  if (!rules.is_array()) rules = json::array();
  // Behind the API's rule, which must stay first.
  auto at = rules.begin();
  if (at != rules.end() && at->value("outboundTag", "") == kApiTag) ++at;
  rules.insert(at, rule);
}

bool nodeCarriesIpv6(const json& compact) {
  if (!compact.is_object() || !compact.contains("O") || !compact["O"].is_array() || compact["O"].empty()) return false;
  const json& first = compact["O"][0];
  const std::string code = textOf(first, "c");
  if (code.empty() || code == "b3" || code == "b4") return false;
  // The node's own IP strategy: "UseIPv4" is a node with IPv4 only.
  return !first.contains("s") || textOf(first["s"], "ds") != "UseIPv4";
}

bool tunAnswersDns(const json& config) {
  const json servers = config.contains("dns") ? config["dns"].value("servers", json::array()) : json::array();
  if (servers.empty()) return false;
  // The engine asks the system resolver with sockets that carry no mark: their queries would come
  // back through the device to the engine's DNS, which would ask the system resolver again.
  return std::none_of(servers.begin(), servers.end(), [](const json& server) {
    return (server.is_string() ? server : server.value("address", json())) == "localhost";
  });
}

void addTunCapture(json& config, const TunCapture& capture) {
  config["inbounds"].push_back({{"tag", kTunInboundTag},
                                {"port", 0},
                                {"protocol", "tun"},
                                {"settings", {{"name", capture.device}, {"MTU", capture.mtu}}},
                                {"sniffing", {{"enabled", true}, {"destOverride", json::array({"http", "tls", "quic"})},
                                              {"routeOnly", true}}}});
  bool hasDns = tunAnswersDns(config);
  if (hasDns) config["outbounds"].push_back({{"tag", kTunDnsOutboundTag}, {"protocol", "dns"}});
  for (json& outbound : config["outbounds"]) markOutbound(outbound, capture.mark);
  addTunDnsRule(config["routing"], hasDns);
}

}  // namespace zuv
