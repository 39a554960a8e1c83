/*
 * Pins down which capability documents qualify for TCP chaining and when two nodes share a chain
 * exit key. Apart from the cases without a usable block, the qualification table takes one
 * qualifying block and sets a single field, so a wrong result points at that field. The key test
 * compares nodes that differ in one part, then covers both ways to get no key: an outbound nested
 * too deep and a rejection by the builder.
 */
#include "client/nodes/chain_exit.h"

#include <gtest/gtest.h>

#include "client/nodes/share_links.h"
#include "client/routing/outbound_builder.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Holds the values supportsTcpChain() asks for, with max_hops exactly at the lower limit of 2, so
// lowering it by one is enough to fail.
ordered_json fullBlock() {
  return {{"schema_version", "1.0"}, {"supported", true}, {"config_field", "proxySettings.tag"}, {"max_hops", 2},
          {"tcp", true},           {"udp", false},      {"fail_closed", true}};
}

TEST(OutboundChainCapability, OnlyFailClosedTcpChainingQualifies) {
  struct Case {
    const char* name;
    std::optional<ordered_json> document;
    bool supports;
  };
  // Works on a fresh copy of the qualifying block, so cases do not affect each other. A null value
  // leaves the key in place with nothing in it, which is how the "tcp missing" case is made.
  const auto with = [](const char* key, ordered_json value) {
    ordered_json block = fullBlock();
    block[key] = std::move(value);
    return std::optional<ordered_json>(ordered_json{{"outbound_chain", block}});
  };
  // The hop cases show that numbers and texts are read differently: the number 2.9 is truncated to
  // 2 and qualifies, while the text "2.0" is not a whole decimal integer, gives 0 and fails.
  const Case cases[] = {
      {"everything fits", with("tcp", true), true},
      {"no document", std::nullopt, false},
      {"no block", ordered_json{{"schema_version", 1}}, false},
      {"block not a map", ordered_json{{"outbound_chain", "yes"}}, false},
      {"udp over every chain", with("udp", true), false},
      {"one hop", with("max_hops", 1), false},
      {"hops as the text 2", with("max_hops", "2"), true},
      {"hops as the text 2.0", with("max_hops", "2.0"), false},
      {"hops as 2.9", with("max_hops", 2.9), true},
      {"supported as a text", with("supported", "true"), false},
      {"fail open", with("fail_closed", false), false},
      {"schema as the number 1.0", with("schema_version", 1.0), true},
      {"schema as the number 1", with("schema_version", 1), false},
      {"other config field", with("config_field", "dialerProxy"), false},
      {"tcp missing", with("tcp", nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutboundChainCapability::parse(c.document).supportsTcpChain(), c.supports) << c.name;

  const auto defaults = OutboundChainCapability::parse(std::nullopt);
  EXPECT_EQ(defaults.schemaVersion, "");
  EXPECT_EQ(defaults.maxHops, 0);
  EXPECT_TRUE(defaults.udpExitProtocols.empty());
  ordered_json block = fullBlock();
  // The number 5 and the null are dropped because they are not strings; the other two keep their
  // order and come out trimmed and in lower case.
  block["udp_exit_protocols"] = {" Shadowsocks ", 5, "TROJAN", nullptr};
  block["schema_version"] = nullptr;
  const auto parsed = OutboundChainCapability::parse(ordered_json{{"outbound_chain", block}});
  EXPECT_EQ(parsed.udpExitProtocols, (std::vector<std::string>{"shadowsocks", "trojan"}));
  EXPECT_EQ(parsed.schemaVersion, "");
  // Values that are not numbers go through their text: " 4 " is trimmed to 4, while "0x10" stops
  // at the x and, like the boolean, gives 0.
  for (const auto& [value, want] : std::vector<std::pair<ordered_json, std::int64_t>>{
           {3, 3}, {-2.7, -2}, {" 4 ", 4}, {"0x10", 0}, {true, 0}, {nullptr, 0}, {ordered_json::array(), 0}})
    EXPECT_EQ(OutboundChainCapability::readInt(value), want) << value.dump();
}

TEST(ChainExitKey, FollowsTheOutboundAndSkipsNodesItCannotName) {
  // The other two links each change one part of this one: the name after the # or the port.
  const auto node = parseShareLinks("vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#a").at(0);
  const auto renamed = parseShareLinks("vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#b").at(0);
  const auto moved = parseShareLinks("vless://11111111-2222-3333-4444-555555555555@exit.test:8443?security=none#a").at(0);
  const auto key = chainExitKey(node);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(chainExitKey(renamed), key);  // the name is not part of the outbound
  EXPECT_NE(chainExitKey(moved), key);

  // Headers reach the outbound as given: nested past what a document may hold, the node has no key.
  const auto withHeaders = [](int depth) {
    ordered_json headers = "x";
    // Each turn wraps the value in one more map, so a depth of 8 puts eight maps around the text
    // "x".
    for (int i = 0; i < depth; ++i) headers = ordered_json{{"h", headers}};
    return ServerNode("deep.test", "deep", 443, "vless", ordered_json{{"headers", headers}, {"network", "xhttp"}},
                      "11111111-2222-3333-4444-555555555555", std::nullopt, "xhttp", "none");
  };
  EXPECT_TRUE(chainExitKey(withHeaders(8)));
  EXPECT_FALSE(chainExitKey(withHeaders(600)));
  // The builder's rejection gives no key either.
  EXPECT_FALSE(chainExitKey(ServerNode("x.test", "bad", 443, "vless", ordered_json{{"path", 5}, {"network", "ws"}},
                                       "11111111-2222-3333-4444-555555555555", std::nullopt, "ws", "none")));
}

}  // namespace
}  // namespace kq
