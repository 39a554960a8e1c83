/*
 * Turns a horizontal mouse drag into a delete or a tap. The child ignores the mouse, so this
 * widget receives the press, turns the movement into offset_, and decides on release. place()
 * moves the child by offset_, uncovering the background that paintEvent draws beneath it.
 */
#include "client/connection/ui/swipe_to_delete.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

constexpr int kTapSlop = 8;
constexpr qreal kDeleteShare = 0.4;

}  // namespace

SwipeToDelete::SwipeToDelete(QWidget* child, std::function<void()> onDelete, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), child_(child), onDelete_(std::move(onDelete)), onTap_(std::move(onTap)) {
  // Reparenting hands the child to this widget, which deletes it on its own destruction.
  child_->setParent(this);
  child_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QSize SwipeToDelete::sizeHint() const { return child_->sizeHint(); }

void SwipeToDelete::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  moved_ = false;
  pressX_ = event->position().x();
}

void SwipeToDelete::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  // Towards the leading edge: left in a left-to-right layout, right in a right-to-left one.
  const qreal towardsLeading = layoutDirection() == Qt::RightToLeft ? event->position().x() - pressX_
                                                                     : pressX_ - event->position().x();
  // Once set, this holds until the next press, so dragging out and back is not a tap. A drag the
  // wrong way counts too, although the clamp below keeps the card still.
  if (std::abs(towardsLeading) > kTapSlop) moved_ = true;
  offset_ = std::clamp(qRound(towardsLeading), 0, width());
  place();
}

void SwipeToDelete::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  // At a width of 320 the limit is 128 px: 128 deletes, 127 springs back.
  const bool completed = offset_ >= kDeleteShare * width();
  if (!completed) {
    offset_ = 0;
    place();
  }
  // The callbacks come last and no member is used after them. A completed swipe leaves the card
  // where it was let go.
  if (completed) {
    if (onDelete_) onDelete_();
  } else if (!moved_ && rect().contains(event->position().toPoint()) && onTap_) {
    onTap_();
  }
}

void SwipeToDelete::paintEvent(QPaintEvent*) {
  if (offset_ <= 0) return;
  const AppPalette palette = AppPalette::of();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), 14, 14);
  p.fillPath(box, toQColor(palette.danger, 0.18));
  const int side = 22;
  const int x = layoutDirection() == Qt::RightToLeft ? 20 : width() - 20 - side;
  p.drawPixmap(x, (height() - side) / 2, glyphPixmap(Glyph::trash, toQColor(palette.danger), side, devicePixelRatioF()));
}

void SwipeToDelete::resizeEvent(QResizeEvent*) { place(); }

void SwipeToDelete::place() {
  const int x = layoutDirection() == Qt::RightToLeft ? offset_ : -offset_;
  // The child keeps its full size and slides: an offset of 120 puts it at -120, or at 120 in a
  // right-to-left layout.
  child_->setGeometry(x, 0, width(), height());
  update();
}

}  // namespace kq
