#include "native/zuvavoroz/traffic_tags.h"

#include <gtest/gtest.h>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// The golden the client's own test pins too: a proxy outbound as the session document carries it,
// and the node tag the client derives from the node's outbound alone.
constexpr const char* kGoldenDocumentOutbound =
    R"({"c":"a2","s":{"vn":[{"a":"hk.example.net","p":443,"us":[{"i":"0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11","en":"none","fl":"xtls-rprx-vision"}]}],"ds":"UseIPv4"},)"
    R"("ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls","ts":{"sn":"hk.example.net"},"so":{"tcpFastOpen":true,"ki":30,"nd":true}},"kqCaps":["udp"],"t":"p0"})";
constexpr const char* kGoldenNodeOutbound =
    R"({"c":"a2","s":{"vn":[{"a":"hk.example.net","p":443,"us":[{"i":"0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11","en":"none","fl":"xtls-rprx-vision"}]}]},)"
    R"("ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"sc":"tls","ts":{"sn":"hk.example.net"},"so":{"tcpFastOpen":true}},"kqCaps":["udp"]})";
constexpr const char* kGoldenTag = "p_5f004c6566dfb3d5";

TEST(TrafficTags, GoldenNodeTagFromTheDocumentOutbound) {
  json outbound = json::parse(kGoldenDocumentOutbound);
  EXPECT_EQ(nodeOutboundOf(outbound).dump(), kGoldenNodeOutbound);
  EXPECT_EQ(nodeOutboundTag(outbound), kGoldenTag);
}

TEST(TrafficTags, DocumentAdditionsAreRemovedAndCreatedSectionsDisappear) {
  struct Row {
    const char* document;
    const char* node;
  };
  const Row rows[] = {
      // "ss" made by the document for a node without one, after the tag.
      {R"({"c":"b1","s":{"sv":[{"a":"s.lan","p":443}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}})",
       R"({"c":"b1","s":{"sv":[{"a":"s.lan","p":443}]}})"},
      // A chain hop's dial-through and an "s" that held only the strategy.
      {R"({"c":"a4","s":{"ds":"UseIPv4"},"t":"p0","proxySettings":{"tag":"chain-entry"}})", R"({"c":"a4"})"},
      // The node's own socket options stay, long names included.
      {R"({"c":"a1","ss":{"n":"tcp","so":{"tcpNoDelay":false,"ki":30}},"t":"chain-entry"})",
       R"({"c":"a1","ss":{"n":"tcp","so":{"tcpNoDelay":false}}})"},
      {R"({"c":"a1","t":"p0","connection_session_id":"s2"})", R"({"c":"a1"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nodeOutboundOf(json::parse(row.document)).dump(), row.node) << row.document;
  }
  EXPECT_TRUE(isProxyOutbound(json::parse(R"({"c":"b1"})")));
  EXPECT_FALSE(isProxyOutbound(json::parse(R"({"c":"b3","t":"d0"})")));
  EXPECT_FALSE(isProxyOutbound(json::parse(R"({"c":"b4","t":"x0"})")));
  EXPECT_FALSE(isProxyOutbound(json::array()));
}

TEST(TrafficTags, SnapshotNamesEveryOutboundAndEveryProxyAlsoByItsNode) {
  TrafficTags tags;
  json golden = json::parse(kGoldenDocumentOutbound);
  json lane = {{"c", "b1"}, {"s", {{"sv", {{{"a", "l.lan"}, {"p", 1080}}}}}}, {"t", "p2"}};
  tags.setDocument({{"O", {golden, lane, {{"c", "b3"}, {"t", "d0"}}, {{"c", "b4"}, {"t", "x0"}}}}});
  std::string laneTag = nodeOutboundTag(lane);
  json snapshot = tags.snapshot({{"proxy", {10, 20}}, {"p2", {1, 2}}, {"direct", {5, 6}}, {"other", {7, 8}}}, 23, 36, 1700000000);
  EXPECT_EQ(snapshot["snapshot_at_unix"], 1700000000);
  EXPECT_EQ(snapshot["total_upload_bytes"], 23);
  EXPECT_EQ(snapshot["total_download_bytes"], 36);
  auto counts = [](int64_t up, int64_t down) { return json{{"upload_bytes", up}, {"download_bytes", down}}; };
  const json& perTag = snapshot["per_tag"];
  EXPECT_EQ(perTag.size(), 7u) << perTag.dump();
  EXPECT_EQ(perTag["p0"], counts(10, 20));
  EXPECT_EQ(perTag[kGoldenTag], counts(10, 20));
  EXPECT_EQ(perTag["p2"], counts(1, 2));
  EXPECT_EQ(perTag[laneTag], counts(1, 2));
  EXPECT_EQ(perTag["d0"], counts(5, 6));
  EXPECT_EQ(perTag["x0"], counts(0, 0));     // no counter yet
  EXPECT_EQ(perTag["other"], counts(7, 8));  // an engine outbound the document does not name

  // A swap moves the proxy's traffic to the new node's tag; a lane of the same node adds up.
  json same = lane;
  same["t"] = "p0";
  tags.replaceOutbound(same);
  snapshot = tags.snapshot({{"proxy", {10, 20}}, {"p2", {1, 2}}}, 11, 22, 1700000001);
  EXPECT_FALSE(snapshot["per_tag"].contains(kGoldenTag));
  EXPECT_EQ(snapshot["per_tag"][laneTag], counts(11, 22));
}

}  // namespace
}  // namespace zuv
