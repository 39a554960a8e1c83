/*
 * Picks the app palette for a widget by how light its own window colour is, and converts palette
 * colours to Qt's.
 */
#include "client/shell/ui/controls/control_palette.h"

#include <QtWidgets/QWidget>

#include "client/shell/theme/branding_theme.h"

namespace kq {

bool isLightWidget(const QWidget* widget) {
  const QPalette palette = widget ? widget->palette() : QPalette();
  // The threshold is inclusive: #808080 (about 0.502) is light, #7f7f7f (about 0.498) dark.
  return palette.color(QPalette::Window).lightnessF() >= 0.5;
}

AppPalette paletteFor(const QWidget* widget) {
  return AppPalette::fallback(BrandingTheme::instance().colorSetFor(isLightWidget(widget)), true);
}

// fromRgba keeps the alpha byte, which QColor's plain QRgb constructor would drop.
QColor toQColor(Color color) { return QColor::fromRgba(color.argb); }

QColor toQColor(Color color, double opacity) { return toQColor(colorWithOpacity(color, opacity)); }

}  // namespace kq
