#pragma once
// The labels the rule screens build their rows from: outside text (names, URLs, errors) shown as
// written, never as markup, in a size and weight of the screen's choice, and tinted text.
#include <QtGui/QFont>
#include <QtWidgets/QLabel>

#include "client/ui_kit/theme/palettes.h"

namespace kq {

QLabel* plainRuleLabel(const QString& text, QWidget* parent, int pixelSize = 0, QFont::Weight weight = QFont::Normal);
void tintRuleText(QWidget* widget, Color color);

}  // namespace kq
