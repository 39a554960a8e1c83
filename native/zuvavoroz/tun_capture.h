#pragma once
// What the desktop TUN adds to the engine's configuration: the engine's own "tun" inbound on the
// core's device, the socket mark on every outbound (the policy rule sends unmarked traffic to the
// device, so the engine's uplink never loops into it), and, when the configuration has a DNS
// section of explicit servers, a rule that answers the queries arriving on the device with the engine's DNS.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zuv {

struct TunCapture {
  std::string device;
  int mtu = 0;
  uint32_t mark = 0;
};

inline constexpr const char* kTunInboundTag = "tun-in";
inline constexpr const char* kTunDnsOutboundTag = "tun-dns";

// Whether the device's DNS queries are answered by the engine's DNS: only when the configuration
// names its servers (the system resolver's queries would loop through the device).
bool tunAnswersDns(const nlohmann::ordered_json& engineConfig);
// Whether the session's unmatched traffic goes to a node that carries IPv6: the compact
// configuration's first outbound (the engine's default) is a proxy whose node is not kept to IPv4.
// A session that sends it direct or blocks it has no IPv6 path through the node.
bool nodeCarriesIpv6(const nlohmann::ordered_json& compactConfig);
// Adds the inbound, the DNS answer and the marks to a complete engine configuration.
void addTunCapture(nlohmann::ordered_json& engineConfig, const TunCapture& capture);
// The mark on one engine outbound (a live swap while the capture runs).
void markOutbound(nlohmann::ordered_json& engineOutbound, uint32_t mark);
// The DNS answer in front of an engine routing section's rules (after the API's); unchanged
// without a DNS section.
void addTunDnsRule(nlohmann::ordered_json& routing, bool hasDns);

}  // namespace zuv
