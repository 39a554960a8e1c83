/*
 * Paints a fixed-size rounded box in three layers: the fill, the outline over it, and the glyph on
 * top. Sizes and colours are read from the look given at construction.
 */
#include "client/ui_kit/controls/outlined_icon_box.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

OutlinedIconBox::OutlinedIconBox(Look look, QWidget* parent) : QWidget(parent), look_(look) {
  setObjectName(QStringLiteral("outlined_icon_box"));
  setFixedSize(look_.boxSize, look_.boxSize);
}

// Read again at each paint, so the arrow follows a layout direction set after construction.
bool OutlinedIconBox::mirrored() const { return look_.icon == Glyph::back && layoutDirection() == Qt::RightToLeft; }

void OutlinedIconBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The outline's centre line sits half a pixel in, so the whole 1-pixel stroke lies inside the box.
  const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(outline, look_.cornerRadius, look_.cornerRadius);
  painter.fillPath(path, toQColor(look_.fillColor));
  painter.setPen(QPen(toQColor(look_.borderColor), 1));
  painter.drawPath(path);
  const QPixmap glyph =
      glyphPixmap(look_.icon, toQColor(look_.iconColor), look_.iconSize, devicePixelRatioF(), mirrored());
  // The same margin on both axes: (40 - 20) / 2 = 10 for the default look. An odd difference
  // rounds down, putting the spare pixel right and below.
  const int offset = (look_.boxSize - look_.iconSize) / 2;
  painter.drawPixmap(QPoint(offset, offset), glyph);
}

}  // namespace kq
