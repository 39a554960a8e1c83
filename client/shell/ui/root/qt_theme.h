#pragma once
// The theme handed to Qt: the application palette, the app font and the generated style sheet.
#include <QtGui/QFont>
#include <QtGui/QPalette>
#include <memory>

#include "client/ui_kit/theme/app_theme.h"

namespace kq {

QPalette appQtPalette(const AppTheme& theme);
// The app's families at the body size.
QFont appFont();

// Makes `theme` the app's theme: the current one for screens, and the palette, font and style
// sheet of the QApplication. Nothing happens when it is already applied. The first call also
// sets the app font and the tool tip timing: shown after 450 ms, for 3 s.
void applyAppTheme(const std::shared_ptr<const AppTheme>& theme);

}  // namespace kq
