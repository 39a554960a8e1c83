/*
 * Styles the home screen's labels through style sheets of their own, and supplies their alignment
 * and the font for figures. styleLabel goes through setSheet, so repeating the same colour, size
 * and weight costs only a string comparison.
 */
#include "client/connection/ui/home_style.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QStyle>

namespace kq {

void setSheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

void styleLabel(QLabel* label, Color color, int pixelSize, int weight) {
  setSheet(label, QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: %3; background: transparent; }")
                           .arg(QString::fromStdString(color.hex()))
                           .arg(pixelSize)
                           .arg(weight));
}

void alignToStart(QLabel* label) {
  // visualAlignment turns leading into left or right, and AlignAbsolute keeps QLabel from
  // mirroring the result for right-to-left text.
  label->setAlignment(QStyle::visualAlignment(label->layoutDirection(), Qt::AlignLeading | Qt::AlignVCenter) |
                      Qt::AlignAbsolute);
}

QFont figuresFont(int pixelSize, int weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setFamilies({QStringLiteral("Consolas"), font.family()});
  font.setPixelSize(pixelSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

}  // namespace kq
