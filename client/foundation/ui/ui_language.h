#pragma once
// The language questions screens ask of a widget: is the interface Chinese, which of an inline
// Chinese/English pair to show, and the scene name error notices are presented under.
#include <string>
#include <string_view>

class QWidget;

namespace kq {

// By the widget's locale; false without a widget.
bool isChineseUi(const QWidget* context);
std::string_view pickZhOrEn(const QWidget* context, std::string_view zh, std::string_view en);

// "ui-snackbar", followed by the current route's name when it is not "/" and matches
// ^[A-Za-z0-9/_-]{1,64}$. The route is the "kqRoute" property of the nearest widget, from the
// context up to its window, that has one.
std::string snackbarDiagSource(const QWidget* context);

}  // namespace kq
