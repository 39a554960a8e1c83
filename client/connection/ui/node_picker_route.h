#pragma once
// The node picker over the whole window: below 960 wide a bottom sheet (90 % of the height, black
// at 54 % behind it), else a side dialog 420 wide at the right edge (inset 96 from the top and 16
// from the right and bottom, black at 42 % behind it) that slides in from 8 % of the width while
// fading in. Both move in 250 ms, at once when animations are off. A press on the barrier or
// Escape closes it; it deletes itself once it has left.
#include <QtWidgets/QWidget>

#include "client/foundation/async/shared_task.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace kq {

class NodePickerPanel;

class NodePickerRoute : public QWidget {
 public:
  static constexpr int kSheetBelow = 960;

  // Takes the panel; the route's kind is the panel's.
  NodePickerRoute(QWidget* window, NodePickerPanel* panel);
  ~NodePickerRoute() override;

  // Done once the route is gone.
  SharedTask<void> closed() const { return closed_.future(); }
  void close();
  NodePickerPanel* panel() const { return panel_; }
  QWidget* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  NodePickerPanel* panel_;
  QWidget* body_;
  QGraphicsOpacityEffect* fade_ = nullptr;
  QVariantAnimation* motion_;
  qreal shown_ = 0;  // 0 away, 1 in place
  bool closing_ = false;
  Completer<void> closed_;
};

}  // namespace kq
