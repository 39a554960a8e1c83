/*
 * Pins the exact JSON text of the outbounds a node yields alone, in a two-hop chain and beside a
 * lane plan, and the messages for refused combinations. The fixture tests go through
 * buildOutbounds, which assembles the whole section; the two tables call static or free functions
 * and need no instance. Because ordered_json keeps insertion order, the string comparisons fix key
 * order as well as values.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/outbound_builder.h"
#include "client/routing/proxy_config.h"
#include "client/routing/test_environment.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The fixed credential "id" lands under a different key per protocol, such as "pw" for trojan and
// "i" for vless.
ServerNode node(const std::string& protocol, const std::string& settings = "{}", std::optional<std::string> network = {},
                std::optional<std::string> security = {}) {
  return ServerNode("s.lan", "n", 443, protocol, Json::parse(settings), "id", std::nullopt, network, security);
}

struct SectionFixture : ::testing::Test {
  LaneReasonLog lanes;
  test::FixedProxyConfigEnvironment env;
  // Keeps references to both members above, so they must be declared before it and outlive it.
  ProxyConfig config{lanes, env};

  // Only StateError becomes text; another exception type escapes and fails the test. A build that
  // succeeds gives "no error", which keeps the mismatch readable.
  std::string failure(const ServerNode& n, const ServerNode* exit, const LaneSplitPlan* plan) {
    try {
      config.buildOutbounds(n, exit, plan);
    } catch (const StateError& e) {
      return e.message();
    }
    return "no error";
  }
};

// In p0 the "t" key precedes "ss" because the socks builder makes no "ss": the tag is already set
// when the socket defaults add one.
TEST_F(SectionFixture, PlainNodeGivesProxyDirectBlock) {
  EXPECT_EQ(config.buildOutbounds(node("socks"), nullptr, nullptr).dump(),
            R"([{"c":"b1","s":{"sv":[{"a":"s.lan","p":443}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}},)"
            R"({"c":"b3","t":"d0","s":{"ds":"ui"}},{"c":"b4","t":"x0"}])");
}

// The exit takes the p0 slot, and its proxySettings names chain-entry as the outbound to dial
// through. The entry's IP version changes the entry alone.
TEST_F(SectionFixture, ChainDialsTheExitThroughTheNode) {
  const ServerNode entry = node("vless", R"({"ip-version":"ipv4"})");
  const ServerNode exit("x.lan", "exit", 8443, "shadowsocks", Json::object(), "pw");
  EXPECT_EQ(config.buildOutbounds(entry, &exit, nullptr).dump(),
            R"([{"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"x.lan","p":8443,"pw":"pw","m":"aes-128-gcm","ut":true}]},)"
            R"("t":"p0","ss":{"so":{"ki":30,"nd":true}},"proxySettings":{"tag":"chain-entry"}},)"
            R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}],"ds":"UseIPv4"},)"
            R"("ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"so":{"ki":30,"nd":true}},"t":"chain-entry"},)"
            R"({"c":"b3","t":"d0","s":{"ds":"ui"}},{"c":"b4","t":"x0"}])");
}

TEST_F(SectionFixture, LanePlanAddsThePublicLane) {
  // With an empty rule list the lane outbound still appears, built from the plan's own node. The
  // section is p0, p2, d0, x0, so index 1 is the lane.
  const LaneSplitPlan plan(node("trojan"), {}, true);
  const Json section = config.buildOutbounds(node("vmess"), nullptr, &plan);
  ASSERT_EQ(section.size(), 4u);
  EXPECT_EQ(section[1].dump(),
            R"({"c":"a3","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"s.lan"},)"
            R"("so":{"ki":30,"nd":true}},"t":"p2"})");
}

TEST_F(SectionFixture, Failures) {
  const ServerNode vmess = node("vmess");
  const ServerNode hy2 = node("hysteria2");
  const ServerNode unknown = node("ssr");
  const LaneSplitPlan plan(vmess, {}, true);
  const LaneSplitPlan badPlan(unknown, {}, true);
  EXPECT_EQ(failure(unknown, nullptr, nullptr), "proxy node has no supported outbound configuration");
  EXPECT_EQ(failure(vmess, &hy2, nullptr), "chain proxy requires two chain-safe TCP outbound handlers");
  EXPECT_EQ(failure(hy2, &vmess, nullptr), "chain proxy requires two chain-safe TCP outbound handlers");
  EXPECT_EQ(failure(vmess, nullptr, &badPlan), "public lane node has no supported outbound configuration");
  // Has to run before the next call: none of the failures so far reports to the lanes, while
  // combining a plan with a chain does.
  EXPECT_TRUE(lanes.entries().empty());
  EXPECT_EQ(failure(vmess, &vmess, &plan), "lane split cannot be combined with a chained exit outbound");
  ASSERT_EQ(lanes.entries().size(), 1u);
  EXPECT_EQ(lanes.entries()[0].code, "builder_inputs_inconsistent");
}

// The tovaque rows show the order of precedence: "security" in the settings beats the node's own
// field, so "none" over "tls" passes and "tls" over "none" does not. With neither set, the node is
// refused. "Reality " is accepted despite its capital and trailing space, but the protocol name
// "VMESS" is not.
TEST(ChainSafety, Table) {
  const struct {
    ServerNode n;
    bool want;
  } rows[] = {
      {node("vmess"), true},
      {node("socks", "{}", "tcp"), true},
      {node("vless", "{}", " QUIC "), false},
      {node("trojan", "{}", "kcp"), false},
      {node("VMESS"), false},
      {node("hysteria2"), false},
      {node("tuic"), false},
      {node("wireguard"), false},
      {node("brisel"), false},
      {node("tovaque"), false},
      {node("tovaque", "{}", std::nullopt, "tls"), false},
      {node("tovaque", "{}", std::nullopt, "Reality "), true},
      {node("tovaque", R"({"security":"none"})", std::nullopt, "tls"), true},
      {node("tovaque", R"({"security":"tls"})", std::nullopt, "none"), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(isChainSafeTcpOutbound(r.n), r.want) << r.n.protocol() << " " << r.n.settings().dump();
}

TEST(FinishOutbound, SocketOptionDefaultsAndStrategy) {
  // A value set by the node suppresses the matching default, even when it is 0:
  // tcpKeepAliveInterval 0 leaves out "ki":30 but still gains "nd". For tovaque the string "0"
  // under tcp_no_delay becomes tcpNoDelay false, and no "ki" is added. The brisel and socks rows
  // get no "ds" although they name an IP version.
  const struct {
    ServerNode n;
    const char* want;
  } rows[] = {
      {node("vless", R"({"tcpKeepAliveInterval":0})"),
       R"({"c":"a2","s":{"vn":[{"a":"s.lan","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"so":{"tcpKeepAliveInterval":0,"nd":true}}})"},
      {node("tovaque", R"({"so":{"tcpFastOpen":true,"tcp_no_delay":"0"}})", std::nullopt, std::nullopt),
       R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"id"},"ss":{"n":"tcp","sc":"tls","so":{"tcpNoDelay":false}}})"},
      {node("tovaque", R"({"mark":2})"),
       R"({"c":"tovaque","s":{"address":"s.lan","port":443,"password":"id"},"ss":{"n":"tcp","sc":"tls","so":{"mark":2,"nd":true}}})"},
      {node("brisel", R"({"ip-version":"ipv4","tls":{"_brisel_public_key_hex":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}})"),
       R"({"c":"brisel","s":{"endpoint":{"domain":"s.lan","port":443},"tls":{"publicKey":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"brisel":{"transport_pref":["udp","tcp"]}}})"},
      {node("trojan", R"({"ip_version":"ipv6-prefer"})"),
       R"({"c":"a3","s":{"sv":[{"a":"s.lan","p":443,"pw":"id"}],"ds":"PreferIPv6"},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"s.lan"},"so":{"ki":30,"nd":true}}})"},
      {node("socks", R"({"ipVersion":"ipv6"})"), R"({"c":"b1","s":{"sv":[{"a":"s.lan","p":443}]},"ss":{"so":{"ki":30,"nd":true}}})"},
      {node("shadowsocks", R"({"ip-version":"dual"})"),
       R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"s.lan","p":443,"pw":"id","m":"aes-128-gcm","ut":true}]},"ss":{"so":{"ki":30,"nd":true}}})"},
  };
  for (const auto& r : rows) {
    Json outbound = CoreOutboundBuilder::buildForNode(r.n);
    EXPECT_EQ(ProxyConfig::finishOutbound(r.n, outbound).dump(), r.want) << r.n.protocol();
  }
  // A strategy already present wins: "ipv4" would otherwise write UseIPv4 here.
  Json withStrategy = {{"c", "a1"}, {"s", {{"ds", "AsIs"}}}};
  ProxyConfig::applyIpStrategy(node("vmess", R"({"ip-version":"ipv4"})"), withStrategy);
  EXPECT_EQ(withStrategy.dump(), R"({"c":"a1","s":{"ds":"AsIs"}})");
}

}  // namespace
}  // namespace kq
