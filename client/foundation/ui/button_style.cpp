/*
 * Turns a ButtonStyle into a Qt style sheet and keeps a button's cursor matched to its enabled
 * state. styleSheet() writes the base rule from the fields that are set, then the hover, pressed
 * and disabled rules; applyButtonStyle() installs the result. The cursor is handled by an event
 * filter instead of the sheet, added once per button and owned by it.
 */
#include "client/foundation/ui/button_style.h"

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtWidgets/QAbstractButton>

namespace kq {
namespace {

// The text colour laid over the background at `amount`, as the overlay of a pressed surface.
QColor overlay(const QColor& background, const QColor& foreground, double amount) {
  // A straight blend per channel that keeps the background's alpha. With a green of 68 under white
  // text at 0.08, the result is 68 + 187 * 0.08, about 83.
  return QColor::fromRgbF(background.redF() + (foreground.redF() - background.redF()) * amount,
                          background.greenF() + (foreground.greenF() - background.greenF()) * amount,
                          background.blueF() + (foreground.blueF() - background.blueF()) * amount,
                          background.alphaF());
}

// Alpha comes first: opaque EF4444 is written as #ffef4444.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

class CursorFollowsEnabled : public QObject {
 public:
  using QObject::QObject;

 protected:
  // The event arrives after the state has changed, so isEnabled() already gives the new value.
  // Returning false lets the button react to it as well.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange) update(static_cast<QWidget*>(watched));
    return false;
  }

 public:
  static void update(QWidget* w) { w->setCursor(w->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor); }
};

}  // namespace

QString ButtonStyle::styleSheet() const {
  QString base = QStringLiteral("background: %1; color: %2; border: none;").arg(css(background), css(foreground));
  if (cornerRadius) base += QStringLiteral(" border-radius: %1px;").arg(*cornerRadius);
  if (padding) {
    // Style sheets list padding as top, right, bottom, left, whereas QMargins is built from left,
    // top, right, bottom.
    base += QStringLiteral(" padding: %1px %2px %3px %4px;")
                .arg(padding->top())
                .arg(padding->right())
                .arg(padding->bottom())
                .arg(padding->left());
  }
  if (fontPixelSize) base += QStringLiteral(" font-size: %1px;").arg(*fontPixelSize);
  if (fontWeight) base += QStringLiteral(" font-weight: %1;").arg(*fontWeight);
  QString sheet = QStringLiteral("QAbstractButton { %1 }").arg(base);
  sheet += QStringLiteral(" QAbstractButton:hover { background: %1; }").arg(css(overlay(background, foreground, 0.08)));
  // Must follow the hover rule: a pressed button is usually hovered too, and of equally specific
  // rules the last one wins.
  sheet += QStringLiteral(" QAbstractButton:pressed { background: %1; }").arg(css(overlay(background, foreground, 0.12)));
  // Without disabled colours the button keeps its normal ones, and gets no hover or press tint
  // while disabled.
  const QColor offBackground = disabledBackground.value_or(background);
  const QColor offForeground = disabledForeground.value_or(foreground);
  sheet += QStringLiteral(" QAbstractButton:disabled { background: %1; color: %2; }").arg(css(offBackground), css(offForeground));
  return sheet;
}

ButtonStyle buttonStyleFrom(QColor background, QColor foreground, std::optional<QColor> disabledBackground,
                            std::optional<QColor> disabledForeground) {
  ButtonStyle style;
  style.background = background;
  style.foreground = foreground;
  style.disabledBackground = disabledBackground;
  style.disabledForeground = disabledForeground;
  return style;
}

void applyButtonStyle(QAbstractButton* button, const ButtonStyle& style) {
  button->setStyleSheet(style.styleSheet());
  // Set on the widget, not in the sheet; a style without a minimum leaves the button's present one
  // in place.
  if (style.minimumSize) button->setMinimumSize(*style.minimumSize);
  // The property marks a button that already has the filter, so styling it again does not stack a
  // second one.
  if (!button->property("kqCursorFollowsEnabled").toBool()) {
    button->setProperty("kqCursorFollowsEnabled", true);
    button->installEventFilter(new CursorFollowsEnabled(button));
  }
  // The filter reacts only to later changes, so the cursor for the present state is set here.
  CursorFollowsEnabled::update(button);
}

}  // namespace kq
