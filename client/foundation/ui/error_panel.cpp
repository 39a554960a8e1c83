/*
 * Lays out a full-page error: an icon, the message, an optional copy button and an action button,
 * in a column of limited width inside a scroll area. The two factory functions differ only in the
 * Config they fill in, and the constructor does all the building. The clicks work from copies of
 * what they need, since the Config is gone once the constructor returns.
 */
#include "client/foundation/ui/error_panel.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/notice_views.h"
#include "client/foundation/ui/ui_language.h"

namespace kq {
ErrorPanel::ErrorPanel(Config config, QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("page_error_panel"));
  // Lets the body grow to the size of the viewport, which gives the stretches room to centre the
  // column; when the content needs more height, the area scrolls.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  const NoticeColors colors = NoticeViews::colorsFor(parent);
  auto* body = new QWidget(this);
  auto* outer = new QVBoxLayout(body);
  outer->addStretch(1);
  auto* column = new QWidget(body);
  // Centred between stretches, not by alignment: an aligned item is given the height its texts
  // need at the panel's full width, which cut off the last wrapped line and the icon.
  column->setMaximumWidth(420);
  // Expanding makes the column take the width on offer up to its maximum instead of stopping at
  // the width its texts prefer.
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(column);
  layout->setSpacing(12);
  auto* icon = new QLabel(column);
  icon->setPixmap(tintedGlyph(config.glyph, config.muted ? colors.textMuted : colors.danger, 64, 32, 0.12, devicePixelRatioF()));
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* message = new QLabel(config.message, column);
  message->setObjectName(QStringLiteral("page_error_message"));
  message->setTextFormat(Qt::PlainText);  // a server's markup is shown as written
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignHCenter);
  QFont font = message->font();
  font.setWeight(QFont::DemiBold);
  message->setFont(font);
  QPalette textPalette = message->palette();
  textPalette.setColor(QPalette::WindowText, colors.textPrimary);
  message->setPalette(textPalette);
  layout->addWidget(message);
  if (config.offerCopy) {
    // Asking for the button is not enough: a message with no mapped error text gets none, so there
    // is no button with nothing to copy.
    if (auto mapped = mappedErrorText(config.message.toStdString())) {
      const bool chinese = isChineseUi(this);  // its parent's language, else the app's
      auto* copy = new QPushButton(glyphIcon(Glyph::copy, colors.textSecondary, 16),
                                   QString::fromUtf8(chinese ? "复制诊断码" : "Copy diagnostic code"), column);
      copy->setObjectName(QStringLiteral("page_error_copy_diagnostic_code"));
      copy->setFlat(true);
      // The text is captured by value, because mapped ends with this block while the button lives
      // on.
      connect(copy, &QPushButton::clicked, copy, [code = *mapped] { copyDiagnosticCode(code); });
      layout->addWidget(copy, 0, Qt::AlignHCenter);
    }
  }
  auto* action = new QPushButton(glyphIcon(Glyph::refresh, colors.textPrimary, 18), config.actionLabel, column);
  action->setObjectName(config.actionKey);
  action->setMinimumSize(48, 48);
  // An empty std::function throws when called, so a panel given no action has a button that does
  // nothing.
  connect(action, &QPushButton::clicked, action, [fn = config.action] {
    if (fn) fn();
  });
  layout->addWidget(action, 0, Qt::AlignHCenter);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  // At 100 to 1 the column takes nearly all of a narrow panel. Once it reaches 420, the side
  // stretches share what is left: in a panel 800 wide, roughly 190 on each side.
  centre->addWidget(column, 100);
  centre->addStretch(1);
  outer->addLayout(centre);
  outer->addStretch(1);
  // Comes last because a scroll area needs the widget's layout in place before it is handed over;
  // from here on the area owns the body.
  setWidget(body);
}

ErrorPanel* ErrorPanel::general(const QString& message, const QString& actionLabel, std::function<void()> action,
                                const QString& actionKey, QWidget* parent) {
  // The values follow the order of Config's fields: false keeps the icon in the danger colour, and
  // the closing true offers the copy button where the message allows it.
  return new ErrorPanel({Glyph::errorMark, false, message, actionLabel, std::move(action), actionKey, true}, parent);
}

ErrorPanel* ErrorPanel::announcements(const QString& message, const QString& actionLabel,
                                      std::function<void()> action, QWidget* parent) {
  // A quieter variant: the icon takes the muted colour, the action button's object name is fixed,
  // and no copy button is offered even if the message carries a code.
  return new ErrorPanel({Glyph::infoMark, true, message, actionLabel, std::move(action),
                         QStringLiteral("announcement_refresh_button"), false},
                        parent);
}

}  // namespace kq
