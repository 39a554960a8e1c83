/*
 * Turns an app theme into the look of the whole Qt application and draws its check boxes and
 * switches. applyAppTheme is the way in: on the first call with an application it installs the
 * style, the font and the tool tip filter, and for each new theme it replaces the palette and the
 * style sheet before making the theme current. The style stores no colours; it asks for the
 * current theme at each paint, so it never has to be replaced when the theme changes.
 */
#include "client/shell/ui/root/qt_theme.h"

#include <QtGui/QColor>
#include <QtGui/QHelpEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QToolTip>
#include <utility>

#include "client/ui_kit/controls/scroll_area_accessibility.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {

namespace {

// Goes through fromRgba because QColor's constructor from a QRgb ignores the alpha, which would
// turn the faded colours of disabled controls opaque.
QColor qcolor(Color color) { return QColor::fromRgba(color.argb); }

// A switch is told from a plain check box only by its role property. Qt may call a style without a
// widget, and that counts as no switch.
bool isSwitch(const QWidget* widget) {
  return widget && widget->property(kThemeRole).toString() == QLatin1String(kRoleSwitch);
}

// Check boxes and switches in the theme's colours; the rest is the platform style's.
class AppStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return 450;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    // Layouts reserve this room for the indicator, and the drawing below scales to the rectangle
    // it is given: 40 by 22 for a switch, 18 by 18 for a check box.
    if (metric == PM_IndicatorWidth) return isSwitch(widget) ? 40 : 18;
    if (metric == PM_IndicatorHeight) return isSwitch(widget) ? 22 : 18;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const auto theme = currentAppTheme();
    // The helpers change the pen, the brush and, for a disabled box, the opacity. Saving here and
    // restoring below keeps that out of whatever is painted next, also when a helper returns
    // early.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (isSwitch(widget))
      drawSwitch(*theme, *option, *painter);
    else
      drawCheck(*theme, *option, *painter);
    painter->restore();
  }

 private:
  static void drawCheck(const AppTheme& theme, const QStyleOption& option, QPainter& painter) {
    const AppPalette& p = theme.palette;
    // The partial state of a three-state box counts as checked: it gets the same filled box, with
    // a dash instead of the tick.
    const bool checked = option.state & (State_On | State_NoChange);
    if (!(option.state & State_Enabled)) painter.setOpacity(0.38);
    // Inset by half the 1.5 pen so that the outline stays inside the rectangle: an 18 wide
    // indicator leaves a box of 16.5.
    const QRectF box = QRectF(option.rect).adjusted(0.75, 0.75, -0.75, -0.75);
    painter.setPen(QPen(qcolor(checked ? p.brand : p.border), 1.5));
    painter.setBrush(checked ? QBrush(qcolor(p.brand)) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(box, 5, 5);
    if (!checked) return;
    QPen mark(qcolor(theme.colors.onPrimary), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    const qreal w = box.width(), h = box.height();
    if (option.state & State_NoChange) {
      painter.drawLine(QPointF(box.left() + w * 0.25, box.center().y()), QPointF(box.right() - w * 0.25, box.center().y()));
      return;
    }
    // Fractions of the box, so the tick scales with it. In a 16.5 box it runs from (3.63, 8.58)
    // down to (6.93, 11.88) and up to (12.87, 4.95), measured from the top left corner.
    const QPointF points[] = {{box.left() + w * 0.22, box.top() + h * 0.52},
                              {box.left() + w * 0.42, box.top() + h * 0.72},
                              {box.left() + w * 0.78, box.top() + h * 0.30}};
    painter.drawPolyline(points, 3);
  }

  static void drawSwitch(const AppTheme& theme, const QStyleOption& option, QPainter& painter) {
    const AppPalette& p = theme.palette;
    const bool on = option.state & State_On;
    const bool enabled = option.state & State_Enabled;
    // Being disabled wins over being on for the track and the thumb, but not for the outline: a
    // disabled switch that is on keeps the brand outline, and its thumb keeps its place.
    const Color track = !enabled ? colorWithOpacity(p.raised, 0.72) : on ? p.brand : p.raised;
    const Color outline = on ? p.brand : p.border;
    const Color thumb = !enabled ? colorWithOpacity(p.textMuted, 0.65) : on ? theme.colors.onPrimary : p.textSecondary;
    const QRectF rect = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = rect.height() / 2;
    painter.setPen(QPen(qcolor(outline), 1));
    painter.setBrush(qcolor(track));
    painter.drawRoundedRect(rect, radius, radius);
    // The thumb sits at the end when on: the right in left-to-right layouts, the left otherwise.
    const bool atRight = on == (option.direction != Qt::RightToLeft);
    // Leaves 3 px around the thumb. At a height of 22 the rectangle is 21 high and the thumb 15
    // wide, so its centre lies 3 + 7.5 = 10.5 from the edge. That equals the corner radius, and
    // the thumb sits concentric with the rounded end.
    const qreal d = rect.height() - 6;
    const QPointF centre(atRight ? rect.right() - 3 - d / 2 : rect.left() + 3 + d / 2, rect.center().y());
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(thumb));
    painter.drawEllipse(centre, d / 2, d / 2);
  }
};

// Qt keeps a tool tip up for a time that grows with its text; ours stays 3 s unless the widget
// chose its own duration.
class ToolTipDuration : public QObject {
 public:
  using QObject::QObject;
  // Installed on the application, so it sees the events of every object in the main thread; the
  // type checks come first to let the rest through quickly and to make the cast below valid.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A negative duration is Qt's default and means that the widget chose none. Widgets with their
    // own duration or without a text are left to Qt's handling.
    if (widget->toolTip().isEmpty() || widget->toolTipDuration() >= 0) return false;
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), widget->toolTip(), widget, {}, 3000);
    // Consumes the event; otherwise the widget would go on to show the tip again with Qt's own
    // duration.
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
  // Has to follow the calls above, which write all colour groups and would overwrite it. Only the
  // three text roles fade; the backgrounds of disabled widgets stay as they are.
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
  // Pixels rather than points, so the font DPI of the screen does not change the size.
  font.setPixelSize(14);
  return font;
}

void applyAppTheme(const std::shared_ptr<const AppTheme>& theme) {
  static std::shared_ptr<const AppTheme> applied;
  // Themes are compared by pointer, so an equal theme in a new object is applied again. A null
  // theme leaves everything as it was.
  if (!theme || theme == applied) return;
  applied = theme;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    static bool once = false;
    // exchange returns the old value, so the block runs on the first pass only. The application
    // takes ownership of the style and, as its parent, of the filter.
    if (!std::exchange(once, true)) {
      QApplication::setStyle(new AppStyle);
      QApplication::setFont(appFont());
      app->installEventFilter(new ToolTipDuration(app));
      installScrollAreaAccessibility();
    }
    QApplication::setPalette(appQtPalette(*theme));
    app->setStyleSheet(QString::fromStdString(appStyleSheet(*theme)));
  }
  // Outside the block above, so the theme becomes current even without a QApplication.
  installAppTheme(theme);
}

}  // namespace kq
