/*
 * Checks the strings, keys and flags that node cards, the latency text and the selected-route
 * summary derive from nodes and a HomeNodeState. Nodes are built in memory and the texts come from
 * the English or Chinese localisation, so the expected values are exact user-visible strings. The
 * latency text is tested on its own in both forms, then again through the card and the summary
 * that contain it.
 */
#include "client/connection/node_card.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

const AppLocalizations& cardEn() { return AppLocalizations::of(AppLocale::parse("en")); }

ServerNode node(const std::string& name, const std::string& protocol = "vless", nlohmann::ordered_json settings = {}) {
  // The default argument is a JSON null, so the node is given an empty object in its place.
  return ServerNode("s.lan", name, 443, protocol, settings.is_null() ? nlohmann::ordered_json::object() : settings, "id");
}

TEST(NodeLatencyText, CardAndSelectedRouteForms) {
  const struct {
    const char* name;
    // None stands for a node without a measurement and -1 for a failed one, whose wording then
    // depends on the two flags below.
    std::optional<int> ms;
    std::optional<bool> degraded;
    bool targetSide;
    // Scales a measured value, 40 at 1.5 giving 60, while a multiplier of 0.0 is ignored and
    // leaves 40. A measured 0 is raised to 1.
    std::optional<double> multiplier;
    // The forms differ in spacing, "42ms" against "42 ms", and in two states: an untested node has
    // a dash on the card but no route text, and a timeout is named on the card but is a dash on
    // the route.
    std::optional<LatencyText> card, route;
  } cases[] = {
      {"untested", std::nullopt, std::nullopt, false, std::nullopt, LatencyText{"—"}, std::nullopt},
      {"degraded", -1, true, false, std::nullopt, LatencyText{"Available (limited speed test)", HomeTone::warning},
       LatencyText{"Available (limited speed test)", HomeTone::warning}},
      {"target side", -1, false, true, std::nullopt, LatencyText{"Slow", HomeTone::warning},
       LatencyText{"Slow", HomeTone::warning}},
      {"timeout", -1, std::nullopt, false, std::nullopt, LatencyText{"Timeout", HomeTone::danger}, LatencyText{"—"}},
      {"measured", 42, std::nullopt, false, std::nullopt, LatencyText{"42ms"}, LatencyText{"42 ms"}},
      {"zero", 0, std::nullopt, false, std::nullopt, LatencyText{"1ms"}, LatencyText{"1 ms"}},
      {"multiplied", 40, std::nullopt, false, 1.5, LatencyText{"60ms"}, LatencyText{"60 ms"}},
      {"bad multiplier", 40, std::nullopt, false, 0.0, LatencyText{"40ms"}, LatencyText{"40 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerNode n = node("HK");
    n.latencyMs = c.ms;
    n.latencyDegraded = c.degraded;
    n.targetSideFailure = c.targetSide;
    EXPECT_EQ(nodeLatencyText(n, c.multiplier, LatencyForm::card, cardEn()), c.card);
    EXPECT_EQ(nodeLatencyText(n, c.multiplier, LatencyForm::selectedRoute, cardEn()), c.route);
  }
}

TEST(NodeCard, MatchesSelectionAndFavouritesByName) {
  // Two nodes share a name and differ in protocol, which tells matching by name apart from
  // matching by the whole node.
  auto nodes = std::make_shared<std::vector<ServerNode>>(
      std::vector<ServerNode>{node("HK 01 | 1.5x"), node("HK 01 | 1.5x", "trojan"), node("JP", "vmess")});
  HomeNodeState state;
  state.nodes = nodes;
  state.selectedNode = (*nodes)[1];
  state.favouriteNames = {"JP"};
  const NodeCard first = NodeCard::of((*nodes)[0], 0, state, cardEn());
  const NodeCard twin = NodeCard::of((*nodes)[1], 1, state, cardEn());
  const NodeCard jp = NodeCard::of((*nodes)[2], 2, state, cardEn());
  EXPECT_TRUE(first.selected);
  // Only the second node was selected, yet its namesake is marked as well.
  EXPECT_TRUE(twin.selected);
  EXPECT_FALSE(jp.selected);
  // The multiplier is taken from the node's name; "JP" carries none, so its subline is the
  // protocol alone.
  EXPECT_EQ(first.subline, "VLESS  ·  1.5x");
  EXPECT_EQ(jp.subline, "VMESS");
  // Card keys count from 1, so position 0 gives node_card_1, while the favourite key is built from
  // the name.
  EXPECT_EQ(first.key, "node_card_1");
  EXPECT_EQ(jp.key, "node_card_3");
  EXPECT_EQ(jp.favouriteKey, "node_favorite_JP");
  EXPECT_TRUE(jp.favourite);
  EXPECT_EQ(jp.favouriteToolTip, "Remove from favorites");
  EXPECT_EQ(first.favouriteToolTip, "Add to favorites");
  EXPECT_EQ(first.toolTip, "Select HK 01 | 1.5x");
  EXPECT_EQ(first.latency.text, "—");
}

TEST(SelectedRouteSummary, NodeOrTheRequestToPickOne) {
  HomeNodeState state;
  SelectedRouteSummary none = SelectedRouteSummary::of(state, cardEn());
  EXPECT_EQ(none.title, "Please select a route first");
  EXPECT_FALSE(none.hasNode);
  EXPECT_TRUE(none.protocol.empty());
  EXPECT_FALSE(none.latency);

  ServerNode picked = node("Tokyo", "hysteria2");
  picked.latencyMs = 88;
  state.selectedNode = picked;
  const SelectedRouteSummary some = SelectedRouteSummary::of(state, cardEn());
  EXPECT_EQ(some.title, "Tokyo");
  EXPECT_EQ(some.protocol, "HYSTERIA2");
  EXPECT_EQ(some.latency, (LatencyText{"88 ms"}));
  // A node's name is shown as it is in either language; only the request to pick a route is
  // translated.
  EXPECT_EQ(SelectedRouteSummary::of(state, AppLocalizations::of(AppLocale::parse("zh"))).title, "Tokyo");
  EXPECT_EQ(SelectedRouteSummary::of(HomeNodeState{}, AppLocalizations::of(AppLocale::parse("zh"))).title,
            "请先选择一条线路");
}

}  // namespace
}  // namespace kq
