#pragma once
// A card that a swipe from its trailing edge towards its leading edge deletes: while it is
// dragged, a danger-tinted box with a delete mark shows behind its trailing side; let go past
// 40 % of its width it calls onDelete, otherwise it springs back. A press that hardly moves is a tap.
#include <functional>

#include <QtWidgets/QWidget>

namespace kq {

class SwipeToDelete : public QWidget {
 public:
  SwipeToDelete(QWidget* child, std::function<void()> onDelete, std::function<void()> onTap, QWidget* parent = nullptr);

  // How far the card is dragged towards its leading edge, in pixels.
  int dragged() const { return offset_; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return child_->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return child_->heightForWidth(width); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QWidget* child_;
  std::function<void()> onDelete_;
  std::function<void()> onTap_;
  bool pressed_ = false;
  bool moved_ = false;
  qreal pressX_ = 0;
  int offset_ = 0;
};

}  // namespace kq
