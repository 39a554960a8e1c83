#include "client/shell/ui/root/qt_theme.h"

#include <QtWidgets/QApplication>

#include "client/shell/theme/app_style_sheet.h"

namespace kq {

QPalette appQtPalette(const AppTheme& theme) {
  const ColorSet& cs = theme.colors;
  const AppPalette& p = theme.palette;
  QPalette qp;
  auto set = [&qp](QPalette::ColorRole role, Color color) { qp.setColor(QPalette::All, role, toQColor(color)); };
  set(QPalette::Window, p.background);
  set(QPalette::WindowText, p.textPrimary);
  set(QPalette::Base, p.raised);
  set(QPalette::AlternateBase, p.card);
  set(QPalette::Text, p.textPrimary);
  set(QPalette::PlaceholderText, p.textMuted);
  set(QPalette::Button, p.card);
  set(QPalette::ButtonText, cs.onSurface);
  set(QPalette::BrightText, p.danger);
  set(QPalette::Highlight, p.brand);
  set(QPalette::HighlightedText, cs.onPrimary);
  set(QPalette::Link, p.brand);
  set(QPalette::LinkVisited, p.brand);
  set(QPalette::ToolTipBase, cs.inverseSurface);
  set(QPalette::ToolTipText, cs.onInverseSurface);
  set(QPalette::Light, p.raised);
  set(QPalette::Midlight, p.raised);
  set(QPalette::Mid, p.border);
  set(QPalette::Dark, p.border);
  set(QPalette::Shadow, cs.shadow);
  const QColor disabled = toQColor(colorWithOpacity(cs.onSurface, 0.38));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    qp.setColor(QPalette::Disabled, role, disabled);
  return qp;
}

QFont appFont() {
  QFont font;
  QStringList families;
  for (const std::string& family : appFontFamilies()) families << QString::fromStdString(family);
  font.setFamilies(families);
  font.setPixelSize(14);
  return font;
}

void applyAppTheme(const std::shared_ptr<const AppTheme>& theme) {
  static std::shared_ptr<const AppTheme> applied;
  if (!theme || theme == applied) return;
  applied = theme;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setPalette(appQtPalette(*theme));
    QApplication::setFont(appFont());
    app->setStyleSheet(QString::fromStdString(appStyleSheet(*theme)));
  }
  installAppTheme(theme);
}

}  // namespace kq
