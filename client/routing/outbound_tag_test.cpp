/*
 * Checks that two independent routes to a node's tag agree: outboundTagForNode hashes the
 * builder's output, while zuv::nodeOutboundTag works back from an outbound as a session document
 * carries it. One golden node pins the literal texts and the hash, then a sweep over many nodes
 * compares the two routes for the plain, swapped and chained forms. A change to what the document
 * adds to an outbound must therefore be matched by what the core removes.
 */
#include "client/routing/outbound_tag.h"

#include <gtest/gtest.h>

#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_builder.h"
#include "client/routing/proxy_config.h"
#include "client/routing/test_environment.h"
#include "native/zuvavoroz/traffic_tags.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The golden the core's own test pins too: this node, its outbound in the session document, and
// the tag both sides must give it.
constexpr const char* kGoldenNodeOutbound =
    R"({"c":"a2","s":{"vn":[{"a":"hk.example.net","p":443,"us":[{"i":"0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11","en":"none","fl":"xtls-rprx-vision"}]}]},)"
    R"("ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls","ts":{"sn":"hk.example.net"},"so":{"tcpFastOpen":true}},"kqCaps":["udp"]})";
// Differs from the builder's text by "ds", "ki", "nd" and "t", which have to be dropped again
// before hashing. The node's own tcpFastOpen sits in the same "so" object and has to stay, so
// removing "so" as a whole would give another tag.
constexpr const char* kGoldenDocumentOutbound =
    R"({"c":"a2","s":{"vn":[{"a":"hk.example.net","p":443,"us":[{"i":"0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11","en":"none","fl":"xtls-rprx-vision"}]}],"ds":"UseIPv4"},)"
    R"("ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls","ts":{"sn":"hk.example.net"},"so":{"tcpFastOpen":true,"ki":30,"nd":true}},"kqCaps":["udp"],"t":"p0"})";
constexpr const char* kGoldenTag = "p_5f004c6566dfb3d5";

// Sets an IP version on purpose: it must show up in the document's outbound but leave the
// builder's text, and so the tag, untouched.
ServerNode goldenNode() {
  return ServerNode("hk.example.net", "HK 01", 443, "vless",
                    Json{{"ip-version", "ipv4"}, {"flow", "xtls-rprx-vision"}, {"tls", true}, {"sni", "hk.example.net"},
                         {"tcpFastOpen", true}},
                    "0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11", std::nullopt, std::nullopt, std::nullopt, Json::array({"udp"}));
}

struct TagFixture : ::testing::Test {
  LaneReasonLog lanes;
  test::FixedProxyConfigEnvironment env;
  ProxyConfig config{lanes, env};
};

TEST_F(TagFixture, GoldenNodeTagFromTheBuilderAndItsDocumentOutbound) {
  const ServerNode node = goldenNode();
  // Checked ahead of the tag so that a changed builder text shows as a readable difference and not
  // just as another hash.
  EXPECT_EQ(CoreOutboundBuilder::buildForNode(node).dump(), kGoldenNodeOutbound);
  EXPECT_EQ(config.buildOutbounds(node, nullptr, nullptr)[0].dump(), kGoldenDocumentOutbound);
  EXPECT_EQ(outboundTagForNode(node), kGoldenTag);
}

ServerNode node(const std::string& protocol, Json settings, std::optional<std::string> network = std::nullopt,
                std::optional<Json> caps = std::nullopt) {
  return ServerNode("s.lan", "n", 443, protocol, std::move(settings), "id", std::nullopt, network, std::nullopt, caps);
}

// Every protocol, with and without the keys the document adds (IP strategy, socket defaults,
// socket options of its own), as the start document, a chain and the single swap carry them.
TEST_F(TagFixture, TheCoreRecoversEveryNodesTagFromEveryDocumentForm) {
  // Several rows set socket options themselves, such as tcpNoDelay true. These keep their long
  // names, while the document's defaults use "ki" and "nd", so a node's own value can be told from
  // a default even when they are equal.
  const std::vector<ServerNode> nodes = {
      node("vmess", Json::object()),
      node("vmess", {{"ip-version", "ipv6-prefer"}, {"tcpKeepAliveInterval", 15}, {"tcpNoDelay", false}}, "ws"),
      node("vless", {{"security", "reality"}, {"pbk", "KEY"}, {"sni", "a.lan"}, {"ip_version", "ipv4"}}),
      node("trojan", {{"so", {{"mark", 7}}}}, "grpc", Json::array({"mux"})),
      node("shadowsocks", Json::object()),
      node("shadowsocks", {{"ip-version", "ipv6"}}),
      node("hysteria2", {{"password", "pw"}, {"ipVersion", "ipv4-prefer"}}),
      node("wireguard", {{"publicKey", "PK"}}),
      node("tuic", Json::object()),
      node("anytls", {{"sni", "a.lan"}}),
      node("socks", Json::object()),
      node("http", {{"username", "u"}, {"password", "p"}, {"tls", true}}),
      node("tovaque", {{"so", {{"tcpNoDelay", true}, {"mark", 2}}}, {"ip-version", "ipv4"}}),
      node("tovaque", {{"security", "none"}}),
      node("brisel", {{"tls", {{"publicKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}}}}),
  };
  for (const ServerNode& n : nodes) {
    SCOPED_TRACE(n.protocol() + " " + n.settings().dump());
    const std::string tag = outboundTagForNode(n);
    // "p_" plus 16 hex digits.
    ASSERT_EQ(tag.size(), 18u);
    EXPECT_EQ(zuv::nodeOutboundTag(config.buildOutbounds(n, nullptr, nullptr)[0]), tag);
    // The single swap's outbound: the node's with its IP strategy, tagged afterwards.
    Json swap = CoreOutboundBuilder::buildForNode(n);
    // This form has the strategy but not the socket defaults, so recovery cannot count on "ki" and
    // "nd" being there.
    ProxyConfig::applyIpStrategy(n, swap);
    swap["t"] = "p0";
    EXPECT_EQ(zuv::nodeOutboundTag(swap), tag);
  }
  const ServerNode exit("x.lan", "exit", 8443, "shadowsocks", Json{{"ip-version", "ipv4"}}, "pw");
  const ServerNode entry = node("vless", {{"ip-version", "ipv4"}});
  const Json chain = config.buildOutbounds(entry, &exit, nullptr);
  // The exit comes first and also carries proxySettings, which must not affect its tag.
  EXPECT_EQ(zuv::nodeOutboundTag(chain[0]), outboundTagForNode(exit));
  EXPECT_EQ(zuv::nodeOutboundTag(chain[1]), outboundTagForNode(entry));
}

}  // namespace
}  // namespace kq
