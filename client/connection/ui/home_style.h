#pragma once
// What the home screen's widgets share: text conversion, label styling from the palette and the
// monospaced face of its figures.
#include <string>
#include <string_view>

#include <QtGui/QFont>
#include <QtWidgets/QLabel>

#include "client/shell/theme/colors.h"

namespace kq {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A label's colour, size and weight as a sheet rule of its own (the app sheet colours every label).
void styleLabel(QLabel* label, Color color, int pixelSize, int weight = 400);
// Text from the start edge of the layout's direction, whatever the text's own direction.
void alignToStart(QLabel* label);
// "Consolas" (its figures are all one width), falling back to the system's fixed face.
QFont figuresFont(int pixelSize, int weight = 500);

}  // namespace kq
