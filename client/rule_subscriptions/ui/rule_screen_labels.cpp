/*
 * Gives the rule screens shared helpers that create or adjust a widget passed in and keep no state
 * of their own.
 */
#include "client/rule_subscriptions/ui/rule_screen_labels.h"

#include <QtWidgets/QToolButton>
#include <QtWidgets/QWidget>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

DirectionalLabel* plainRuleLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight) {
  auto* label = new DirectionalLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  // A pixelSize of 0 keeps the inherited size.
  if (pixelSize || weight != QFont::Normal) {
    QFont font = label->font();
    if (pixelSize) font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
  }
  return label;
}

void tintRuleText(QWidget* widget, Color color) {
  // Starting from the widget's own palette leaves its other colour roles as they were.
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, toQColor(color));
  p.setColor(QPalette::Text, toQColor(color));
  widget->setPalette(p);
}

void makeCompactRuleButton(QToolButton* button) {
  button->setAutoRaise(true);
  button->setStyleSheet(QStringLiteral("QToolButton { min-width: 32px; max-width: 32px; min-height: 0px;"
                                       " padding: 0px; border-radius: 8px; }"));
}

void placeFloatingRuleButtons(QWidget* page, QWidget* buttons) {
  buttons->adjustSize();
  const QSize size = buttons->sizeHint();
  // On a page 700 px wide, buttons 120 px wide start at 564, or at 16 right to left. The position
  // is computed once, so call again after the page resizes.
  const int x = page->layoutDirection() == Qt::RightToLeft ? 16 : page->width() - size.width() - 16;
  buttons->setGeometry(x, page->height() - size.height() - 16, size.width(), size.height());
  buttons->raise();
}

}  // namespace kq
