#include "client/shell/ui/root/qt_theme.h"

#include <QtGui/QColor>
#include <QtGui/QHelpEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QToolTip>
#include <utility>

#include "client/shell/theme/app_style_sheet.h"

namespace kq {

namespace {

QColor qcolor(Color color) { return QColor::fromRgba(color.argb); }

class AppStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return 450;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// Qt keeps a tool tip up for a time that grows with its text; ours stays 3 s unless the widget
// chose its own duration.
class ToolTipDuration : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->toolTip().isEmpty() || widget->toolTipDuration() >= 0) return false;
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), widget->toolTip(), widget, {}, 3000);
    return true;
  }
};

}  // namespace

QPalette appQtPalette(const AppTheme& theme) {
  const ColorSet& cs = theme.colors;
  const AppPalette& p = theme.palette;
  QPalette qp;
  auto set = [&qp](QPalette::ColorRole role, Color color) { qp.setColor(QPalette::All, role, qcolor(color)); };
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
  const QColor disabled = qcolor(colorWithOpacity(cs.onSurface, 0.38));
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
    static bool once = false;
    if (!std::exchange(once, true)) {
      QApplication::setStyle(new AppStyle);
      QApplication::setFont(appFont());
      app->installEventFilter(new ToolTipDuration(app));
    }
    QApplication::setPalette(appQtPalette(*theme));
    app->setStyleSheet(QString::fromStdString(appStyleSheet(*theme)));
  }
  installAppTheme(theme);
}

}  // namespace kq
