#pragma once
// What the home screen's widgets share: text conversion, label styling from the palette and the
// monospaced face of its figures.
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QLocale>
#include <QtGui/QFont>
#include <QtWidgets/QLabel>

#include "client/ui_kit/theme/colors.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A style sheet of the widget's own, set only when it differs: every new sheet polishes the
// widget again, and the shell rebuilds the screen often.
void setSheet(QWidget* widget, const QString& sheet);
// A label's colour, size and weight as a sheet rule of its own (the app sheet colours every label).
void styleLabel(QLabel* label, Color color, int pixelSize, int weight = 400);
// Text from the start edge of the layout's direction, whatever the text's own direction.
void alignToStart(QLabel* label);
// What a widget last showed: its inputs with the theme, language and direction they were shown in.
// The shell rebuilds the screen on every change of its state, and every new pixmap, sheet or paint
// of a widget under the open node picker repaints the window below it: widgets redo their work
// only when this says their inputs changed.
template <typename T>
class ShownState {
 public:
  // True (and kept) when `state` differs from what `widget` last showed.
  bool update(const QWidget* widget, const T& state) {
    Key key{state, AppPalette::of(), widget->locale().name(), widget->layoutDirection()};
    if (key_ && *key_ == key) return false;
    key_ = std::move(key);
    return true;
  }

 private:
  struct Key {
    T state;
    AppPalette palette;
    QString locale;
    Qt::LayoutDirection direction;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> key_;
};

// "Consolas" (its figures are all one width), falling back to the system's fixed face.
QFont figuresFont(int pixelSize, int weight = 500);

}  // namespace kq
