/*
 * Maps view rows to nodes through order_, which holds positions in state_'s node list. node()
 * resolves a row, and card(), rateLine() and data() build on it, so a row out of range ends as an
 * empty value in each. refreshAll, run by the rate watch and by setState when the rows stay the
 * same, has the views read the rows again.
 */
#include "client/connection/ui/node_list_model.h"

#include "client/connection/node_traffic_label.h"
#include "client/connection/ui/home_style.h"

namespace kq {

NodeListModel::NodeListModel(NodeRateSource rates, QObject* parent) : QAbstractListModel(parent), rates_(std::move(rates)) {
  if (rates_.watch) ratesWatch_ = rates_.watch([this] { refreshAll(); });
}

void NodeListModel::setState(const HomeNodeState& state, std::vector<std::size_t> order, const AppLocalizations& texts) {
  // Compared before order is moved away. With the same rows dataChanged is enough, and the view
  // keeps its current item, which a reset would drop.
  const bool sameRows = state.nodes == state_.nodes && order == order_;
  texts_ = &texts;
  if (sameRows) {
    state_ = state;
    refreshAll();
    return;
  }
  beginResetModel();
  state_ = state;
  order_ = std::move(order);
  endResetModel();
}

void NodeListModel::refreshAll() {
  // Without rows there is no range to report: the last index would be row -1.
  if (order_.empty()) return;
  Q_EMIT dataChanged(index(0), index(static_cast<int>(order_.size()) - 1));
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(order_.size());
}

const ServerNode* NodeListModel::node(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= order_.size()) return nullptr;
  const std::vector<ServerNode>& nodes = state_.nodeList();
  const std::size_t at = order_[static_cast<std::size_t>(row)];
  // The position is checked as well as the row: order {0, 5} over three nodes gives null for row
  // 1.
  return at < nodes.size() ? &nodes[at] : nullptr;
}

NodeCard NodeListModel::card(int row) const {
  const ServerNode* n = node(row);
  if (!n || !texts_) return {};
  return NodeCard::of(*n, static_cast<std::size_t>(row), state_, *texts_);
}

std::optional<std::string> NodeListModel::rateLine(int row) const {
  const ServerNode* n = node(row);
  if (!n || !rates_.rates) return std::nullopt;
  return NodeTrafficLabel::text(*n, rates_.rates());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!node(index.row())) return {};
  // Needs no card, so it is answered before one is built.
  if (role == RateLineRole) {
    const auto line = rateLine(index.row());
    return line ? QVariant(qs(*line)) : QVariant();
  }
  const NodeCard c = card(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return qs(c.name);
    case Qt::ToolTipRole: return qs(c.toolTip);
    case KeyRole: return qs(c.key);
    case FavouriteKeyRole: return qs(c.favouriteKey);
    case SelectedRole: return c.selected;
    case FavouriteRole: return c.favourite;
    case Qt::AccessibleDescriptionRole:
    case LatencyRole: return qs(c.latency.text);
    default: return {};
  }
}

}  // namespace kq
