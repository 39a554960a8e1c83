/*
 * Provides the widgets and dialogs for debug access: a two-factor prompt that unlocks debug mode,
 * the banner shown for it, a card with the client logs and a card that crashes the app on purpose.
 * All of them work on a DebugAccess held by reference, which must outlive them and the tasks they
 * start. The prompt leaves its verdict in an object shared with openTwoFactorDialog(), which
 * enables the mode only after the dialog has closed. The two cards read changing state only in
 * refresh(), so whoever changes that state has to see that it is called. Button handlers start
 * detached tasks, and the two-factor code checks that its widgets still exist after each wait.
 */
#include "client/support/ui/debug_access_views.h"

#include <QtGui/QClipboard>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/telemetry/secure_logger.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/section_card.h"
#include "client/ui_kit/theme/colors.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {
namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString accessText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The language is read at the moment of the call, so a text set in a constructor keeps that
// language until the widget is built again.
QString pick(const DebugAccess& access, std::string_view zh, std::string_view en) {
  return accessText(access.chinese() ? zh : en);
}

// Plain text is forced because a QLabel otherwise guesses the format and could render an error
// message or a file path containing tags as markup.
QLabel* text(const QString& shown, int pixels, QFont::Weight weight, QWidget* parent) {
  auto* label = new QLabel(shown, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  label->setFont(font);
  return label;
}

}  // namespace

// The dialog itself returns only a bool, so the grant and scope travel through the shared verdict.
TwoFactorDialogContent::TwoFactorDialogContent(AppDialog& dialog, DebugAccess& access,
                                               std::shared_ptr<DebugAccess::Verdict> verdict)
    : QWidget(&dialog), dialog_(dialog), access_(access), verdict_(std::move(verdict)) {
  setObjectName(QStringLiteral("two_factor_dialog"));
  setMinimumWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(12);
  column->addWidget(text(pick(access, "验证调试权限", "Verify debug access"), 18, QFont::DemiBold, this));
  column->addWidget(text(pick(access, "请输入当前 2FA 验证码以开启调试面板。",
                              "Enter the current 2FA code to unlock the debug panel."),
                         14, QFont::Normal, this));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("two_factor_code"));
  field_->setPlaceholderText(pick(access, "6 位验证码", "6-digit code"));
  field_->setAccessibleName(field_->placeholderText());
  field_->setMaxLength(6);
  // The pattern accepts zero to six digits on purpose. QLineEdit emits returnPressed only for
  // input its validator accepts, so with exactly six required, Return on "123" would do nothing;
  // this way the short code reaches submit() and gets an error.
  field_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), field_));
  field_->setInputMethodHints(Qt::ImhDigitsOnly);
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  column->addWidget(field_);
  error_ = text({}, 13, QFont::Normal, this);
  error_->setObjectName(QStringLiteral("two_factor_error"));
  // The app's style sheet sets label colours, so the error colour goes there too.
  error_->setStyleSheet(QStringLiteral("QLabel { color: #D32F2F; }"));
  error_->hide();
  column->addWidget(error_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(pick(access, "取消", "Cancel"), this);
  cancel_->setObjectName(QStringLiteral("two_factor_cancel"));
  // Rejecting closes the dialog without a verdict having been stored, so openTwoFactorDialog()
  // stops there.
  connect(cancel_, &QPushButton::clicked, &dialog_, &QDialog::reject);
  buttons->addWidget(cancel_);
  verify_ = new QPushButton(pick(access, "验证", "Verify"), this);
  verify_->setObjectName(QStringLiteral("two_factor_verify"));
  // Return pressed elsewhere in the dialog triggers this button too; busy_ keeps a running check
  // from being started twice.
  verify_->setDefault(true);
  connect(verify_, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(verify_);
  busyIndicator_ = new QProgressBar(this);
  busyIndicator_->setObjectName(QStringLiteral("two_factor_busy"));
  // An empty range makes the bar show endless motion, as the length of the check is not known.
  busyIndicator_->setRange(0, 0);
  busyIndicator_->setTextVisible(false);
  busyIndicator_->setFixedSize(48, 6);
  busyIndicator_->hide();
  buttons->addWidget(busyIndicator_);
  column->addLayout(buttons);
  field_->setFocus();
}

// Expires the weak pointers held by a running check before the members are torn down, so the check
// stops touching this object.
TwoFactorDialogContent::~TwoFactorDialogContent() { alive_.reset(); }

// Cancel is locked as well while a check runs. The indicator takes the place of the verify button,
// so exactly one of the two shows.
void TwoFactorDialogContent::setBusy(bool busy) {
  busy_ = busy;
  cancel_->setEnabled(!busy);
  verify_->setEnabled(!busy);
  verify_->setVisible(!busy);
  busyIndicator_->setVisible(busy);
}

// An empty error also hides the label, so that it takes no room in the column.
void TwoFactorDialogContent::setError(const std::string& error) {
  error_->setText(accessText(error));
  error_->setVisible(!error.empty());
}

// Both the Return key and the verify button end up here. The check runs detached and may outlive
// the dialog, so it watches a weak pointer to alive_ rather than trusting self.
void TwoFactorDialogContent::submit() {
  if (busy_) return;
  const std::string code = field_->text().toStdString();
  const std::weak_ptr<bool> alive = alive_;
  // The lambda captures nothing and takes everything as parameters. A coroutine copies its
  // parameters into its frame, while captures would stay in the lambda object, which is gone once
  // submit() returns.
  auto check = [](TwoFactorDialogContent* self, std::weak_ptr<bool> alive, DebugAccess& access,
                  std::string code) -> QCoro::Task<void> {
    // Lets the check ask, while it is running, whether the dialog is still there.
    std::function<bool()> gone = [alive] { return alive.expired(); };
    // A malformed code is refused before anything is sent, without the busy state.
    QCoro::Task<std::optional<DebugAccess::Verdict>> checking = access.checkCode(code, gone);
    // The task has already run to its first wait at this point. If it has finished, as with a
    // malformed code, the await below goes straight on and the busy state is undone before it can
    // be painted.
    if (!alive.expired()) {
      self->setError({});
      self->setBusy(true);
    }
    const std::optional<DebugAccess::Verdict> verdict = co_await std::move(checking);
    // After the wait self may be dangling, so the weak pointer is tested before anything else. No
    // verdict also ends the check.
    if (alive.expired() || !verdict) co_return;
    if (verdict->error) {
      // Leaving the busy state brings the verify button back, so the user can correct the code and
      // try again.
      self->setBusy(false);
      self->setError(*verdict->error);
      co_return;
    }
    *self->verdict_ = *verdict;
    // The verdict is stored first because the opener reads it as soon as the dialog closes.
    // Nothing may use self after this call, since closing can destroy it.
    self->dialog_.closeWith(true);
  };
  spawnDetached(check(this, alive, access_, code), "two-factor check");
}

// Runs in two steps, the dialog and then the enabling. The page can be destroyed during either, so
// it is held through a QPointer and tested after both.
QCoro::Task<void> openTwoFactorDialog(QWidget* page, DebugAccess& access) {
  const QPointer<QWidget> shownOn = page;
  // Shared between this coroutine and the dialog's content, so it can still be read after the
  // content has been destroyed.
  auto verdict = std::make_shared<DebugAccess::Verdict>();
  AppDialogBuilder build = [&access, verdict](AppDialog& dialog) -> QWidget* {
    return new TwoFactorDialogContent(dialog, access, verdict);
  };
  const std::optional<bool> closed = co_await showAppDialog<bool>(page, std::move(build));
  // Dismissing, cancelling, a verdict without a grant or a vanished page each end here, with debug
  // mode left as it was.
  if (!closed || !*closed || !verdict->grant || !shownOn) co_return;
  std::exception_ptr failure;
  bool enabled = false;
  // The exception is kept rather than reported at once, so that the page is tested a single time
  // before either toast is shown on it.
  try {
    enabled = co_await access.enableAfterDialog(*verdict->grant, verdict->scope);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shownOn) co_return;
  // A failure shows its description and true shows the success message; a plain false ends without
  // a word.
  if (failure) {
    showErrorWithDiagnosticCode(shownOn, describeTwoFactorError(failure, access.chinese()));
  } else if (enabled) {
    showSuccessSnackBar(shownOn, pick(access, "调试模式已开启", "Debug mode enabled.").toStdString());
  }
}

// Builds the banner without looking at the debug mode, so the caller decides when it is shown and
// when it is removed.
QWidget* buildDebugBanner(DebugAccess& access, QWidget* parent) {
  auto* inner = new QWidget;
  auto* row = new QHBoxLayout(inner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  column->addWidget(text(pick(access, "调试模式已开启", "Debug mode enabled"), 14, QFont::DemiBold, inner));
  column->addWidget(text(pick(access,
                              "日志从当前时刻开始加密记录,最多保留 1 小时。到期或手动关闭后,会立即丢弃会话密钥并停止写入。",
                              "Encrypted logging stays active only for the current authorized debug session. On timeout "
                              "or manual disable, the in-memory session key is destroyed immediately and logging stops."),
                         13, QFont::Normal, inner));
  row->addLayout(column, 1);
  auto* disable = new QPushButton(pick(access, "关闭调试", "Disable"), inner);
  disable->setObjectName(QStringLiteral("tools_debug_disable"));
  // The inner widget is the context of the connection, so the handler goes away together with the
  // banner.
  QObject::connect(disable, &QPushButton::clicked, inner, [&access] { access.disableDebugMode(); });
  row->addWidget(disable, 0, Qt::AlignTop);
  auto* card = new SectionCard(inner, 16, 16, colorWithOpacity(kBrandColor, 0.5), parent);
  card->setObjectName(QStringLiteral("tools_debug_banner"));
  return card;
}

// The constructor only lays out the controls; the file line, the log text and the enabled states
// come from the refresh() at its end.
ClientLogsCard::ClientLogsCard(DebugAccess& access, QWidget* parent) : QWidget(parent), access_(access) {
  setObjectName(QStringLiteral("tools_client_logs"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->addWidget(text(pick(access, "客户端日志（加密）", "Client Logs (Encrypted)"), 14, QFont::DemiBold, inner), 1);
  copy_ = new QToolButton(inner);
  copy_->setObjectName(QStringLiteral("tools_logs_copy"));
  copy_->setText(pick(access, "复制", "Copy"));
  copy_->setAccessibleName(copy_->text());
  // Copies the log as DebugAccess holds it at the click, which can be newer than what the view
  // shows if refresh() has not run since.
  connect(copy_, &QToolButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(accessText(access_.logText())); });
  header->addWidget(copy_);
  reload_ = new QPushButton(pick(access, "刷新日志", "Refresh Logs"), inner);
  reload_->setObjectName(QStringLiteral("tools_logs_refresh"));
  // The load works on DebugAccess and not on this card, so the card may close meanwhile; the new
  // text appears with the next refresh().
  connect(reload_, &QPushButton::clicked, this, [this] { spawnDetached(access_.loadLogs(), "debug log load"); });
  header->addWidget(reload_);
  column->addLayout(header);

  auto* fileRow = new QHBoxLayout;
  fileLine_ = text({}, 12, QFont::Normal, inner);
  fileLine_->setObjectName(QStringLiteral("tools_logs_file"));
  fileRow->addWidget(fileLine_, 1);
  clear_ = new QPushButton(pick(access, "清空", "Clear"), inner);
  clear_->setObjectName(QStringLiteral("tools_logs_clear"));
  connect(clear_, &QPushButton::clicked, this, [this] { spawnDetached(access_.clearDebugLog(), "debug log clear"); });
  fileRow->addWidget(clear_);
  column->addLayout(fileRow);

  text_ = new QPlainTextEdit(inner);
  text_->setObjectName(QStringLiteral("tools_logs_text"));
  text_->setReadOnly(true);
  text_->setAccessibleName(pick(access, "客户端日志（加密）", "Client Logs (Encrypted)"));
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  // This list replaces the family given above: Consolas where it is installed, otherwise the
  // system's own fixed-width font.
  mono.setFamilies({QStringLiteral("Consolas"), QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  mono.setPixelSize(12);
  text_->setFont(mono);
  text_->setMinimumHeight(180);
  text_->setMaximumHeight(360);
  column->addWidget(text_);
  auto* card = new SectionCard(inner, 16, 16);
  outer->addWidget(card);
  refresh();
}

// Brings the controls in line with DebugAccess and can be called at any time, as it only reads
// from it.
void ClientLogsCard::refresh() {
  const std::optional<std::string> path = access_.currentLogPath();
  fileLine_->setText(path ? pick(access_, "当前文件：", "Current file: ") + accessText(*path)
                          : pick(access_, "当前没有本地日志文件,下面优先显示远端 tail 内容",
                                 "No local log file — showing remote tail below"));
  // Clearing needs a local log file, whereas copying needs only text, so remote content can be
  // copied even with no file.
  clear_->setEnabled(path.has_value());
  copy_->setEnabled(!access_.logText().empty());
  // While a load runs the button is off and shows an ellipsis, so it cannot start a second one.
  reload_->setEnabled(!access_.logsLoading());
  reload_->setText(access_.logsLoading() ? QStringLiteral("…") : pick(access_, "刷新日志", "Refresh Logs"));
  const QString shown = accessText(access_.logText());
  // Setting the text resets the scroll position and the selection, so an unchanged log is left
  // alone and a refresh does not disturb someone reading it.
  if (text_->toPlainText() != shown) text_->setPlainText(shown);
}

// The triggers are moved into the card before the buttons are built, because each button takes its
// action from triggers_.
CrashTestsCard::CrashTestsCard(DebugAccess& access, DebugCrashTriggers triggers, QWidget* parent)
    : QWidget(parent), access_(access), triggers_(std::move(triggers)) {
  setObjectName(QStringLiteral("tools_crash_tests"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* icon = new QLabel(inner);
  icon->setPixmap(glyphPixmap(Glyph::warningMark, toQColor(AppPalette::of().danger), 18, devicePixelRatioF()));
  header->addWidget(icon);
  header->addWidget(text(pick(access, "崩溃捕获测试(仅 QA)", "Crash capture tests (QA only)"), 14, QFont::DemiBold, inner),
                    1);
  column->addLayout(header);
  column->addWidget(text(pick(access, "触发 libdravicore 的 panic/SIGSEGV/SIGFPE 并验证上报链路。生产构建不会导出这三个 FFI,本区块不会显示。",
                              "Drives libdravicore through a panic / SIGSEGV / SIGFPE so we can verify the crash file lands "
                              "in the crash dir, survives a relaunch, and reaches the server. Production builds don't "
                              "export these three FFI symbols, so this panel is invisible there."),
                         13, QFont::Normal, inner));
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  // A pointer to member names which trigger a row uses, so one loop can build all the buttons from
  // the table.
  struct Button {
    const char* key;
    std::string_view zh, en;
    const char* name;
    std::function<void()> DebugCrashTriggers::*action;
  };
  const Button buttons[] = {
      {"tools_crash_panic", "触发 Mird Panic", "Trigger Mird panic", "Mird panic", &DebugCrashTriggers::panic},
      {"tools_crash_segfault", "触发 SIGSEGV", "Trigger SIGSEGV", "SIGSEGV", &DebugCrashTriggers::segfault},
      {"tools_crash_divzero", "触发 SIGFPE (divzero)", "Trigger SIGFPE (divzero)", "SIGFPE", &DebugCrashTriggers::divzero},
  };
  for (const Button& b : buttons) {
    auto* button = new QPushButton(pick(access, b.zh, b.en), inner);
    button->setObjectName(QString::fromLatin1(b.key));
    // The name and the action are copied into the handler, since the table is gone after the
    // constructor. Changing triggers_ later would not alter what the buttons do.
    connect(button, &QPushButton::clicked, this,
            [this, name = std::string(b.name), action = triggers_.*b.action] {
              spawnDetached(confirmCrashTrigger(this, access_.chinese(), name, action), "crash trigger confirmation");
            });
    row->addWidget(button);
  }
  row->addStretch(1);
  column->addLayout(row);
  outer->addWidget(new SectionCard(inner, 16, 16, std::nullopt, this));
  refresh();
}

// The card shows only if debug mode is on and the triggers report themselves available.
void CrashTestsCard::refresh() {
  bool available = false;
  try {
    // A missing availability function counts as unavailable, and so does one that throws, which
    // keeps the card hidden instead of passing the error on.
    available = triggers_.available && triggers_.available();
  } catch (...) {
  }
  setVisible(access_.debugMode() && available);
}

// The name and the action are taken by value, as the coroutine goes on after the click handler has
// returned. The page is needed only to open the dialog and is not touched after the wait.
QCoro::Task<void> confirmCrashTrigger(QWidget* page, bool chinese, std::string name, std::function<void()> action) {
  const QString shownName = accessText(name);
  auto asked = showConfirmDialog(
      page,
      chinese ? QStringLiteral("确认触发 ") + shownName + QStringLiteral("?")
              : QStringLiteral("Trigger ") + shownName + QStringLiteral(" now?"),
      accessText(chinese ? std::string_view("这会立刻终止本应用,下次启动会把 crash dump 上传到后端。请先确认没有未保存的操作。")
                : std::string_view("This will immediately kill the app. The crash dump will be uploaded on next launch. "
                                   "Make sure you have no unsaved work before confirming.")),
      Glyph::warningMark, chinese ? QStringLiteral("触发 ") + shownName : QStringLiteral("Crash now"),
      chinese ? QStringLiteral("取消") : QStringLiteral("Cancel"), true);
  // Closing the dialog without an answer gives no value and is treated like a refusal, so only an
  // explicit yes goes on.
  const std::optional<bool> confirmed = co_await std::move(asked);
  if (!confirmed.value_or(false)) co_return;
  // Logged before the call because the action is expected to end the process, after which nothing
  // more could be written.
  appLog("[Tools] Debug crash trigger confirmed: " + name + " — invoking now");
  // An action that was never set is skipped; calling an empty std::function would throw.
  if (action) action();
}

}  // namespace kq
