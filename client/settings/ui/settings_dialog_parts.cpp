/*
 * Creates and sizes the parts from which settings dialogs are put together. A builder first calls
 * settingsDialogColumn(), which gives the surface its outer layout and returns the inner column
 * for texts, switches and fields. dialogActions() then adds the buttons to the outer layout, so
 * they stay in place while the body scrolls, and fitDialogHeight() measures the result. Names of
 * inner widgets are made from the key of their part plus a suffix, so keys should be distinct
 * within a dialog.
 */
#include "client/settings/ui/settings_dialog_parts.h"

#include <algorithm>

#include <QtCore/QLocale>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/app_text_input.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

// Also stands in for the available room when the dialog has no parent window to measure.
constexpr int kMaxWidth = 480;

QString key(const char* base, const char* suffix) { return QString::fromLatin1(base) + QLatin1String(suffix); }

}  // namespace

QCoro::Task<bool> showSettingsDialog(QWidget* context, AppDialogBuilder builder) {
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context, std::move(builder));
  // A dismissal carries no value and becomes false, so callers cannot tell it from a dialog closed
  // with false.
  const std::optional<bool> answer = co_await std::move(shown);
  co_return answer.value_or(false);
}

std::string saveFailedText(const QWidget* context) {
  return std::string(pickZhOrEn(context, "保存失败，请重试", "Save failed. Please retry."));
}

QVBoxLayout* settingsDialogColumn(QFrame* surface, AppDialog& dialog, const char* surfaceKey) {
  surface->setObjectName(QString::fromLatin1(surfaceKey));
  // Set before parts are added, because dialogNote() looks at its parent's direction at the moment
  // it chooses between italic and upright.
  surface->setLocale(dialog.locale());
  surface->setLayoutDirection(dialog.layoutDirection());
  const QWidget* window = dialog.parentWidget();
  // The inset is kept free on both sides and the result held between 280 and 480. If the inset
  // were 20, a window 400 wide would give 360, one 1000 wide 480, and one 300 wide the lower bound
  // of 280.
  const int room = window ? window->width() - 2 * AppDialog::kWindowInset : kMaxWidth;
  surface->setFixedWidth(std::clamp(room, 280, kMaxWidth));
  auto* outer = new QVBoxLayout(surface);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QWidget(surface);
  body->setObjectName(key(surfaceKey, "_body"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 22, 24, 12);
  column->setSpacing(12);
  outer->addWidget(dialogBodyScrollArea(key(surfaceKey, "_scroll"), surface, body));
  return column;
}

void fitDialogHeight(QFrame* surface) {
  surface->ensurePolished();  // the style sheet's text sizes decide the lines
  // Direct children only, so that a scroll area nested in the content is not taken for the one
  // around the body.
  if (auto* scroll = surface->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Layouts are brought up to date from the inside out: the body, then the surface, then the
    // dialog. Each outer size rests on the inner one, so another order could fit the dialog to
    // outdated heights.
    if (QLayout* body = scroll->widget() ? scroll->widget()->layout() : nullptr) body->activate();
    scroll->updateGeometry();
  }
  if (QLayout* layout = surface->layout()) layout->activate();
  if (auto* dialog = dynamic_cast<AppDialog*>(surface->window())) dialog->fitIntoWindow();
}

QLabel* dialogText(QWidget* parent, const QString& text, const char* textKey, const char* role) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(textKey));
  label->setTextFormat(Qt::PlainText);  // program names and addresses are outside text
  label->setWordWrap(true);
  setThemeRole(label, role ? role : kRoleDialogContent);
  return label;
}

QLabel* dialogNote(QWidget* parent, const QString& text, const char* noteKey) {
  QLabel* note = dialogText(parent, text, noteKey, kRoleFieldHint);
  if (parent->layoutDirection() == Qt::LeftToRight) {
    QFont italic = note->font();
    italic.setItalic(true);
    note->setFont(italic);
  }
  return note;
}

QCheckBox* dialogSwitchRow(QWidget* parent, QVBoxLayout* column, const QString& title, const QString& hint,
                           const char* switchKey) {
  auto* row = new QWidget(parent);
  row->setObjectName(key(switchKey, "_row"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // The Latin-1 bytes are a temporary that lasts until the end of this statement, which is enough
  // because dialogText() makes its own QString from the key.
  auto* heading = dialogText(row, title, key(switchKey, "_title").toLatin1().constData());
  setTextStyle(heading, "titleSmall");
  texts->addWidget(heading);
  texts->addWidget(dialogText(row, hint, key(switchKey, "_hint").toLatin1().constData(), kRoleFieldHint));
  line->addLayout(texts, 1);
  auto* toggle = new QCheckBox(row);
  toggle->setObjectName(QString::fromLatin1(switchKey));
  // The visible title is a separate label, so the switch has no text of its own for a screen
  // reader to announce.
  toggle->setAccessibleName(title);
  toggle->setCursor(Qt::PointingHandCursor);
  setThemeRole(toggle, kRoleSwitch);
  line->addWidget(toggle, 0, Qt::AlignVCenter);
  column->addWidget(row);
  return toggle;
}

QPushButton* dialogButton(QWidget* parent, const QString& text, const char* buttonKey, bool filled) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(buttonKey));
  button->setCursor(Qt::PointingHandCursor);
  if (!filled) setThemeRole(button, kRoleOutlined);
  return button;
}

DialogActions dialogActions(QFrame* surface, const QString& cancel, const char* cancelKey, const QString& confirm,
                            const char* confirmKey) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(24, 0, 24, 20);
  row->setSpacing(12);
  DialogActions actions{dialogButton(surface, cancel, cancelKey, false),
                        dialogButton(surface, confirm, confirmKey, true)};
  row->addWidget(actions.cancel, 1);
  row->addWidget(actions.confirm, 1);
  // Needs settingsDialogColumn() to have run on this surface: the cast relies on the vertical
  // layout installed there. The row lands below the scroll area, outside the scrolling body.
  static_cast<QVBoxLayout*>(surface->layout())->addLayout(row);
  return actions;
}

DialogField dialogField(QWidget* parent, QVBoxLayout* column, const QString& label, const char* fieldKey,
                        int maxLength) {
  auto* caption = dialogText(parent, label, key(fieldKey, "_label").toLatin1().constData(), kRoleFieldLabel);
  column->addWidget(caption);
  AppTextInput::Options options;
  options.maxLength = maxLength;
  auto* input = new AppTextInput(std::move(options), parent);
  input->setObjectName(QString::fromLatin1(fieldKey));
  input->setAccessibleName(label);
  caption->setBuddy(input);
  column->addWidget(input);
  auto* error = dialogText(parent, {}, key(fieldKey, "_error").toLatin1().constData(), kRoleFieldErrorText);
  // A hidden widget takes no room in a layout, so there is no gap under the input until
  // showFieldError() reveals the line. That changes the height needed, hence fitDialogHeight()
  // afterwards.
  error->hide();
  column->addWidget(error);
  return {input, error};
}

void showFieldError(const DialogField& field, const std::optional<QString>& error) {
  field.error->setText(error.value_or(QString()));
  // Having a value is what counts, not its text: an empty string still marks the input as refused.
  field.error->setVisible(error.has_value());
  // Going from one error to another changes only the text above; the input is already marked and
  // needs no new styling. A property that was never set reads as false.
  if (field.input->property(kFieldError).toBool() == error.has_value()) return;
  field.input->setProperty(kFieldError, error.has_value());
  // Qt does not re-evaluate style sheet rules that select on a property when that property
  // changes, so the input is polished anew to take on the changed look.
  field.input->style()->unpolish(field.input);
  field.input->style()->polish(field.input);
}

}  // namespace kq
