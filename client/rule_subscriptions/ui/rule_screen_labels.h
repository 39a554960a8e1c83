#pragma once
// The labels the rule screens build their rows from: outside text (names, URLs, errors) shown as
// written, never as markup, in a size and weight of the screen's choice, starting where the
// layout reads from; and tinted text.
#include <QtGui/QFont>

#include "client/ui_kit/controls/directional_label.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

DirectionalLabel* plainRuleLabel(const QString& text, QWidget* parent, int pixelSize = 0,
                                 QFont::Weight weight = QFont::Normal);
void tintRuleText(QWidget* widget, Color color);

}  // namespace kq
