/*
 * Builds the surface, buttons and two ready-made bodies for dialogs. Colours are read from the
 * palette at construction and written into style sheets or the spinner, so nothing here updates
 * them if the palette changes later. The two build functions pass the dialog on as parent of the
 * outer widget they return, but neither add it to a layout nor show it; that is left to the
 * caller.
 */
#include "client/ui_kit/controls/dialog_views.h"

#include <QtGui/QScreen>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/section_card.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

QString dialogCss(Color color) { return toQColor(color).name(QColor::HexArgb); }

}  // namespace

AppDialogFrame::AppDialogFrame(QWidget* child, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("app_dialog_surface"));
  const AppPalette palette = AppPalette::of();
  // The id selector keeps the background and border on this frame; a bare declaration would also
  // reach the widgets inside it.
  setStyleSheet(QStringLiteral("#app_dialog_surface { background: %1; border: 1px solid %2; border-radius: 20px; }")
                    .arg(dialogCss(palette.card), dialogCss(palette.border)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
}

AppDialogButton::AppDialogButton(const QString& label, std::function<void()> onTap, bool primary, bool destructive,
                                 QWidget* parent)
    : QPushButton(label, parent), primary_(primary), destructive_(destructive) {
  setAccessibleName(label);
  const AppPalette palette = AppPalette::of();
  // The height goes in the sheet: a style sheet's own min-height (the app's gives every button
  // one) replaces a minimum set on the widget once the button is polished.
  if (primary) {
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; font-weight: bold; border: none;"
                                 " border-radius: 12px; padding: 0 16px; min-height: 44px; }")
                      .arg(dialogCss(destructive ? palette.danger : palette.brand)));
  } else {
    // A sheet's min-height covers the content without the border, so 42 plus 1 px above and below
    // makes the same 44 as the borderless primary button.
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                 " padding: 0 16px; min-height: 42px; }")
                      .arg(dialogCss(palette.raised), dialogCss(palette.textSecondary), dialogCss(palette.border)));
  }
  setMinimumHeight(44);
  // An empty function is not connected, since calling it on a click would throw
  // std::bad_function_call.
  if (onTap) QObject::connect(this, &QPushButton::clicked, this, std::move(onTap));
}

QWidget* buildProgressDialogContent(AppDialog& dialog, const QString& title) {
  const AppPalette palette = AppPalette::of();
  // Starts without a parent; the frame's layout adopts it in the last line, and the dialog then
  // owns the whole tree.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("progress_dialog"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(28, 28, 28, 24);
  column->setSpacing(14);
  auto* badge = new QFrame(body);
  badge->setObjectName(QStringLiteral("progress_dialog_badge"));
  badge->setFixedSize(64, 64);
  QColor tint = toQColor(palette.brand);
  tint.setAlphaF(0.12);
  // HexArgb matters here: a plain name() would drop the alpha and give a solid brand colour. The
  // radius of 32 is half the fixed side of 64, which makes the badge a circle.
  badge->setStyleSheet(QStringLiteral("#progress_dialog_badge { background: %1; border-radius: 32px; }")
                           .arg(tint.name(QColor::HexArgb)));
  auto* badgeLayout = new QVBoxLayout(badge);
  auto* spinner = new BackgroundAwareSpinner(badge);
  spinner->setColor(toQColor(palette.brand));
  badgeLayout->addWidget(spinner, 0, Qt::AlignCenter);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  auto* heading = new QLabel(title, body);
  heading->setObjectName(QStringLiteral("progress_dialog_title"));
  heading->setTextFormat(Qt::PlainText);
  heading->setAlignment(Qt::AlignHCenter);
  heading->setWordWrap(true);
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  column->addWidget(heading);
  return new AppDialogFrame(body, &dialog);
}

QWidget* buildScrollableDialogShell(AppDialog& dialog, QWidget* content, int cornerRadius) {
  // The scroll area takes up the content's height, so the limits below can hold however tall the
  // content is.
  auto* scroll = verticalScrollArea(QStringLiteral("scrollable_dialog_body"), nullptr, content);
  auto* card = new SectionCard(scroll, 0, cornerRadius, std::nullopt, &dialog);
  card->setMaximumWidth(520);
  const QScreen* screen = dialog.screen();
  // On a screen with 1080 available pixels this gives 907.2, cut to 907. Without a screen the
  // height stays unlimited.
  if (screen) card->setMaximumHeight(static_cast<int>(screen->availableGeometry().height() * 0.84));
  return card;
}

}  // namespace kq
