/*
 * Paints a button as a rounded card from the fill, border and radius given to setLook, sized by
 * the layout placed inside it and tinted by its pressed or hover state.
 */
#include "client/connection/ui/home_card_button.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLayout>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

HomeCardButton::HomeCardButton(QWidget* parent) : QAbstractButton(parent) {
  // Hover tracking makes Qt repaint on enter and leave, which the underMouse() tint in paintEvent
  // needs.
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void HomeCardButton::setLook(Color fill, Color border, qreal radius) {
  fill_ = fill;
  border_ = border;
  radius_ = radius;
  update();
}

void HomeCardButton::letPointerThrough() {
  // Marks the children that exist at the call, nested ones too; a widget added later would take
  // the clicks meant for the card.
  for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A button has no size of its own: its content's layout gives it.
QSize HomeCardButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(48, 48); }
QSize HomeCardButton::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(48, 48); }

void HomeCardButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // Half a pixel in from each edge centres the 1 px border on whole pixels; unshifted, half of it
  // would fall outside the widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  p.fillPath(shape, toQColor(fill_));
  const AppPalette palette = AppPalette::of();
  if (isDown()) p.fillPath(shape, toQColor(palette.textPrimary, 0.08));
  else if (underMouse()) p.fillPath(shape, toQColor(palette.textPrimary, 0.04));
  p.setPen(QPen(toQColor(border_), 1));
  p.drawPath(shape);
}

}  // namespace kq
