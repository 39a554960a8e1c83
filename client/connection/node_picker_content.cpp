/*
 * Derives the node picker's subtitle and list view from the node state, the plan and the
 * connection. The subtitle is settled first, because it is needed in every view; an empty node
 * list then ends early with a failure, a spinner or a message, and only a non-empty list is
 * filtered. The order field is therefore filled only when the list view is chosen.
 */
#include "client/connection/node_picker_content.h"

#include <unordered_set>

#include <QtCore/QString>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Sorts the matches into favourites and the rest in one walk and joins the two, so each part keeps
// list order. With three nodes, the last a favourite, an empty query gives 2, 0, 1. Nodes sharing
// a favourite name all move to the front.
std::vector<std::size_t> NodePickerContent::filterAndOrder(const std::vector<ServerNode>& nodes, std::string_view query,
                                                           const std::vector<std::string>& favouriteNames) {
  // Lower-casing goes through QString so that letters outside ASCII are folded too.
  const QString q = QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size())).trimmed().toLower();
  const std::unordered_set<std::string> favourites(favouriteNames.begin(), favouriteNames.end());
  std::vector<std::size_t> first, rest;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ServerNode& node = nodes[i];
    if (!q.isEmpty() && !qs(node.name()).toLower().contains(q) && !qs(node.protocol()).toLower().contains(q)) continue;
    (favourites.count(node.name()) ? first : rest).push_back(i);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

NodePickerContent NodePickerContent::of(const HomeNodeState& state, bool planExpired, bool connected,
                                        const AppLocalizations& texts) {
  NodePickerContent c;
  const std::vector<ServerNode>& nodes = state.nodeList();
  // A running refresh takes precedence over an earlier load failure, here and in the choice of
  // view for an empty list.
  if (state.refreshing) {
    c.subtitle = std::string(texts.text(TextKey::refreshNodes)) + "…";
    if (connected) c.subtitle += " · " + std::string(texts.text(TextKey::connected));
  } else if (state.loadFailed && nodes.empty() && !planExpired) {
    c.subtitle = texts.text(TextKey::couldNotLoadNodes);
  } else {
    c.subtitle = std::to_string(nodes.size()) + " " + std::string(texts.text(TextKey::nodesAvailable));
  }

  // An expired plan explains an empty list better than a failed load, so it also suppresses the
  // load failure below.
  const std::string nothing(planExpired ? texts.text(TextKey::yourSubscriptionHasExpiredRenewIt)
                                        : texts.text(TextKey::noServersAvailable));
  if (nodes.empty()) {
    if (!state.refreshing && state.loadFailed && !planExpired) {
      c.view = NodeListView::loadFailure;
      c.message = texts.text(TextKey::couldNotLoadNodes);
    } else if (state.refreshing) {
      c.view = NodeListView::loading;
    } else {
      // The view keeps its default, message.
      c.message = nothing;
    }
    return c;
  }
  c.order = filterAndOrder(nodes, state.searchQuery, state.favouriteNames);
  if (c.order.empty()) {
    c.message = QString::fromStdString(state.searchQuery).trimmed().isEmpty()
                    ? nothing
                    : std::string(texts.text(TextKey::noServersMatchYourSearch));
    return c;
  }
  c.view = NodeListView::list;
  return c;
}

}  // namespace kq
