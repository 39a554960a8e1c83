#pragma once
// The theme's card shadow on a widget. Qt draws one effect per widget, so a card gets the most
// prominent of the theme's card shadows; a glow replaces it while it is shown.
#include <QtWidgets/QWidget>

#include "client/ui_kit/theme/app_theme.h"

namespace kq {

void applyShadow(QWidget* widget, const BoxShadow& shadow);
// The current theme's card shadow (the one with the widest blur).
void applyCardShadow(QWidget* widget);

}  // namespace kq
