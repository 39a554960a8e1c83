/*
 * Covers how the origin is read from a node and what a rewrite onto an entry changes or keeps.
 * Nodes come from one small factory whose defaults describe a vmess node at origin.example:443, so
 * each test states just the settings that matter to it. The rewrite tests check the dialled
 * address and the remembered origin separately, because the two differ after a rewrite.
 */
#include "client/lanes/entry_endpoints.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

ServerNode node(Json settings, std::string protocol = "vmess", std::optional<std::string> network = std::nullopt,
                std::string server = "origin.example", int port = 443) {
  return ServerNode(server, "n", port, protocol, std::move(settings), "uuid", std::nullopt, network);
}

TEST(EntryEndpointsTest, OriginPortAndHost) {
  EXPECT_EQ(entryPoolOriginPort(node({{"entry_pool_origin_port", "8443"}})), 8443);
  EXPECT_EQ(entryPoolOriginPort(node({{"entry_pool_origin_port", "abc"}})), 443);
  EXPECT_EQ(entryPoolOriginPort(node({{"entry_pool_origin_port", 9000}})), 9000);
  // The node has no stored origin, so its server is used, and normalizing strips the blanks and
  // brackets and lowers the case.
  EXPECT_EQ(entryPoolOriginHost(node(Json::object(), "vmess", std::nullopt, " [2001:DB8::1] ")), "2001:db8::1");
  EXPECT_EQ(entryPoolOriginHost(node({{"entry_pool_origin_host", "Stored.Example"}})), "stored.example");
  EXPECT_EQ(entryPoolOriginHost(node({{"entry_pool_origin_host", "a b"}})), std::nullopt);  // no fall-back
  // Blank text counts as no stored origin, unlike the invalid "a b" above, so the server is used
  // again.
  EXPECT_EQ(entryPoolOriginHost(node({{"entry_pool_origin_host", "  "}})), "origin.example");
}

TEST(EntryEndpointsTest, RewriteKeepsTheOriginName) {
  const EntryAddress entry{"203.0.113.7", 0, 1, false};
  // The empty host must be treated like a missing one, or the origin name would not be filled in
  // for the ws transport.
  const ServerNode ws = ServerNode::withEntryEndpoint(node({{"host", ""}}, "vmess", "ws"), entry);
  EXPECT_EQ(ws.server(), "203.0.113.7");
  EXPECT_EQ(ws.port(), 443);  // port 0: the origin port
  EXPECT_EQ(ws.settings()["host"], "origin.example");
  EXPECT_EQ(ws.settings()["sni"], "origin.example");
  EXPECT_EQ(ws.settings()["entry_pool_origin_host"], "origin.example");
  EXPECT_EQ(ws.settings()["entry_pool_origin_port"], 443);
  const ServerNode grpc = ServerNode::withEntryEndpoint(node(Json::object(), "vmess", "grpc"), entry);
  // grpc is not among the transports that get a host, while sni is filled in whatever the
  // transport.
  EXPECT_FALSE(grpc.settings().contains("host"));
  EXPECT_EQ(grpc.settings()["sni"], "origin.example");
  // Rewriting again keeps the first origin.
  const ServerNode twice = ServerNode::withEntryEndpoint(ws, EntryAddress{"198.51.100.1", 8443, 1, false});
  EXPECT_EQ(twice.settings()["entry_pool_origin_host"], "origin.example");
  // The entry brings its own port, which is dialled in place of the remembered origin port 443.
  EXPECT_EQ(twice.port(), 8443);
}

TEST(EntryEndpointsTest, BriselEndpointDomainOnlyForNames) {
  const EntryAddress entry{"203.0.113.7", 0, 1, false};
  const ServerNode byIp = ServerNode::withEntryEndpoint(
      node({{"endpoint", {{"domain", ""}}}}, "brisel", std::nullopt, "192.0.2.10", 9443), entry);
  // The origin is an IP address, so the empty domain is left alone.
  EXPECT_EQ(byIp.settings()["endpoint"]["domain"], "");
  EXPECT_EQ(byIp.settings()["endpoint"]["ip"], "203.0.113.7");
  // Entry port 0 resolves to the origin port, here 9443, and the endpoint object must carry the
  // resolved value and not the 0.
  EXPECT_EQ(byIp.settings()["endpoint"]["port"], 9443);
  const ServerNode byName = ServerNode::withEntryEndpoint(node({{"endpoint", Json::object()}}, "brisel"), entry);
  EXPECT_EQ(byName.settings()["endpoint"]["domain"], "origin.example");
}

TEST(EntryEndpointsTest, IpLiterals) {
  EXPECT_TRUE(isIpLiteral("192.0.2.1"));
  EXPECT_TRUE(isIpLiteral("2001:db8::1"));
  EXPECT_FALSE(isIpLiteral("host.example"));
  EXPECT_FALSE(isIpLiteral("1.2.3"));
}

}  // namespace
}  // namespace kq
