#pragma once
// The labels the rule screens build their rows from: outside text (names, URLs, errors) shown as
// written, never as markup, in a size and weight of the screen's choice, starting where the
// layout reads from; tinted text; the rows' compact icon buttons; a page's floating buttons.
#include <QtGui/QFont>

class QToolButton;

#include "client/ui_kit/controls/directional_label.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

DirectionalLabel* plainRuleLabel(const QString& text, QWidget* parent, int pixelSize = 0,
                                 QFont::Weight weight = QFont::Normal);
void tintRuleText(QWidget* widget, Color color);
// A row's icon button 32 px wide, free of the app's 48 px minimum for tool buttons, so it leaves
// its row as tall as the row's texts make it; the caller gives its height or lets the row give it.
void makeCompactRuleButton(QToolButton* button);
// Lays `buttons` over the bottom trailing corner of `page`, 16 px from its edges, above its content.
void placeFloatingRuleButtons(QWidget* page, QWidget* buttons);

}  // namespace kq
