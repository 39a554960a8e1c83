/*
 * Converts palette colours through fromRgba, which keeps the alpha that fromRgb would drop, and
 * names them with that alpha included.
 */
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

QColor toQColor(Color color) { return QColor::fromRgba(color.argb); }

QColor toQColor(Color color, double opacity) { return toQColor(colorWithOpacity(color, opacity)); }

QString cssColor(Color color) { return toQColor(color).name(QColor::HexArgb); }

QString cssColor(Color color, double opacity) { return toQColor(color, opacity).name(QColor::HexArgb); }

}  // namespace kq
