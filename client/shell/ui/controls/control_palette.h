#pragma once
// The app palette as the shared controls read it. The brightness is the one the widget's palette
// shows (the root app sets it from the theme mode); the colours are the theme's colour set for it.
#include <QtGui/QColor>

#include "client/shell/theme/palettes.h"

class QWidget;

namespace kq {

AppPalette paletteFor(const QWidget* widget);
bool isLightWidget(const QWidget* widget);
QColor toQColor(Color color);
QColor toQColor(Color color, double opacity);

}  // namespace kq
