#pragma once
// The node picker's list as a model: one row per node the picker shows, in the picker's order, over
// the shell's node list (never a copy of it, so a row always shows the node the shell holds now).
// Each row gives its card and its live rate line; the view repaints when the rate table changes,
// when a latency test delivers results and when the shell rebuilds.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QAbstractListModel>

#include "client/connection/home_inputs.h"
#include "client/connection/node_card.h"
#include "client/core/hubrin_traffic_rate.h"
#include "client/foundation/async/observable.h"

namespace kq {

class AppLocalizations;

// The local daemon's per-outbound rate table and its changes (HubrinTrafficRate in the app).
struct NodeRateSource {
  std::function<const TrafficRates&()> rates;
  std::function<Subscription(std::function<void()>)> watch;
};

class NodeListModel : public QAbstractListModel {
 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,  // "node_card_" + position from 1
    FavouriteKeyRole,            // "node_favorite_" + name
    SelectedRole,
    FavouriteRole,
    LatencyRole,   // the card's latency text
    RateLineRole,  // the live rate line, or nothing
  };

  NodeListModel(NodeRateSource rates, QObject* parent = nullptr);

  // The shown nodes are `order`'s positions in `state`'s list.
  void setState(const HomeNodeState& state, std::vector<std::size_t> order, const AppLocalizations& texts);
  // Every row again (latency results written in place).
  void refreshAll();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  const ServerNode* node(int row) const;
  NodeCard card(int row) const;
  std::optional<std::string> rateLine(int row) const;
  const HomeNodeState& state() const { return state_; }

 private:
  NodeRateSource rates_;
  Subscription ratesWatch_;
  HomeNodeState state_;
  std::vector<std::size_t> order_;
  const AppLocalizations* texts_ = nullptr;
};

}  // namespace kq
