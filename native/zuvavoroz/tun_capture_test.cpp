/*
 * Checks how the TUN capture changes a small engine configuration and when a session counts as
 * carrying IPv6. The first two tests build a configuration with engineConfig, run addTunCapture on
 * it and inspect the inbounds, outbounds and rules that result. The last one feeds compact
 * configurations straight to nodeCarriesIpv6.
 */
#include "native/zuvavoroz/tun_capture.h"

#include <gtest/gtest.h>

#include "native/zuvavoroz/config_translator.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// The first outbound has no stream settings and the second already has a socket option, so both
// ways of placing a mark are covered. The API rule comes first, as addTunDnsRule expects, and a
// null argument leaves the "dns" section out altogether.
json engineConfig(const json& dns) {
  json config = {{"inbounds", json::array()},
                 {"outbounds", {{{"tag", "proxy"}, {"protocol", "vmess"}},
                                {{"tag", "direct"}, {"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"tcpFastOpen", true}}}}}}}},
                 {"routing", {{"rules", {{{"inboundTag", {kApiInboundTag}}, {"outboundTag", kApiTag}},
                                         {{"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}}};
  if (!dns.is_null()) config["dns"] = dns;
  return config;
}

TEST(TunCapture, EveryOutboundCarriesTheMarkAndTheDeviceIsTheEnginesTunInbound) {
  json config = engineConfig(nullptr);
  addTunCapture(config, {"zuvtun0", 9000, 7397});
  for (const json& outbound : config["outbounds"]) EXPECT_EQ(outbound["streamSettings"]["sockopt"]["mark"], 7397) << outbound.dump();
  // The mark must be merged into existing socket options, not replace them.
  EXPECT_EQ(config["outbounds"][1]["streamSettings"]["sockopt"]["tcpFastOpen"], true);
  ASSERT_EQ(config["inbounds"].size(), 1u);
  EXPECT_EQ(config["inbounds"][0]["protocol"], "tun");
  EXPECT_EQ(config["inbounds"][0]["settings"], (json{{"name", "zuvtun0"}, {"MTU", 9000}}));
}

TEST(TunCapture, TheDevicesQueriesGoToTheEnginesDnsOnlyWhenItNamesItsServers) {
  struct Case {
    json dns;
    bool answered;
  };
  const Case cases[] = {
      {nullptr, false},
      {{{"servers", {"10.78.0.1"}}}, true},
      {{{"servers", {{{"address", "1.1.1.1"}, {"port", 53}}}}}, true},
      // The system resolver's own queries would come back through the device.
      {{{"servers", {"10.78.0.1", "localhost"}}}, false},
      {{{"servers", {{{"address", "localhost"}, {"domains", {"lan"}}}}}}, false},
  };
  for (const Case& c : cases) {
    json config = engineConfig(c.dns);
    addTunCapture(config, {"zuvtun0", 9000, 7397});
    const json& rules = config["routing"]["rules"];
    EXPECT_EQ(rules[0]["outboundTag"], kApiTag) << c.dns.dump();
    // The DNS rule is inserted right behind the API rule, at index 1. When the device's queries
    // are not answered, that place still holds the catch-all "proxy" rule.
    bool answered = rules[1]["outboundTag"] == kTunDnsOutboundTag;
    EXPECT_EQ(answered, c.answered) << c.dns.dump();
    // The DNS outbound is appended at the end, because the first outbound is the engine's default
    // and has to stay the proxy.
    EXPECT_EQ(config["outbounds"].back()["tag"] == kTunDnsOutboundTag, c.answered) << c.dns.dump();
    if (answered) {
      EXPECT_EQ(rules[1]["inboundTag"], json::array({kTunInboundTag}));
    }
  }
}

TEST(TunCapture, Ipv6GoesThroughTheNodeOnlyWhenTheDefaultOutboundIsANodeThatCarriesIt) {
  struct Case {
    json outbounds;
    bool carried;
  };
  const json vmess = {{"t", "p0"}, {"c", "a1"}, {"s", {{"vn", json::array()}}}};
  // Differs from the plain node in its strategy alone, so a false result can come from nothing
  // else. "PreferIPv4" below still counts as carrying IPv6, since the code compares with "UseIPv4"
  // exactly.
  json ipv4Only = vmess;
  ipv4Only["s"]["ds"] = "UseIPv4";
  json preferIpv4 = vmess;
  preferIpv4["s"]["ds"] = "PreferIPv4";
  const json direct = {{"t", "d0"}, {"c", "b3"}};
  const json block = {{"t", "x0"}, {"c", "b4"}};
  const Case cases[] = {
      {json::array({vmess, direct}), true},
      {json::array({preferIpv4}), true},
      {json::array({{{"t", "p0"}, {"c", "a3"}}}), true},
      {json::array({ipv4Only, direct}), false},
      // Unmatched traffic goes to the first outbound: a node behind it is not the default path.
      {json::array({direct, vmess}), false},
      {json::array({block, vmess}), false},
      {json::array(), false},
      {nullptr, false},
      {json::array({"p0"}), false},
  };
  for (const Case& c : cases) {
    json compact = json::object();
    // A null case leaves "O" out, which tests a missing list apart from an empty one.
    if (!c.outbounds.is_null()) compact["O"] = c.outbounds;
    EXPECT_EQ(nodeCarriesIpv6(compact), c.carried) << compact.dump();
  }
  // A configuration that is not an object gives false without its outbounds being looked up.
  EXPECT_FALSE(nodeCarriesIpv6(json::array()));
}

}  // namespace
}  // namespace zuv
