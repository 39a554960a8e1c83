#include "client/rule_subscriptions/ui/rule_screen_labels.h"

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

QLabel* plainRuleLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (pixelSize || weight != QFont::Normal) {
    QFont font = label->font();
    if (pixelSize) font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
  }
  return label;
}

void tintRuleText(QWidget* widget, Color color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, toQColor(color));
  p.setColor(QPalette::Text, toQColor(color));
  widget->setPalette(p);
}

}  // namespace kq
