/*
 * Answers language questions from a widget's locale and builds the source name for snack bar
 * notices from the nearest route property.
 */
#include "client/foundation/ui/ui_language.h"

#include <QtCore/QLocale>
#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include "client/foundation/l10n/app_locale.h"

namespace kq {
namespace {

bool isRouteName(const std::string& route) {
  if (route.empty() || route.size() > 64) return false;
  for (char c : route) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool isChineseUi(const QWidget* context) { return context && isChineseUi(context->locale()); }

std::string_view pickZhOrEn(const QWidget* context, std::string_view zh, std::string_view en) {
  return isChineseUi(context) ? zh : en;
}

std::string snackbarDiagSource(const QWidget* context) {
  std::string source = "ui-snackbar";
  // The window is the last widget looked at; a dialog's parent beyond it is not asked.
  for (const QWidget* w = context; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    const QVariant route = w->property("kqRoute");
    if (!route.isValid()) continue;
    const std::string name = route.toString().toStdString();
    // The first route found decides even when rejected: "/nodes" gives "ui-snackbar/nodes", while
    // "/" adds nothing and ends the search.
    if (name != "/" && isRouteName(name)) source += name;
    break;
  }
  return source;
}

}  // namespace kq
