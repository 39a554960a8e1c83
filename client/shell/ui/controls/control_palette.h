#pragma once
// App palette colours as Qt colours, for the shared controls' painting and style sheets.
#include <QtGui/QColor>

#include "client/shell/theme/app_theme.h"
#include "client/shell/theme/palettes.h"

namespace kq {

QColor toQColor(Color color);
QColor toQColor(Color color, double opacity);

}  // namespace kq
