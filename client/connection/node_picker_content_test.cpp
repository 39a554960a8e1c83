/*
 * Checks the picker's subtitle, view and message for combinations of node state, plan and
 * connection, and separately the filter's resulting positions. The first test goes through
 * NodePickerContent::of and looks only at how many nodes are shown; the second calls
 * filterAndOrder directly and compares the exact order.
 */
#include "client/connection/node_picker_content.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

const AppLocalizations& pickerEn() { return AppLocalizations::of(AppLocale::parse("en")); }

// Builds nodes that differ only in name and protocol, the two fields the filter reads.
std::shared_ptr<const std::vector<ServerNode>> list(std::vector<std::pair<std::string, std::string>> named) {
  auto nodes = std::make_shared<std::vector<ServerNode>>();
  for (auto& [name, protocol] : named)
    nodes->emplace_back("s.lan", name, 443, protocol, nlohmann::ordered_json::object(), "id");
  return nodes;
}

TEST(NodePickerContent, HeaderAndListViewForTheShellsState) {
  const auto three = list({{"HK 1", "vless"}, {"JP 2", "vmess"}, {"US 3", "trojan"}});
  const struct {
    const char* name;
    // Null is a state that has no node list at all; it is expected to behave like an empty one,
    // with "0 nodes available".
    std::shared_ptr<const std::vector<ServerNode>> nodes;
    bool refreshing, loadFailed, planExpired, connected;
    // The subtitle keeps counting all nodes whatever the query: "zz" matches none and "jp" one,
    // and both rows still expect 3.
    std::string query;
    const char* subtitle;
    NodeListView view;
    const char* message;
    // The expected length of order, which is 0 for every view but the list.
    std::size_t shown;
  } cases[] = {
      {"list", three, false, false, false, false, "", "3 nodes available", NodeListView::list, "", 3},
      {"refreshing connected", three, true, false, false, true, "", "Refresh Nodes… · Connected", NodeListView::list,
       "", 3},
      {"refreshing empty", nullptr, true, true, false, false, "", "Refresh Nodes…", NodeListView::loading, "", 0},
      {"load failed", nullptr, false, true, false, false, "", "Could not load nodes", NodeListView::loadFailure,
       "Could not load nodes", 0},
      {"load failed, plan expired", nullptr, false, true, true, false, "", "0 nodes available", NodeListView::message,
       "Your subscription has expired. Renew it to restore server access.", 0},
      {"empty", list({}), false, false, false, false, "", "0 nodes available", NodeListView::message,
       "No servers available", 0},
      {"nothing matches", three, false, false, false, false, "zz", "3 nodes available", NodeListView::message,
       "No servers match your search", 0},
      {"failed once, nodes kept", three, false, true, false, false, "jp", "3 nodes available", NodeListView::list, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeNodeState state;
    state.nodes = c.nodes;
    state.refreshing = c.refreshing;
    state.loadFailed = c.loadFailed;
    state.searchQuery = c.query;
    const NodePickerContent content = NodePickerContent::of(state, c.planExpired, c.connected, pickerEn());
    EXPECT_EQ(content.subtitle, c.subtitle);
    EXPECT_EQ(content.view, c.view);
    EXPECT_EQ(content.message, c.message);
    EXPECT_EQ(content.order.size(), c.shown);
  }
  // The Chinese subtitle has the same shape, the count followed by a space and the translated
  // text.
  HomeNodeState state;
  state.nodes = three;
  EXPECT_EQ(NodePickerContent::of(state, false, false, AppLocalizations::of(AppLocale::parse("zh"))).subtitle,
            "3 个可用节点");
}

TEST(NodePickerContent, FilterByNameThenProtocolFavouritesFirst) {
  // Names and protocols mix upper and lower case, and one name is not ASCII, so that case folding
  // and UTF-8 matching are both exercised.
  const auto nodes = list({{"HK Fast", "vless"}, {"Tokyo", "vless"}, {"hk slow", "trojan"}, {"Paris", "vmess"},
                           {"Berlin", "VLESS"}, {"香港 01", "hysteria2"}});
  const struct {
    // Surrounding blanks and case are ignored: "  HK " finds positions 0 and 2, and the favourite
    // "hk slow" puts 2 first.
    std::string query;
    std::vector<std::string> favourites;
    // "ess" occurs in no name but in the protocols vless and vmess, giving 0, 1, 3 and 4. A
    // favourite that does not match, like Paris for "nowhere", is not added.
    std::vector<std::size_t> order;
  } cases[] = {
      {"", {}, {0, 1, 2, 3, 4, 5}},
      {"", {"Paris", "Tokyo"}, {1, 3, 0, 2, 4, 5}},
      {"hk", {}, {0, 2}},
      {"  HK ", {"hk slow"}, {2, 0}},
      {"vless", {"Berlin"}, {4, 0, 1}},
      {"香港", {}, {5}},
      {"ess", {}, {0, 1, 3, 4}},
      {"nowhere", {"Paris"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NodePickerContent::filterAndOrder(*nodes, c.query, c.favourites), c.order) << "'" << c.query << "'";
}

}  // namespace
}  // namespace kq
