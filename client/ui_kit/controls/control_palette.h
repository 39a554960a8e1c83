#pragma once
// App palette colours as Qt colours, for the shared controls' painting and style sheets.
#include <QtCore/QString>
#include <QtGui/QColor>

#include "client/ui_kit/theme/app_theme.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

QColor toQColor(Color color);
QColor toQColor(Color color, double opacity);
// The colour as a style sheet writes it ("#AARRGGBB"); with an opacity, that replaces its alpha.
QString cssColor(Color color);
QString cssColor(Color color, double opacity);

}  // namespace kq
