#include "client/connection/node_traffic_label.h"

#include <gtest/gtest.h>

#include "client/nodes/model/server_node.h"
#include "client/routing/outbound_builder.h"
#include "client/routing/outbound_tag.h"

namespace kq {
namespace {

class NodeTrafficLabelTest : public ::testing::Test {
 protected:
  void SetUp() override { setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode); }
  void TearDown() override { setNodeOutboundBuilder(nullptr); }

  static ServerNode node(const std::string& name, const std::string& protocol = "vless",
                         nlohmann::ordered_json settings = nlohmann::ordered_json::object()) {
    return ServerNode("s.lan", name, 443, protocol, std::move(settings), "0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11");
  }
};

TEST_F(NodeTrafficLabelTest, LooksTheNodesTagUpInTheRateTable) {
  const ServerNode hk = node("HK");
  const std::string tag = outboundTagForNode(hk);
  EXPECT_EQ(nodeOutboundTag(hk), tag);
  // The name plays no part in the outbound, so a renamed copy shares the tag.
  EXPECT_EQ(nodeOutboundTag(node("HK renamed")), tag);
  const struct {
    TrafficRates rates;
    std::optional<std::string> line;
  } cases[] = {
      {{}, std::nullopt},
      {{{"p_0000000000000000", {2048, 2048}}}, std::nullopt},
      {{{tag, {0, 0}}}, std::nullopt},
      {{{tag, {1024, 1572864}}}, "↑1 KB/s  ↓1.5 MB/s"},
      {{{tag, {0, 1023.6}}}, "↑0 B/s  ↓1024 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeTrafficLabel::text(hk, c.rates), c.line);
}

TEST_F(NodeTrafficLabelTest, ANodeWithoutAnOutboundHasNoLine) {
  // A wireguard node without its peer's public key cannot be built.
  const ServerNode broken = node("broken", "wireguard");
  EXPECT_EQ(nodeOutboundTag(broken), std::nullopt);
  EXPECT_EQ(NodeTrafficLabel::text(broken, {{"p_0000000000000000", {1, 1}}}), std::nullopt);
  setNodeOutboundBuilder(nullptr);  // and a node whose identity cannot be told either
  EXPECT_EQ(nodeOutboundTag(node("fresh", "trojan")), std::nullopt);
}

}  // namespace
}  // namespace kq
