/*
 * Checks the rules and exact text forms of ServerNode against a fake outbound builder. The fixture
 * installs the fake before each test and removes it afterwards, because the builder pointer
 * belongs to the whole process. A failure counter lets a test make the next build throw, which
 * exercises retry and fallback paths. Expected keys and digest inputs are written out literally,
 * so a change in member order, encoding or normalisation shows up as a mismatch.
 */
#include "client/nodes/model/server_node.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

#include "client/foundation/text/sha256_text.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// A stand-in for the routing layer's outbound: known protocols give a map whose keys arrive
// unsorted, with the caps under "kqCaps" when there are any; others give an empty map.
int g_failuresLeft = 0;
Json testOutbound(const ServerNode& node) {
  // Each failing build uses up one count, so a value of 1 makes exactly one build throw and the
  // next succeed.
  if (g_failuresLeft > 0) {
    --g_failuresLeft;
    throw std::runtime_error("inconsistent settings");
  }
  if (!node.isSupported()) return Json::object();
  Json out = {{"t", node.protocol()}, {"s", {{"port", node.port()}, {"address", node.server()}}}};
  // The path is handed on in whatever JSON shape it has, which lets a test place nested objects
  // and lists inside the identity key.
  if (node.settings().contains("path")) out["s"]["path"] = node.settings()["path"];
  if (!node.caps().empty()) out["kqCaps"] = node.caps();
  return out;
}

class ServerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { setNodeOutboundBuilder(&testOutbound); }
  void TearDown() override {
    setNodeOutboundBuilder(nullptr);
    // A test may end with a failure still pending, as the one on held keys does; without this
    // reset it would break the next test's first build.
    g_failuresLeft = 0;
  }
};

// Everything but name, settings and caps is fixed, so two nodes made here can differ only in those
// three.
ServerNode vmess(std::string name, Json settings = Json::object(), std::optional<Json> caps = std::nullopt) {
  return ServerNode("a.example", std::move(name), 443, "vmess", std::move(settings), "id-1", "0", "tcp", "auto",
                    std::move(caps));
}

TEST_F(ServerNodeTest, CapsAreNormalised) {
  // One unit over the limit of 64, so this tag must be dropped.
  const std::string long65(65, 'x');
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  std::string emoji17;  // 34 UTF-16 units in 17 code points: the limit counts units
  // These four bytes are one code point, U+1F600, which takes two UTF-16 units.
  for (int i = 0; i < 17; ++i) emoji17 += "\xF0\x9F\x98\x80";
  std::vector<std::string> first16;
  for (int i = 0; i < 16; ++i) first16.push_back("t" + std::to_string(i));
  const struct {
    Json input;
    std::vector<std::string> expected;
  } cases[] = {
      {Json::array({"a", "a", "", long65, "b"}), {"a", "b"}},
      {Json::array({1, "a"}), {}},
      {twenty, first16},
      {Json("[\"a\"]"), {}},                          // a JSON text is not parsed here
      {Json::array({" a ", "a"}), {" a ", "a"}},      // not trimmed
      {Json::array({std::string(64, 'y')}), {std::string(64, 'y')}},
      {Json::array({std::string(31, 'x') + emoji17, std::string(30, 'x') + emoji17}), {std::string(30, 'x') + emoji17}},
  };
  // The last case tells the ways of counting apart: 31 + 34 = 65 units is dropped and 30 + 34 = 64
  // is kept. Counting code points (48 and 47) would keep both, and counting bytes (99 and 98)
  // would drop both.
  for (const auto& c : cases) {
    // Each input goes in once as the argument and once through the settings, since both routes
    // must normalise alike.
    EXPECT_EQ(vmess("n", Json::object(), c.input).caps(), c.expected) << c.input.dump();
    EXPECT_EQ(vmess("n", Json{{"kqCaps", c.input}}).caps(), c.expected) << c.input.dump();
  }
  // A given caps value, even empty, wins over the settings.
  EXPECT_TRUE(vmess("n", Json{{"kqCaps", {"x"}}}, Json::array()).caps().empty());
  // Settings that are not an object become an empty map.
  EXPECT_TRUE(ServerNode("h", "n", 1, "vmess", Json::array()).settings().is_object());
}

TEST_F(ServerNodeTest, IpVersionReadsTheFirstNonNullSpelling) {
  // The order of spellings decides, not the order of members: with "ip_version" listed first and
  // "ip-version" second, the result is still the latter's "ipv4". The number 6 is read through its
  // text form.
  const struct {
    Json settings;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"ip_version", " IPv6 "}}, "ipv6"},
      {{{"ip-version", "DuAl"}}, std::nullopt},
      {{{"ipVersion", ""}}, std::nullopt},
      {{{"ip-version", nullptr}, {"ipVersion", "ipv4"}}, "ipv4"},
      {{{"ip_version", "ipv6"}, {"ip-version", "ipv4"}}, "ipv4"},
      {{{"ip_version", 6}}, "6"},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vmess("n", c.settings).ipVersion(), c.expected) << c.settings.dump();
}

TEST_F(ServerNodeTest, IdentityKeyGoldenForms) {
  // The key is persisted: these texts must never change.
  const struct {
    ServerNode node;
    std::string key;
  } cases[] = {
      {vmess("n"), R"({"hubrin_id":null,"ip_version":null,"outbound":{"s":{"address":"a.example","port":443},"t":"vmess"}})"},
      {vmess("n", {{"hubrin_id", 42}, {"ip_version", " IPv6 "}}, Json::array({"b", "a"})),
       R"({"hubrin_id":"42","ip_version":"ipv6","outbound":{"kqCaps":["b","a"],"s":{"address":"a.example","port":443},"t":"vmess"}})"},
      {ServerNode("x", "n", 1, "mystery", {{"hubrin_id", "h-1"}}),
       R"({"hubrin_id":"h-1","ip_version":null,"outbound":{}})"},
      // Keys in UTF-16 order: U+1F600 (a surrogate pair) sorts before U+E000, unlike byte order.
      {vmess("节点", {{"path", {{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}, {"Z", 3}, {"a", nullptr}}}}),
       "{\"hubrin_id\":null,\"ip_version\":null,\"outbound\":{\"s\":{\"address\":\"a.example\",\"path\":{\"Z\":3,\"a\":null,"
       "\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1},\"port\":443},\"t\":\"vmess\"}}"},
      {vmess("n", {{"path", Json::array({{{"b", 1}, {"a", 2.5}}, "\x01/é"})}}),
       "{\"hubrin_id\":null,\"ip_version\":null,\"outbound\":{\"s\":{\"address\":\"a.example\",\"path\":[{\"a\":2.5,\"b\":1},"
       "\"\\u0001/é\"],\"port\":443},\"t\":\"vmess\"}}"},
  };
  // In the second case the number 42 becomes "42" and " IPv6 " becomes "ipv6", while the caps keep
  // the order b, a because only object keys are sorted. The unsupported protocol yields an empty
  // outbound, so its server and port leave no trace in the key.
  for (const auto& c : cases) EXPECT_EQ(c.node.identityKey(), c.key);
}

TEST_F(ServerNodeTest, EqualityAndHashFollowTheIdentityKey) {
  const std::hash<ServerNode> hash;
  EXPECT_EQ(vmess("one"), vmess("two"));
  EXPECT_EQ(hash(vmess("one")), hash(vmess("two")));
  EXPECT_FALSE(vmess("n", Json::object(), Json::array({"a"})) == vmess("n", Json::object(), Json::array({"b"})));
  EXPECT_FALSE(vmess("n", {{"ip_version", "ipv4"}}) == vmess("n"));
  // An unsupported protocol builds an empty outbound, so only the id is left to compare, and 7 and
  // "7" have the same text form.
  EXPECT_EQ(ServerNode("a", "n", 1, "other", {{"hubrin_id", 7}}), ServerNode("b", "m", 2, "other", {{"hubrin_id", "7"}}));
  // A missing id is null in the key, which differs from "7".
  EXPECT_FALSE(ServerNode("a", "n", 1, "other", {{"hubrin_id", 7}}) == ServerNode("a", "n", 1, "other", Json::object()));
  // The first two differ only in name and collapse into one element; the third has an id of its
  // own, hence a size of 2.
  const std::unordered_set<ServerNode> set{vmess("one"), vmess("two"), vmess("three", {{"hubrin_id", 1}})};
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(ServerNodeTest, IdentityKeyFailureKeepsNothingAndIsComputedOnce) {
  g_failuresLeft = 1;
  ServerNode node = vmess("n");
  EXPECT_THROW(node.identityKey(), std::runtime_error);
  // The failed read stored nothing and used up the one failure, so this read builds the key anew.
  const std::string key = node.identityKey();
  g_failuresLeft = 1;  // held from now on: the builder is not asked again
  EXPECT_EQ(node.identityKey(), key);
  setNodeOutboundBuilder(nullptr);
  // A fresh node is needed here, because the earlier one would still answer from its held key.
  EXPECT_THROW(vmess("fresh").identityKey(), std::exception);
}

TEST_F(ServerNodeTest, ToClashMapFillsOnlyMissingMembers) {
  const struct {
    ServerNode node;
    Json expected;
  } cases[] = {
      {ServerNode("h.example", "Node", 8443, "trojan", {{"password", "p"}}, " pw "),
       {{"password", "p"}, {"name", "Node"}, {"type", "trojan"}, {"server", "h.example"}, {"port", 8443}, {"uuid", "pw"}}},
      {ServerNode("h", " ", 0, "vmess", {{"type", "vmess"}, {"port", ""}, {"server", " "}, {"uuid", 5}}, "u"),
       {{"type", "vmess"}, {"port", ""}, {"server", "h"}, {"uuid", 5}}},
      {ServerNode("", "n", 0, "", {{"port", nullptr}, {"kqCaps", "x"}}, "  ", std::nullopt, std::nullopt, std::nullopt,
                  Json::array({"c"})),
       {{"port", nullptr}, {"kqCaps", {"c"}}, {"name", "n"}}},
  };
  // ordered_json compares objects member by member in order, so the expected maps list the
  // original settings first and the added members after them. The cases also show that a uuid of 5
  // is not replaced by "u", and that a blank uuid adds nothing.
  for (const auto& c : cases) EXPECT_EQ(c.node.toClashMap(), c.expected) << c.node.toClashMap().dump();
}

TEST_F(ServerNodeTest, StableNodeIdPrefersAPanelIdElseDigestsTheIdentity) {
  struct Case {
    Json settings;
    std::string id;
  };
  // The cases cover trimming, then an inner blank that sends the search on to node_id, then the
  // length limit: 113 characters are refused under one key and 112 accepted under a later one.
  const Case cases[] = {
      {{{"hubrin_id", " hk-01 "}, {"id", "x"}}, "hubrin_id:hk-01"},
      {{{"hubrin_id", "has blank"}, {"node_id", 7}}, "node_id:7"},
      {{{"nodeId", "n.1:a_b"}}, "nodeId:n.1:a_b"},
      {{{"hubrin_id", std::string(113, 'a')}, {"id", std::string(112, 'b')}}, "id:" + std::string(112, 'b')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerNode("h.example", "n", 443, "vless", c.settings).stableNodeId(), c.id) << c.settings;

  const ServerNode node("h.example", "n", 443, "vless", Json::object(), "u-1");
  EXPECT_EQ(node.stableNodeId(), "sha256:" + sha256Hex(node.identityKey()));
  // The name is not part of the identity key, so renaming a node keeps its id.
  EXPECT_EQ(ServerNode("h.example", "renamed", 443, "vless", Json::object(), "u-1").stableNodeId(), node.stableNodeId());

  // Without an identity key the plain fields are digested.
  g_failuresLeft = 1;
  const ServerNode failing("h.example", "n", 443, "vless", Json{{"flow", "x"}}, "u-1");
  // The pending failure is spent inside this call, which does not retry the key. The expected text
  // therefore shows the fallback's own member order, with the settings whole under "raw".
  EXPECT_EQ(failing.stableNodeId(),
            "sha256:" + sha256Hex(R"({"protocol":"vless","address":"h.example","port":443,"uuid":"u-1","raw":{"flow":"x"}})"));
}

TEST_F(ServerNodeTest, AnEntryEndpointCopyDialsTheEndpointAndKeepsPresentingTheHost) {
  struct Case {
    const char* network;
    Json settings;
    std::optional<std::string> sni;  // expected afterwards
  };
  // A blank "sni" counts as unset and is filled with the origin host, a real one is kept, and tcp
  // gains none because it is not among the host-carrying transports.
  const Case cases[] = {
      {"ws", Json::object(), "origin.example"},
      {"xhttp", Json{{"sni", "  "}}, "origin.example"},
      {"h2", Json{{"sni", "cdn.example"}}, "cdn.example"},
      {"tcp", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the transport name to failure messages, since all rows share the same checks.
    SCOPED_TRACE(c.network);
    const ServerNode node("origin.example", "n", 443, "vless", c.settings, std::string("u"), std::nullopt,
                          std::string(c.network), std::string("tls"), Json::array({"a"}));
    const ServerNode moved = ServerNode::withEntryEndpoint(node, "203.0.113.9", 8443);
    EXPECT_EQ(moved.server(), "203.0.113.9");
    EXPECT_EQ(moved.port(), 8443);
    EXPECT_EQ(moved.name(), "n");
    EXPECT_EQ(moved.network(), c.network);
    EXPECT_EQ(moved.caps(), std::vector<std::string>{"a"});
    const auto sni = moved.settings().find("sni");
    if (c.sni) {
      // ASSERT ends the test on a missing member, so the end iterator is not dereferenced on the
      // next line.
      ASSERT_NE(sni, moved.settings().end());
      EXPECT_EQ(*sni, *c.sni);
    } else {
      EXPECT_EQ(sni, moved.settings().end());
    }
  }
}

}  // namespace
}  // namespace kq
