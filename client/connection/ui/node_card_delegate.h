#pragma once
// Draws the node picker's cards and takes their presses: a press on the star toggles the favourite,
// anywhere else on the card selects the node. As list rows (the bottom sheet) the cards are 72
// high with a small gap below; as tiles (the side panel) 68 high, 4 apart, at most 430 wide.
#include <functional>
#include <string>

#include <QtWidgets/QStyledItemDelegate>

namespace kq {

class ServerNode;

class NodeCardDelegate : public QStyledItemDelegate {
 public:
  struct Parts {
    QRect card, name, subline, latency, star, check;
  };

  NodeCardDelegate(bool tiles, std::function<void(const ServerNode&)> onSelect,
                   std::function<void(const std::string&)> onToggleFavourite, QObject* parent = nullptr);

  // Where a row's card and its parts lie (mirrored in right-to-left layouts); `nameLines` is how
  // many lines the name takes.
  Parts partsOf(const QStyleOptionViewItem& option, int nameLines = 1) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  bool tiles_;
  std::function<void(const ServerNode&)> onSelect_;
  std::function<void(const std::string&)> onToggleFavourite_;
};

}  // namespace kq
