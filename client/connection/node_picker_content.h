#pragma once
// What the node picker shows for the shell's node state: the header's subtitle and which list view
// stands below the search field (the load failure, a spinner, a message, or the filtered list with
// favourites first).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/home_inputs.h"

namespace kq {

class AppLocalizations;

enum class NodeListView { loadFailure, loading, message, list };

struct NodePickerContent {
  std::string subtitle;  // counts every node, not only those matching the search
  NodeListView view = NodeListView::message;
  std::string message;              // the message view's text
  std::vector<std::size_t> order;   // the list view's nodes, as positions in the node list

  // Positions of the nodes whose name, or else protocol, contains the trimmed query (ignoring case),
  // favourites first, each part in list order.
  static std::vector<std::size_t> filterAndOrder(const std::vector<ServerNode>& nodes, std::string_view query,
                                                 const std::vector<std::string>& favouriteNames);
  static NodePickerContent of(const HomeNodeState& state, bool planExpired, bool connected,
                              const AppLocalizations& texts);
};

}  // namespace kq
