/*
 * Lets the user change the account password in a modal dialog and tells the page how it went.
 * runPasswordChange waits for showChangePasswordDialog; inside the dialog, submit checks the
 * fields and send awaits the caller's callback. An outcome closes the dialog and travels back as
 * an int, while a failure stays in the dialog and frees the form for another try. submitting_,
 * error_ and messages_ hold the state, and render() brings it to the widgets, so a change to them
 * needs a render() after it. Closing the dialog does not stop a request already sent.
 */
#include "client/account/ui/change_password_dialog.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/screens/auth_form_blocks.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {
namespace {

using AuthApi::PasswordChangeOutcome;

// Uses the view's own length, so the text need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString css(Color color) { return QString::fromStdString(color.hex()); }

// After a change whose old remembered password the secure store would not delete yet.
constexpr std::string_view kOwedZh = "本机记住的旧密码暂未能删除，稍后会自动删除，在此之前不会再自动填写。";
constexpr std::string_view kOwedEn =
    "This device couldn't remove the old password it remembered yet. It will be removed later and is not filled in "
    "meanwhile.";

// What sets the three inputs apart. The field number is the index here and also in values_,
// hidden_, inputs_, slots_, messages_ and messageLabels_.
struct FieldTraits {
  const char* key;
  TextKey label;
  const char* autofill;
  AuthTextField::KeyboardAction action;
};
// The rows must stay in the order of Field, because the constructor casts 0, 1 and 2 to it. The
// confirmation shares the autofill hint of the new password, and as the last input it offers
// "done" where the others offer "next".
constexpr FieldTraits kFields[] = {
    {"change_password_current", TextKey::password, "password", AuthTextField::KeyboardAction::next},
    {"change_password_new", TextKey::newPassword, "newPassword", AuthTextField::KeyboardAction::next},
    {"change_password_confirm", TextKey::confirmPassword, "newPassword", AuthTextField::KeyboardAction::done},
};

// Makes the object names of a field's parts: field 1 with "_field" gives
// "change_password_new_field".
QString fieldKey(int field, const char* suffix) { return QString::fromLatin1(kFields[field].key) + QLatin1String(suffix); }

}  // namespace

// Builds the widgets from top to bottom and ends with render(), which touches the error box, the
// message labels, the submit button and the spinner and so needs them to exist.
ChangePasswordDialog::ChangePasswordDialog(AppDialog& dialog, ChangePasswordSubmit onSubmit)
    : QFrame(&dialog), dialog_(dialog), onSubmit_(std::move(onSubmit)) {
  setObjectName(QStringLiteral("change_password_dialog_surface"));
  // Comes before any label is made, because text() looks strings up in this widget's locale.
  setLocale(dialog.locale());
  setLayoutDirection(dialog.layoutDirection());
  const AppPalette palette = AppPalette::of();
  setStyleSheet(QStringLiteral("#change_password_dialog_surface { background-color: %1; }").arg(css(palette.card)));
  // The window the dialog stands over is the screen it has.
  const QWidget* host = dialog.parentWidget();
  const int available = host ? host->width() : kMaxWidth;
  // Decided before buildHeader(), which picks the title size by it. Without a host window the full
  // width is assumed to be available.
  narrow_ = available < kNarrowScreen;
  setFixedWidth(narrow_ ? available : kMaxWidth);
  // The typed text lives in these controllers and not in the inputs, so it survives when
  // buildField() replaces an input.
  for (auto& value : values_) value = std::make_shared<AuthTextController>();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(16);
  column->addWidget(buildHeader());
  errorBox_ = buildErrorBox();
  // Placed outside the scroll area, so an error stays in view wherever the fields are scrolled to.
  column->addWidget(errorBox_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("change_password_scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* fields = new QWidget(scroll_);
  fields->setObjectName(QStringLiteral("change_password_fields"));
  fields->setStyleSheet(QStringLiteral("#change_password_fields { background: transparent; }"));
  auto* fieldColumn = new QVBoxLayout(fields);
  fieldColumn->setContentsMargins(0, 0, 0, 4);
  fieldColumn->setSpacing(12);
  for (int field = 0; field < 3; ++field) {
    auto* block = new QWidget(fields);
    block->setObjectName(fieldKey(field, "_block"));
    auto* blockColumn = new QVBoxLayout(block);
    blockColumn->setContentsMargins(0, 0, 0, 0);
    blockColumn->setSpacing(4);
    // Kept so that buildField() can later swap the input without touching the message below it.
    slots_[field] = blockColumn;
    auto* message = new QLabel(block);
    message->setObjectName(fieldKey(field, "_message"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(css(palette.danger)));
    blockColumn->addWidget(message);
    messageLabels_[field] = message;
    // The label is already in the block, and buildField() inserts the input above it. The
    // fitFields() call at its end does nothing yet, since the scroll area gets its content only
    // after this loop.
    buildField(static_cast<Field>(field));
    fieldColumn->addWidget(block);
  }
  fieldColumn->addStretch(1);
  scroll_->setWidget(fields);
  scroll_->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);
  column->addWidget(buildButtons());
  // Hides the empty error box, the empty messages and the spinner before the first showing.
  render();
}

// A send() still waiting has its own share of this flag, so it can read the false after the
// dialog's memory is gone.
ChangePasswordDialog::~ChangePasswordDialog() { *alive_ = false; }

std::string ChangePasswordDialog::text(TextKey key) const {
  return std::string(AppLocalizations::of(locale()).text(key));
}

QWidget* ChangePasswordDialog::buildHeader() {
  const AppPalette palette = AppPalette::of();
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(authIconLabel(header, AuthIcon::lock, palette.brand, 24));
  auto* title = new QLabel(qs(text(TextKey::resetPassword)), header);
  title->setObjectName(QStringLiteral("change_password_title"));
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(narrow_ ? 18 : 20);
  font.setBold(true);
  title->setFont(font);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette.textPrimary)));
  row->addWidget(title, 1);
  auto* close = new QToolButton(header);
  close->setObjectName(QStringLiteral("change_password_close"));
  close->setIcon(glyphIcon(Glyph::close, toQColor(palette.textSecondary), 20));
  close->setIconSize(QSize(20, 20));
  close->setMinimumSize(40, 40);
  close->setAutoRaise(true);
  close->setCursor(Qt::PointingHandCursor);
  // The button shows just an icon, so the cancel wording gives screen readers something to say.
  close->setAccessibleName(qs(text(TextKey::cancelButton2)));
  // Leaves without passing on an outcome. A change already sent is not called back by this.
  connect(close, &QToolButton::clicked, this, [this] { dialog_.done(QDialog::Rejected); });
  row->addWidget(close);
  return header;
}

QWidget* ChangePasswordDialog::buildErrorBox() {
  const AppPalette palette = AppPalette::of();
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("change_password_error"));
  // The selector names this box alone; a rule for every QFrame would also put a border around the
  // labels inside, since QLabel is a QFrame.
  box->setStyleSheet(QStringLiteral("#change_password_error { background-color: %1; border: 1px solid %2; border-radius: 12px; }")
                         .arg(css(colorWithOpacity(palette.danger, 0.10)), css(colorWithOpacity(palette.danger, 0.30))));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  row->addWidget(authIconLabel(box, AuthIcon::danger, palette.danger, 18), 0, Qt::AlignTop);
  errorText_ = new QLabel(box);
  errorText_->setObjectName(QStringLiteral("change_password_error_text"));
  errorText_->setTextFormat(Qt::PlainText);  // panel messages are outside text
  errorText_->setWordWrap(true);
  // Lets the user select and copy the message together with its diagnostic code.
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorText_->setStyleSheet(
      QStringLiteral("background: transparent; border: none; font-size: 13px; color: %1;").arg(css(palette.danger)));
  row->addWidget(errorText_, 1);
  return box;
}

QWidget* ChangePasswordDialog::buildButtons() {
  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* cancel = new QPushButton(qs(text(TextKey::cancelButton2)), buttons);
  cancel->setObjectName(QStringLiteral("change_password_cancel"));
  setThemeRole(cancel, kRoleOutlined);
  cancel->setMinimumHeight(44);
  cancel->setCursor(Qt::PointingHandCursor);
  connect(cancel, &QPushButton::clicked, this, [this] { dialog_.done(QDialog::Rejected); });
  row->addWidget(cancel, 1);
  submitButton_ = new QPushButton(buttons);
  submitButton_->setObjectName(QStringLiteral("change_password_submit"));
  submitButton_->setMinimumHeight(44);
  submitButton_->setCursor(Qt::PointingHandCursor);
  // Set separately because render() empties the visible label while sending, which would leave the
  // button without a name.
  submitButton_->setAccessibleName(qs(text(TextKey::submit)));
  // The spinner takes the label's place while the change is sent.
  auto* inside = new QHBoxLayout(submitButton_);
  inside->setContentsMargins(0, 0, 0, 0);
  spinner_ = new BackgroundAwareSpinner(submitButton_);
  spinner_->setObjectName(QStringLiteral("change_password_progress"));
  spinner_->setFixedSize(18, 18);
  inside->addWidget(spinner_, 0, Qt::AlignCenter);
  connect(submitButton_, &QPushButton::clicked, this, [this] { submit(); });
  row->addWidget(submitButton_, 1);
  return buttons;
}

// Makes the input for a field, first from the constructor and again whenever its visibility is
// toggled. The new input shares the old one's controller and so shows the same text, and it takes
// over the focus if the old one had it.
void ChangePasswordDialog::buildField(Field field) {
  const FieldTraits& traits = kFields[field];
  AuthTextField::Options o;
  o.controller = values_[field];
  o.label = qs(text(traits.label));
  o.leadingIcon = AuthIcon::lock;
  o.obscured = hidden_[field];
  o.autofillHints = {QString::fromLatin1(traits.autofill)};
  o.keyboardAction = traits.action;
  // The toggle's own argument is ignored: hidden_ is the one record of the state, and the rebuilt
  // field reads it again.
  o.trailing = passwordVisibilityToggle(this, !hidden_[field], [this, field](bool) {
    hidden_[field] = !hidden_[field];
    buildField(field);
  });
  o.key = fieldKey(field, "_field");
  o.onDone = [this] { submit(); };
  auto* input = new AuthTextField(std::move(o));
  // Asked before the swap, while inputs_ still points at the old field. The focus sits on the line
  // edit inside it, hence the test for an ancestor.
  const bool focused = inputs_[field] && inputs_[field]->isAncestorOf(QApplication::focusWidget());
  // The exchange stores the new input and yields the old one, which is null on the first build.
  if (QWidget* old = std::exchange(inputs_[field], input)) {
    // Pressed from inside the old field: it goes once that press is over.
    slots_[field]->removeWidget(old);
    old->hide();
    // The old field lives until the event loop deletes it; without its name, a search by object
    // name finds the new one.
    old->setObjectName(QString());
    old->deleteLater();
  }
  slots_[field]->insertWidget(0, input);
  if (focused) input->input()->setFocus(Qt::OtherFocusReason);
  fitFields();
}

// Judges all three fields on each call instead of stopping at the first error, and clears the
// messages of those that pass. With an empty current password, a new one that is too short and a
// confirmation that differs from it, three messages appear at once.
bool ChangePasswordDialog::validate() {
  const QString current = values_[currentField]->value();
  const QString fresh = values_[newField]->value();
  const QString confirmation = values_[confirmField]->value();
  const std::string enter = text(TextKey::pleaseEnterPassword);
  messages_[currentField] = current.isEmpty() ? std::optional(enter) : std::nullopt;
  // QString counts UTF-16 units, so a character outside the basic plane, such as most emoji,
  // counts as two towards the minimum.
  messages_[newField] = fresh.isEmpty()                     ? std::optional(enter)
                        : fresh.size() < kMinimumLength ? std::optional(text(TextKey::passwordMustBeAtLeast6))
                                                           : std::nullopt;
  // Emptiness is tested before the comparison, so a blank confirmation asks for input and doesn't
  // complain about a mismatch.
  messages_[confirmField] = confirmation.isEmpty()  ? std::optional(enter)
                            : confirmation != fresh ? std::optional(text(TextKey::passwordsDoNotMatch))
                                                    : std::nullopt;
  return !messages_[currentField] && !messages_[newField] && !messages_[confirmField];
}

void ChangePasswordDialog::submit() {
  // The disabled button is not enough: the inputs call submit() through onDone as well, and they
  // stay usable while sending.
  if (submitting_) return;
  if (!validate()) {
    render();
    return;
  }
  submitting_ = true;
  // Takes the error of the last attempt off the screen. A submit that fails validation returns
  // earlier and leaves it there.
  error_.reset();
  render();
  // The passwords are copied as UTF-8 at this point, so typing on during the request does not
  // change what is sent.
  spawnDetached(send(values_[currentField]->value().toStdString(), values_[newField]->value().toStdString()),
                "change-password");
}

// Runs the caller's change and brings its result back to the dialog. After the await this object
// may no longer exist, so whatever is needed by then is copied into the coroutine first.
QCoro::Task<void> ChangePasswordDialog::send(std::string currentPassword, std::string newPassword) {
  const std::shared_ptr<bool> alive = alive_;
  // Held by this call: the change goes on when the dialog is closed meanwhile.
  const ChangePasswordSubmit onSubmit = onSubmit_;
  std::exception_ptr failure;
  PasswordChangeOutcome outcome = PasswordChangeOutcome::completed;
  try {
    QCoro::Task<PasswordChangeOutcome> sending = onSubmit(std::move(currentPassword), std::move(newPassword));
    outcome = co_await std::move(sending);
  } catch (...) {
    // Catches a throw from the callback itself as well as one from the awaited task, and leaves
    // the handling to the code after the liveness check.
    failure = std::current_exception();
  }
  // The order counts: with the flag false, dialog_ is a member of a destroyed object and must not
  // be read. A dialog that still exists but has been closed is left alone too.
  if (!*alive || !dialog_.isVisible()) co_return;
  if (!failure) {
    // Still submitting until the dialog is gone.
    dialog_.closeWith(QVariant(static_cast<int>(outcome)));
    co_return;
  }
  // Cleared on failure only, together with the new error, so that the render() below enables the
  // button and shows the box in one step.
  submitting_ = false;
  const bool chinese = isChineseUi(this);
  error_ = formatErrorWithDiagnostic(failure, "change-password", withoutExceptionMarkers(errorText(failure)),
                                     chinese ? "诊断码" : "Diagnostic code");
  render();
}

// Sets every changing widget from the state, whatever it showed before, so it can be called again
// at any time.
void ChangePasswordDialog::render() {
  errorBox_->setVisible(error_.has_value());
  errorText_->setText(error_ ? qs(*error_) : QString());
  for (int field = 0; field < 3; ++field) {
    messageLabels_[field]->setVisible(messages_[field].has_value());
    messageLabels_[field]->setText(messages_[field] ? qs(*messages_[field]) : QString());
  }
  submitButton_->setEnabled(!submitting_);
  submitButton_->setText(submitting_ ? QString() : qs(text(TextKey::submit)));
  spinner_->setVisible(submitting_);
  // Comes last, since the messages shown or hidden above change the height that the fields need.
  fitFields();
}

void ChangePasswordDialog::fitFields() {
  // The scroll area has no content while the constructor builds the fields, and there is nothing
  // to measure then.
  QWidget* fields = scroll_ ? scroll_->widget() : nullptr;
  if (!fields) return;
  // The fields take the height they need, up to what the window leaves the dialog; the messages
  // just shown or hidden and a field just rebuilt count.
  const QWidget* host = dialog_.parentWidget();
  // Leaves 280 pixels of the window to the rest of the dialog, but gives the fields at least 160.
  // A window 900 high allows 620; one of 400 would leave 120 and gets 160.
  const int room = host ? std::max(160, host->height() - 280) : 480;
  // Makes the layout take in the latest changes now, so the size hint read next is not the old
  // one.
  fields->layout()->activate();
  // Fields 300 high in a room of 620 get 300 and need no scrolling; at 700 they get a minimum of
  // 620 and can scroll for the rest.
  scroll_->setMinimumHeight(std::min(fields->sizeHint().height(), room));
}

QCoro::Task<std::optional<PasswordChangeOutcome>> showChangePasswordDialog(QWidget* context,
                                                                          ChangePasswordSubmit onSubmit) {
  AppDialogBuilder builder = [onSubmit = std::move(onSubmit)](AppDialog& dialog) -> QWidget* {
    // The builder keeps its callback and the dialog receives a copy.
    return new ChangePasswordDialog(dialog, onSubmit);
  };
  QCoro::Task<std::optional<int>> shown = showAppDialog<int>(context, std::move(builder));
  const std::optional<int> closed = co_await std::move(shown);
  // No value means that the dialog ended without an outcome, as after Cancel.
  if (!closed) co_return std::nullopt;
  co_return static_cast<PasswordChangeOutcome>(*closed);
}

// The clock is held by reference while the dialog is open, so it has to outlive the whole wait.
QCoro::Task<void> runPasswordChange(QWidget* context, ChangePasswordSubmit onSubmit, Clock& clock) {
  // The page may be deleted while the dialog is open; QPointer then turns null, where a plain
  // pointer would dangle.
  const QPointer<QWidget> page = context;
  QCoro::Task<std::optional<PasswordChangeOutcome>> shown = showChangePasswordDialog(context, std::move(onSubmit));
  const std::optional<PasswordChangeOutcome> outcome = co_await std::move(shown);
  // Without an outcome there is nothing to announce, and without the page there is nothing to show
  // a notice over.
  if (!outcome || !page) co_return;
  const std::string success(AppLocalizations::of(page->locale()).text(TextKey::success));
  // Any outcome other than completed takes the warning, so a new PasswordChangeOutcome value would
  // be announced as an old password still waiting for removal unless it gets a branch here.
  if (*outcome == PasswordChangeOutcome::completed) {
    showSuccessSnackBar(page, success, clock);
  } else {
    // One notice at a time: the warning carries the success with it.
    showWarningToast(page, success + "\n" + std::string(pickZhOrEn(page, kOwedZh, kOwedEn)), clock);
  }
}

}  // namespace kq
