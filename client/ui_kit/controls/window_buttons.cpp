/*
 * Paints two fixed-size buttons by hand and runs the caller's action on a click. Pointer enter and
 * leave events flip a hover flag and ask for a repaint, and the next paint event picks what to
 * draw from that flag. Neither button takes keyboard focus, so a click leaves it with the widget
 * that had it.
 */
#include "client/ui_kit/controls/window_buttons.h"

#include <QtGui/QPainter>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

WindowControlButton::WindowControlButton(const QString& id, const QString& tooltip, Color color, Glyph icon,
                                         std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), color_(color), icon_(icon) {
  setObjectName(id);
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  setFixedSize(28, 32);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  // The action is moved into the connection, which ends with the button. An empty one is skipped,
  // since calling an empty std::function throws.
  connect(this, &QAbstractButton::clicked, this, [fn = std::move(action)] {
    if (fn) fn();
  });
}

void WindowControlButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Centred in the button: 28 x 32 puts the circle's box at (8, 10), 12 px each way.
  const QRectF dot(width() / 2.0 - 6, height() / 2.0 - 6, 12, 12);
  p.setPen(QPen(toQColor(color_, 0.8), 0.5));
  p.setBrush(toQColor(color_));
  p.drawEllipse(dot);
  if (hovered_) {
    const QPixmap glyph = glyphPixmap(icon_, toQColor(kBlack, 0.5), 8, devicePixelRatioF());
    p.drawPixmap(QPointF(width() / 2.0 - 4, height() / 2.0 - 4), glyph);
  }
}

void WindowControlButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void WindowControlButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

CaptionButton::CaptionButton(const QString& name, Glyph icon, Kind kind, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), kind_(kind) {
  setToolTip(name);
  setAccessibleName(name);
  setFixedSize(46, 32);
  setFocusPolicy(Qt::NoFocus);
  connect(this, &QAbstractButton::clicked, this, [fn = std::move(action)] {
    if (fn) fn();
  });
}

void CaptionButton::paintEvent(QPaintEvent*) {
  // A press happens under the pointer, so a pressed button shows lit as well.
  const CaptionColors colors = currentAppTheme()->caption;
  const bool close = kind_ == Kind::close;
  QPainter p(this);
  if (hovered_) p.fillRect(rect(), toQColor(close ? colors.closeLit : colors.lit));
  // Only a hovered close button swaps its glyph colour; a plain one changes its background alone.
  const Color glyph = hovered_ && close ? colors.closeLitGlyph : colors.glyph;
  p.drawPixmap(QPointF(width() / 2.0 - 8, height() / 2.0 - 8), glyphPixmap(icon_, toQColor(glyph), 16, devicePixelRatioF()));
}

void CaptionButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void CaptionButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

}  // namespace kq
