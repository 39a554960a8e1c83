/*
 * Reduces the theme's list of card shadows to one and puts it on a widget as a drop shadow effect.
 */
#include "client/ui_kit/controls/card_shadow.h"

#include <algorithm>

#include <QtWidgets/QGraphicsDropShadowEffect>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

void applyShadow(QWidget* widget, const BoxShadow& shadow) {
  // An existing drop shadow is changed in place; another kind of effect is replaced, and Qt
  // deletes it.
  auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(widget->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsDropShadowEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setColor(toQColor(shadow.color));
  effect->setBlurRadius(shadow.blur);
  effect->setOffset(shadow.dx, shadow.dy);
}

void applyCardShadow(QWidget* widget) {
  const std::vector<BoxShadow> shadows = cardShadows(*currentAppTheme(), true);
  // Among equal blurs the first wins; an empty list leaves the widget untouched.
  const auto widest =
      std::max_element(shadows.begin(), shadows.end(), [](const BoxShadow& a, const BoxShadow& b) { return a.blur < b.blur; });
  if (widest != shadows.end()) applyShadow(widget, *widest);
}

}  // namespace kq
