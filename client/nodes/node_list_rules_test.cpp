/*
 * Checks the node matching rules, the sampled list comparison and the scope token, mostly with
 * tables of small cases. The defaults of node() make two nodes equal, so a case states mainly what
 * differs. Comparisons through sameNodeIdentity need an outbound builder, which the fixture
 * installs around each of its tests; the scope token test stands outside the fixture.
 */
#include "client/nodes/node_list_rules.h"

#include <gtest/gtest.h>

#include "client/nodes/scope_token.h"
#include "client/routing/outbound_builder.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The default uuid keeps the name out of the field comparison; a case where names should count
// passes std::nullopt.
ServerNode node(std::string name, Json settings = Json::object(), std::string server = "a.example", int port = 443,
                std::optional<std::string> uuid = "id-1", std::string protocol = "vless") {
  return ServerNode(std::move(server), std::move(name), port, std::move(protocol), std::move(settings), std::move(uuid));
}

class NodeListRules : public ::testing::Test {
 protected:
  // The builder is set through a free function, not on a node, so it would outlive the test unless
  // TearDown cleared it.
  void SetUp() override { setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode); }
  void TearDown() override { setNodeOutboundBuilder(nullptr); }
};

TEST_F(NodeListRules, StableKeyTakesTheFirstNonBlankIdInItsOrder) {
  struct Case {
    Json settings;
    std::optional<std::string> key;
  };
  // A number is read as text, so 42 gives "42"; a blank or null value passes the turn to the next
  // key, and settings that are an array give none instead of an error.
  const Case cases[] = {
      {Json{{"node_id", 42}, {"id", "x"}}, "node_id:42"},
      {Json{{"node_id", "  "}, {"nodeId", " 7 "}, {"id", "x"}}, "nodeId:7"},
      {Json{{"node_id", nullptr}, {"id", "x"}}, "id:x"},
      {Json{{"hubrin_id", "h"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stableNodeKey(c.settings), c.key) << c.settings.dump();
}

TEST_F(NodeListRules, NodesMatchByHubrinIdThenStableKeyThenTheirFields) {
  struct Case {
    const char* name;
    ServerNode a, b;
    bool match;
  };
  // The order of the rules shows where two of them disagree: h1 against h2 is no match although
  // node_id is 5 on both sides. An id held by one side only is passed over, so hubrin_id h1
  // against id 9 falls through to the equal fields and matches.
  const Case cases[] = {
      {"same hubrin id, other servers", node("A", {{"hubrin_id", " h1 "}}, "a.example"),
       node("B", {{"hubrin_id", "h1"}}, "b.example"), true},
      {"hubrin ids decide over equal node ids", node("A", {{"hubrin_id", "h1"}, {"node_id", 5}}),
       node("A", {{"hubrin_id", "h2"}, {"node_id", 5}}), false},
      {"equal node ids, other servers", node("A", {{"node_id", 5}}, "a.example"), node("B", {{"node_id", "5"}}, "b.example"),
       true},
      {"node_id and id are different keys", node("A", {{"node_id", 5}}), node("A", {{"id", 5}}), false},
      {"hubrin id on one side, id on the other: fields", node("A", {{"hubrin_id", "h1"}}), node("A", {{"id", 9}}), true},
      {"a blank hubrin id counts as none", node("A", {{"hubrin_id", " "}, {"id", 1}}), node("A", {{"id", 2}}), false},
      {"fields with a uuid: names play no part", node("A"), node("B"), true},
      {"other port", node("A"), node("A", Json::object(), "a.example", 8443), false},
      {"other uuid", node("A"), node("A", Json::object(), "a.example", 443, "id-2"), false},
      {"other protocol", node("A"), node("A", Json::object(), "a.example", 443, "id-1", "trojan"), false},
      {"no uuids, same names", node("A", Json::object(), "a.example", 443, std::nullopt),
       node("A", Json::object(), "a.example", 443, std::nullopt), true},
      {"no uuids, other names", node("A", Json::object(), "a.example", 443, std::nullopt),
       node("B", Json::object(), "a.example", 443, std::nullopt), false},
      {"uuid on one side only", node("A"), node("A", Json::object(), "a.example", 443, std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodesMatch(c.a, c.b), c.match) << c.name;
    EXPECT_EQ(nodesMatch(c.b, c.a), c.match) << c.name << " (reversed)";
  }
}

TEST_F(NodeListRules, FindUniqueMatchGivesNoneForNoneOrSeveral) {
  const std::vector<ServerNode> list{node("A", {{"node_id", 1}}), node("B", {{"node_id", 2}}), node("B2", {{"node_id", 2}})};
  const ServerNode* one = findUniqueMatch(list, node("renamed", {{"node_id", 1}}));
  ASSERT_NE(one, nullptr);
  // Compares addresses: the result is the list's own element, not a copy.
  EXPECT_EQ(one, &list[0]);
  EXPECT_EQ(findUniqueMatch(list, node("B", {{"node_id", 2}})), nullptr);  // two matches
  EXPECT_EQ(findUniqueMatch(list, node("C", {{"node_id", 3}})), nullptr);
  EXPECT_EQ(findUniqueMatch({}, node("A")), nullptr);
}

// Each node gets its own server, so two calls with the same n give lists that agree position by
// position.
std::vector<ServerNode> numbered(std::size_t n) {
  std::vector<ServerNode> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(node("n" + std::to_string(i), Json::object(), "s" + std::to_string(i) + ".example"));
  return list;
}

TEST_F(NodeListRules, ListChangeIsSampledAtTheEndsAndTheQuarters) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> replaced;  // positions that get another server
    bool changed;
  };
  // For length 10 the sampled indexes are 0, 2, 5, 7 and 9 (10/4, 10/2 and 30/4 rounded down), so
  // the last row replaces all the others unnoticed. Up to length 5 the samples cover every
  // position.
  const Case cases[] = {
      {1, {}, false},       {1, {0}, true},       {2, {1}, true},      {3, {1}, true},
      {5, {1}, true},       {5, {2}, true},       {5, {3}, true},      {10, {1}, false},
      {10, {3}, false},     {10, {4}, false},     {10, {6}, false},    {10, {8}, false},
      {10, {0}, true},      {10, {2}, true},      {10, {5}, true},     {10, {7}, true},
      {10, {9}, true},      {10, {1, 3, 4, 6, 8}, false},
  };
  for (const auto& c : cases) {
    const std::vector<ServerNode> before = numbered(c.length);
    std::vector<ServerNode> after = numbered(c.length);
    for (std::size_t p : c.replaced) after[p] = node("n" + std::to_string(p), Json::object(), "other.example");
    EXPECT_EQ(nodeListChanged(before, after), c.changed) << c.length << " nodes, first replaced " << c.replaced.front();
  }
  // Renaming is no change of identity; a node the outbound builder rejects counts as changed.
  std::vector<ServerNode> renamed = numbered(3);
  // Position 1 is the sampled middle of three, so the renamed node really is compared.
  renamed[1] = node("renamed", Json::object(), "s1.example");
  EXPECT_FALSE(nodeListChanged(numbered(3), renamed));
  std::vector<ServerNode> broken = numbered(3);
  broken[0] = node("n0", {{"security", true}}, "s0.example");
  // A copy still counts as changed, because sameNodeIdentity gives false for a rejected node.
  const std::vector<ServerNode> brokenToo = broken;
  EXPECT_TRUE(nodeListChanged(broken, brokenToo));
}

// Issuing raises the counter, and a token holds only while its sequence is the newest; the second
// issue therefore retires the first although the other two arguments are the same.
TEST(ScopeTokenTest, MatchesOnlyTheNewestTokenOfTheSameSignInAndAirport) {
  std::int64_t counter = 0;
  const ScopeToken first = ScopeToken::issue(counter, 3, "air-1");
  EXPECT_EQ(first.sequence, 1);
  EXPECT_TRUE(ScopeToken::matches(counter, first, 3, "air-1"));
  EXPECT_FALSE(ScopeToken::matches(counter, first, 4, "air-1"));
  EXPECT_FALSE(ScopeToken::matches(counter, first, 3, "air-2"));
  const ScopeToken second = ScopeToken::issue(counter, 3, "air-1");
  EXPECT_FALSE(ScopeToken::matches(counter, first, 3, "air-1"));
  EXPECT_TRUE(ScopeToken::matches(counter, second, 3, "air-1"));
}

}  // namespace
}  // namespace kq
