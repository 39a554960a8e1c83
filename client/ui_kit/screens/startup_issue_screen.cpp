/*
 * Shows why start-up has stopped or is still waiting, and offers retry, waiver and reset buttons.
 * Static functions turn the fields and the language into texts and button flags; rebuild() applies
 * them after construction, setFields() or a language change. Waiver and reset first go through
 * confirm(), a coroutine whose answer comes either from the dialog or from closeConfirmation(),
 * whichever is first. New fields or an automatic retry can close the dialog from outside, so the
 * flows check the state again after waiting. Coroutines can outlive the screen and hold it through
 * a QPointer, tested before members are used again.
 */
#include "client/ui_kit/screens/startup_issue_screen.h"

#include <QtCore/QEvent>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"

namespace kq {
namespace {

// The page keeps its own dark look whatever the app's theme: it may show before any theme is
// built, and it must read the same in light and dark mode.
constexpr char kPageSheet[] = R"(
#startup_issue_screen, #startup_issue_scroll, #startup_issue_content { background-color: #0B0D11; }
#startup_issue_badge { background-color: #191D24; border: 1px solid #272C35; border-radius: 18px; }
#startup_issue_title { color: #F4F6F8; font-size: 24px; font-weight: 700; }
#startup_issue_message { color: #9299A5; font-size: 15px; }
#startup_issue_retry { background-color: #5B59C9; color: #FFFFFF; border: none; border-radius: 14px;
  min-height: 48px; max-height: 48px; padding: 0 16px; font-size: 15px; font-weight: 600; }
#startup_issue_retry:disabled { background-color: rgba(91, 89, 201, 115); color: rgba(255, 255, 255, 178); }
#startup_issue_waiver { background-color: transparent; color: #F4F6F8; border: 1px solid #3A404C;
  border-radius: 14px; min-height: 46px; max-height: 46px; padding: 0 16px; font-size: 15px; }
#startup_issue_waiver:disabled { color: rgba(244, 246, 248, 97); }
#startup_issue_reset { background-color: transparent; color: #9299A5; border: none; min-height: 48px; padding: 0 12px;
  font-size: 14px; }
#startup_issue_reset:disabled { color: rgba(146, 153, 165, 97); }
)";

// Holds the rules that do not depend on the kind of confirmation. The confirm button's object name
// varies, so its rule is built in confirmationContent().
constexpr char kDialogSheet[] = R"(
#startup_issue_dialog { background-color: #191D24; }
#startup_issue_dialog_title { color: #F4F6F8; font-size: 18px; font-weight: 700; }
#startup_issue_dialog_message { color: #9299A5; font-size: 15px; }
#startup_issue_dialog_cancel { background-color: transparent; color: #9299A5; border: none; min-height: 48px;
  padding: 0 16px; font-size: 15px; }
)";

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(const char* text) { return QString::fromUtf8(text); }

QLabel* textLabel(QWidget* parent, const char* key) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  // Plain text keeps Qt from reading anything in a message as markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  return label;
}

// The dialog's content; the confirm button carries the confirmation's own key.
QWidget* confirmationContent(AppDialog& dialog, const QString& title, const QString& text, const QString& cancelLabel,
                             const QString& confirmLabel, const QString& confirmKey) {
  auto* content = new QFrame(&dialog);
  content->setObjectName(QStringLiteral("startup_issue_dialog"));
  content->setStyleSheet(QString::fromLatin1(kDialogSheet));
  content->setMinimumWidth(320);
  content->setMaximumWidth(480);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  QLabel* heading = textLabel(content, "startup_issue_dialog_title");
  // Replaces the centring from textLabel(); leading alignment follows the reading direction, so it
  // turns right in a right-to-left layout.
  heading->setAlignment(Qt::AlignLeading);
  heading->setText(title);
  column->addWidget(heading);
  QLabel* message = textLabel(content, "startup_issue_dialog_message");
  message->setAlignment(Qt::AlignLeading);
  message->setText(text);
  column->addWidget(message);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addStretch(1);
  auto* cancel = new QPushButton(cancelLabel, content);
  cancel->setObjectName(QStringLiteral("startup_issue_dialog_cancel"));
  auto* confirm = new QPushButton(confirmLabel, content);
  confirm->setObjectName(confirmKey);
  // The key fills the %1 selector, so it has to equal the object name set just above or the button
  // would stay unstyled.
  confirm->setStyleSheet(QStringLiteral("#%1 { background-color: #5B59C9; color: #FFFFFF; border: none; "
                                        "border-radius: 12px; min-height: 48px; padding: 0 20px; font-size: 15px; "
                                        "font-weight: 600; }")
                             .arg(confirmKey));
  for (QPushButton* button : {cancel, confirm}) {
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
  }
  // The dialog is the connection's context object, so the captured reference is not used once the
  // dialog has been destroyed.
  QObject::connect(cancel, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(false); });
  QObject::connect(confirm, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(true); });
  column->addLayout(row);
  return content;
}

}  // namespace

// While checks are still running the missing identity is not yet treated as the problem, and
// content() shows a running state instead.
bool StartupIssueScreen::waitingForHardwareId(const StartupIssueFields& f) { return f.hardwareIdPending && !f.stillRunning; }

StartupIssueContent StartupIssueScreen::content(const StartupIssueFields& f, bool zh) {
  // The chain below takes the first match, so its order decides between flags set together. With
  // stillRunning set, only the slow-server text or the running-checks text can come out, because
  // the other cases require the checks to have ended.
  auto pick = [zh](const char* en, const char* cn) { return std::string(zh ? cn : en); };
  StartupIssueContent c;
  const bool waiting = waitingForHardwareId(f);
  if (waiting) {
    c.title = pick("Waiting for the device identity", "正在等待设备标识");
    c.explanation = pick(
        "The system hasn't returned this device's hardware identity yet, and your saved sign-in needs it. The app "
        "retries on its own, usually within seconds, or tap Retry.",
        "系统暂时没有返回本机的硬件标识，已保存的登录信息需要它才能打开。应用会自动重试，通常几秒内即可继续；也可以点「重试」。");
  } else if (f.serverUnreachable && !f.stillRunning) {
    c.title = pick("Couldn't reach the server", "无法连接到服务器");
    c.explanation = pick(
        "The app needs the server's configuration before it can start, but no server answered in time. Check your "
        "network (turn off any other proxy or VPN first), then tap Retry. The app also retries on its own.",
        "启动需要先从服务器获取配置，但在限定时间内没有服务器应答。请检查网络（如已开启其他代理或 VPN，请先关闭），然后点「重试」；应用也会自动重试。");
  } else if (f.stillRunning && f.serverSlow) {
    c.title = pick("Still connecting to the server", "正在连接服务器");
    c.explanation = pick(
        "The server is slow to answer. The app is still trying and continues on its own once it gets through. Check "
        "your network (turn off any other proxy or VPN first).",
        "服务器响应较慢，应用仍在尝试连接，连接成功后会自动继续。请检查网络（如已开启其他代理或 VPN，请先关闭）。");
  } else if (f.clockSkew && !f.stillRunning) {
    c.title = pick("This computer's clock is off", "电脑时间不准确");
    c.explanation = pick(
        "The server found this computer's clock more than 5 minutes off and refused the request. Turn on automatic "
        "date, time and time zone in the system settings (or correct them by hand), then tap Retry. You don't need to "
        "sign in again.",
        "服务器发现本机时间与标准时间相差超过 5 分钟，因此暂时拒绝了请求。请在系统设置中开启「自动设置时间」和「自动设置时区」（或手动校准日期、时间和时区），然后点「重试」。无需重新登录。");
  } else {
    std::string suffix;
    // Code 1003 gives " (code 1003)" in English. Without a code the suffix stays empty, and the
    // sentences it is put into still read correctly.
    if (f.code) suffix = zh ? "（代码 " + std::to_string(*f.code) + "）" : " (code " + std::to_string(*f.code) + ")";
    // Both rejection flags are needed here. With authRejected alone a retry may still help, and
    // the last branch below says so.
    if (f.authRejected && f.signInRejected && !f.stillRunning) {
      c.title = pick("Sign in again", "需要重新登录");
      c.explanation =
          zh ? "服务器不再接受本设备保存的登录凭据" + suffix +
                   "，重试也无法恢复。请点「重置本设备的登录」，然后重新登录（扫码登录即可，订单与设置保留）。"
             : "The server no longer accepts the sign-in saved on this device" + suffix +
                   ", and retrying can't fix it. Reset sign-in on this device, then sign in again (scanning the QR "
                   "code works; orders and settings are kept).";
    } else if (!f.authRejected || f.stillRunning) {
      // A running check comes here even when authRejected is set, so a rejection is not announced
      // before the checks end.
      if (f.stillRunning) {
        c.title = pick("Environment checks are still running", "环境检测仍在进行");
        c.explanation = pick(
            "Connection stays disabled to avoid racing configuration migration or system-route recovery. Try again "
            "shortly.",
            "为避免配置迁移或系统路由恢复发生冲突，连接功能暂时保持关闭。请稍后重试。");
      } else {
        c.title = pick("Environment checks failed", "启动环境检测失败");
        c.explanation =
            f.restartAdvised
                ? pick("The app stopped before authentication to protect local configuration and network state. Quit "
                       "the app completely and reopen it, or reset sign-in on this device.",
                       "为保护本地配置与网络状态，应用没有继续启动。请完全退出应用后重新打开，或重置本设备的登录。")
                : pick("The app stopped before authentication to protect local configuration and network state. "
                       "Restart the app and try again.",
                       "为保护本地配置与网络状态，应用没有继续启动。请重新启动应用后再试。");
      }
    } else {
      // Left for a key refused without the sign-in itself being refused. Code 1003 puts the clock
      // advice before the retry; a missing code compares unequal to 1003 and gets the general
      // advice.
      c.title = pick("The server didn't accept this device's key", "服务器未接受本设备的密钥");
      c.explanation = pick("The server refused this device's security key request", "服务器拒绝了本设备的安全密钥请求") +
                      suffix +
                      pick("; the sign-in saved on this device may no longer be valid. ", "，本设备保存的登录可能已失效。") +
                      (f.code == 1003 ? pick("First make sure this computer's date, time and time zone are correct "
                                             "(turn on automatic time), then tap Retry. ",
                                             "请先确认电脑的日期、时间和时区正确（建议开启自动同步时间），再点「重试」。")
                                      : pick("You can tap Retry first. ", "可以先点「重试」。")) +
                      pick("If it still fails, reset sign-in on this device and sign in again (orders and settings "
                           "are kept).",
                           "如仍失败，请点「重置本设备的登录」后重新登录（订单与设置保留）。");
    }
  }
  // Without a callback retryLabel stays empty, and rebuild() then makes no retry button.
  if (f.onRetry) {
    // True only for the plain failure, with none of the more specific causes set. With every flag
    // false the label is "Check again"; with clockSkew or authRejected, or with a slow server
    // during a running check, it is "Retry".
    const bool environmentFailed =
        !f.stillRunning && !f.serverUnreachable && !waiting && !f.authRejected && !f.clockSkew;
    const bool checkAgain = (f.stillRunning && !f.serverSlow) || environmentFailed;
    c.retryLabel = checkAgain ? pick("Check again", "重新检测") : pick("Retry", "重试");
  }
  c.waiverShown = waiting && static_cast<bool>(f.onWaiver);
  // Tests hardwareIdPending itself, not the waiting state. If the identity is pending while checks
  // still run, waiting is false, so neither the waiver nor the reset is offered.
  c.resetShown = !f.hardwareIdPending && static_cast<bool>(f.onReset);
  return c;
}

std::string StartupIssueScreen::resetConfirmationText(bool logoutPending, bool zh) {
  std::string text = zh ? "将清除本设备上的登录状态（订单与设置保留），需要重新登录。"
                        : "This clears the sign-in on this device (orders and settings are kept); you will sign in again.";
  if (logoutPending) {
    // The blank line sets the warning apart as a paragraph of its own in the plain-text label.
    text += zh ? "\n\n本设备上一次的退出登录尚未送达服务器，重置将放弃它：该登录在服务器上会保持有效，直到过期。"
               : "\n\nAn earlier sign-out from this device hasn't reached the server. Resetting gives it up: that "
                 "session stays valid on the server until it expires.";
  }
  return text;
}

std::optional<StartupIssueScreen::ResultNotice> StartupIssueScreen::resetResultNotice(StartupSignInResetResult result,
                                                                                      bool zh) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a result is added. The two results that break out need no notice and give nullopt.
  switch (result) {
    case StartupSignInResetResult::partlyReset:
      return ResultNotice{"startup_issue_reset_partial",
                          zh ? "已重置本设备的登录，但有部分本地记录未能清除。"
                             : "The sign-in on this device was reset, but some local records could not be cleared."};
    case StartupSignInResetResult::logoutPending:
      return ResultNotice{"startup_issue_reset_logout_pending",
                          zh ? "本设备上一次的退出登录尚未送达服务器，未做任何更改。请检查网络后重试。"
                             : "A sign-out from this device hasn't reached the server yet, so nothing was changed. "
                               "Check your network and try again."};
    case StartupSignInResetResult::failed:
      return ResultNotice{"startup_issue_reset_failed", zh ? "暂时无法重置登录，请稍后再试。"
                                                           : "Couldn't reset the sign-in right now. Try again in a moment."};
    case StartupSignInResetResult::reset:
    case StartupSignInResetResult::notNeeded:
      break;
  }
  return std::nullopt;
}

StartupIssueScreen::StartupIssueScreen(StartupIssueFields fields, QWidget* parent, Clock& clock)
    : QWidget(parent), fields_(std::move(fields)), clock_(clock) {
  setObjectName(QStringLiteral("startup_issue_screen"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QString::fromLatin1(kPageSheet));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("startup_issue_scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The content fills the viewport when there is room, which lets the column sit in the middle,
  // and scrolls once the text is taller than the window.
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  inner->setObjectName(QStringLiteral("startup_issue_content"));
  inner->setAttribute(Qt::WA_StyledBackground);
  auto* centre = new QHBoxLayout(inner);
  centre->setContentsMargins(24, 24, 24, 24);
  column_ = new QWidget(inner);
  column_->setObjectName(QStringLiteral("startup_issue_column"));
  column_->setMaximumWidth(460);
  centre->addWidget(column_, 1, Qt::AlignVCenter);
  scroll->setWidget(inner);
  scroll->viewport()->setAutoFillBackground(false);
  page->addWidget(scroll, 1);

  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* badge = new QFrame(column_);
  badge->setObjectName(QStringLiteral("startup_issue_badge"));
  badge->setFixedSize(56, 56);
  auto* badgeLayout = new QVBoxLayout(badge);
  badgeLayout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(badge);
  icon->setObjectName(QStringLiteral("startup_issue_icon"));
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(glyphPixmap(Glyph::warningMark, QColor(0x7A, 0xA2, 0xF7), 28, devicePixelRatioF()));
  icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  badgeLayout->addWidget(icon);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  column->addSpacing(24);
  title_ = textLabel(column_, "startup_issue_title");
  column->addWidget(title_);
  column->addSpacing(12);
  explanation_ = textLabel(column_, "startup_issue_message");
  column->addWidget(explanation_);
  buttons_ = new QVBoxLayout();
  buttons_->setContentsMargins(0, 0, 0, 0);
  buttons_->setSpacing(0);
  column->addLayout(buttons_);

  // The snack bar area at the foot of the page.
  notice_ = new QLabel(this);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->setStyleSheet(QStringLiteral("QLabel { background-color: #191D24; color: #F4F6F8; border: 1px solid "
                                        "#272C35; border-radius: 12px; padding: 14px 16px; font-size: 14px; }"));
  notice_->hide();
  auto* foot = new QHBoxLayout();
  foot->setContentsMargins(24, 0, 24, 24);
  foot->addWidget(notice_, 1);
  // Placed below the scroll area rather than in it, so a notice stays in view wherever the text is
  // scrolled.
  page->addLayout(foot);

  // These come last: rebuild() writes to the labels and the button layout made above.
  follow(fields_.autoRetryRunning);
  rebuild();
}

StartupIssueScreen::~StartupIssueScreen() {
  // The listener goes first, so no retry signal can call into a screen being torn down. Closing
  // the confirmation then answers a waiting flow with no; it resumes later and finds its QPointer
  // empty.
  autoRetryListener_.reset();
  closeConfirmation();
}

bool StartupIssueScreen::chinese() const { return isChineseUi(this); }

bool StartupIssueScreen::isBusy() const {
  // An automatic retry counts as busy here although rebuild() disables buttons only for
  // fields_.busy. A reset or waiver button can therefore be pressed during one, but confirm()
  // turns the request down.
  return fields_.busy || (fields_.autoRetryRunning && fields_.autoRetryRunning->value());
}

void StartupIssueScreen::follow(std::shared_ptr<ObservableValue<bool>> autoRetryRunning) {
  // Nothing to do if the same observable is already listened to, or if there was none and still is
  // none. This keeps repeated setFields() calls from subscribing again.
  if (autoRetryRunning == followed_ && (autoRetryListener_ || !followed_)) return;
  autoRetryListener_.reset();
  followed_ = std::move(autoRetryRunning);
  // An automatic retry never runs under an open confirmation.
  if (followed_) autoRetryListener_ = followed_->subscribe([this](const bool& running) {
    if (running) closeConfirmation();
  });
}

void StartupIssueScreen::setFields(StartupIssueFields fields) {
  // Read before the fields are replaced, because only a change from idle to busy closes an open
  // confirmation further down.
  const bool wasBusy = fields_.busy;
  fields_ = std::move(fields);
  follow(fields_.autoRetryRunning);
  // An open question must still match the new fields. If the identity arrives while the waiver is
  // being asked about, waitingForHardwareId() turns false and the question is withdrawn.
  bool stillApplies = true;
  if (confirmation_ == Confirmation::waiver) stillApplies = waitingForHardwareId() && fields_.onWaiver;
  if (confirmation_ == Confirmation::reset) stillApplies = !fields_.hardwareIdPending && fields_.onReset;
  const bool busyStarted = fields_.busy && !wasBusy;
  // Read directly, so an observable that is already true when it is handed over also closes the
  // confirmation, without waiting for a signal.
  const bool retrying = fields_.autoRetryRunning && fields_.autoRetryRunning->value();
  if (!stillApplies || busyStarted || retrying) closeConfirmation();
  rebuild();
}

void StartupIssueScreen::rebuild() {
  const bool zh = chinese();
  const StartupIssueContent c = content(fields_, zh);
  title_->setText(q(c.title));
  explanation_->setText(q(c.explanation));

  // takeAt() hands over the item, spacers included, so it is deleted here. The buttons use
  // deleteLater() because this can run inside a button's own click, when onRetry leads to
  // setFields(), and deleting the sender there would crash.
  while (QLayoutItem* item = buttons_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // An empty alignment lets the button fill the column's width; AlignHCenter keeps it at its
  // natural width.
  auto add = [&](int gap, QWidget* button, bool stretch) {
    buttons_->addSpacing(gap);
    buttons_->addWidget(button, 0, stretch ? Qt::Alignment() : Qt::AlignHCenter);
  };
  if (c.retryLabel) {
    auto* retry = new QPushButton(column_);
    retry->setObjectName(QStringLiteral("startup_issue_retry"));
    retry->setCursor(Qt::PointingHandCursor);
    retry->setEnabled(!fields_.busy);
    // While busy the button has a spinner and no text, so the name is set here for assistive
    // technology in both states.
    retry->setAccessibleName(q(*c.retryLabel));
    if (fields_.busy) {
      // The spinner takes the label's place.
      auto* inside = new QHBoxLayout(retry);
      inside->setContentsMargins(0, 0, 0, 0);
      auto* spinner = new BackgroundAwareSpinner(retry);
      spinner->setFixedSize(18, 18);
      inside->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
      retry->setText(q(*c.retryLabel));
    }
    QObject::connect(retry, &QPushButton::clicked, this, [this] {
      // Checks the fields as they are at the time of the click, not as they were when the button
      // was made.
      if (fields_.onRetry && !fields_.busy) fields_.onRetry();
    });
    add(28, retry, true);
  }
  if (c.waiverShown) {
    auto* waiver = new QPushButton(q(zh ? "不使用设备标识继续" : "Continue without the device identity"), column_);
    waiver->setObjectName(QStringLiteral("startup_issue_waiver"));
    waiver->setCursor(Qt::PointingHandCursor);
    waiver->setEnabled(!fields_.busy);
    // A clicked slot cannot wait for a coroutine, so the flow is started detached and runs on
    // across the dialog.
    QObject::connect(waiver, &QPushButton::clicked, this,
                     [this] { spawnDetached(confirmWaiver(), "startup issue waiver"); });
    add(12, waiver, true);
  }
  if (c.resetShown) {
    auto* reset = new QPushButton(q(zh ? "重置本设备的登录" : "Reset sign-in on this device"), column_);
    reset->setObjectName(QStringLiteral("startup_issue_reset"));
    reset->setCursor(Qt::PointingHandCursor);
    reset->setEnabled(!fields_.busy);
    QObject::connect(reset, &QPushButton::clicked, this, [this] { spawnDetached(confirmReset(), "startup issue reset"); });
    add(16, reset, false);
  }
}

void StartupIssueScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The test of title_ covers a language change that arrives before the constructor has made the
  // labels; its closing rebuild() then picks up the language anyway.
  if (event->type() == QEvent::LocaleChange && title_) rebuild();
}

void StartupIssueScreen::closeConfirmation() {
  // The members are emptied before anything is closed, so a call that comes back in here finds no
  // confirmation and does nothing. With none open the whole method has no effect.
  confirmation_.reset();
  QPointer<AppDialog> dialog = std::exchange(confirmationDialog_, nullptr);
  std::optional<Completer<bool>> answer = std::exchange(confirmationAnswer_, std::nullopt);
  // Resumed on a later turn: the waiting flow must not run inside this call (or a destructor).
  if (answer && !answer->isCompleted()) answer->completeLater(false);
  if (dialog) {
    // The close is queued like the answer above. The dialog may have been closed or destroyed by
    // the time it runs, hence the weak pointer and the visibility test.
    QMetaObject::invokeMethod(
        dialog.data(),
        [dialog] {
          if (dialog && dialog->isVisible()) dialog->closeWith(false);
        },
        Qt::QueuedConnection);
  }
}

QCoro::Task<bool> StartupIssueScreen::confirm(Confirmation kind, QString title, QString text, QString confirmLabel,
                                              QString confirmKey) {
  // Gives false at once when work is under way. Otherwise an older confirmation is closed, its
  // flow gets no for an answer, and this one takes over the three confirmation members.
  if (isBusy()) co_return false;
  closeConfirmation();
  // The coroutine can be resumed after the screen has been destroyed, so this pointer has to be
  // tested before any member is touched.
  QPointer<StartupIssueScreen> self(this);
  const QString cancelLabel = q(chinese() ? "取消" : "Cancel");
  // The builder gets the dialog inside showAppDialog(), which itself returns only a task. This
  // shared slot carries the pointer back out.
  auto dialog = std::make_shared<QPointer<AppDialog>>();
  AppDialogBuilder builder = [=](AppDialog& d) {
    *dialog = &d;
    return confirmationContent(d, title, text, cancelLabel, confirmLabel, confirmKey);
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(this, std::move(builder));
  Completer<bool> answer;
  // Tells this confirmation from a later one. If number 2 replaces number 1, number 1 resumes to
  // find the counter at 2 and leaves the newer state alone.
  const std::uint64_t id = ++confirmationId_;
  confirmation_ = kind;
  // Filled only if the builder has run by now, so this line has to stay after the call to
  // showAppDialog().
  confirmationDialog_ = *dialog;
  confirmationAnswer_ = answer;
  // The first of the dialog's own answer (a barrier tap counts as no) and an outside close.
  spawnDetached(
      [](QCoro::Task<std::optional<bool>> shown, Completer<bool> answer) -> QCoro::Task<void> {
        // The task and the completer come in as parameters, which the coroutine frame keeps.
        // Captures would belong to the temporary lambda and be gone after the first suspension.
        const std::optional<bool> value = co_await shown;
        // An outside close may have answered already, and a second answer must not follow. A
        // dialog that ends without a value counts as no.
        if (!answer.isCompleted()) answer.complete(value.value_or(false));
      }(std::move(shown), answer),
      "startup issue confirmation");
  SharedTask<bool> result = answer.future();
  const bool confirmed = co_await result;
  if (!self) co_return false;
  if (confirmationId_ == id && confirmation_) {
    confirmation_.reset();
    confirmationDialog_ = nullptr;
    confirmationAnswer_.reset();
  }
  // Work may have begun while the question was open, so a yes counts only if the screen is still
  // idle.
  co_return confirmed && !isBusy();
}

QCoro::Task<void> StartupIssueScreen::confirmReset() {
  const bool zh = chinese();
  QPointer<StartupIssueScreen> self(this);
  const bool confirmed = co_await confirm(Confirmation::reset, q(zh ? "重置本设备的登录？" : "Reset sign-in on this device?"),
                                          q(resetConfirmationText(fields_.logoutPending, zh)), q(zh ? "重置" : "Reset"),
                                          QStringLiteral("startup_issue_reset_confirm"));
  // The fields may have changed since the button was pressed, so the conditions for a reset are
  // tested again before anything is cleared.
  if (!confirmed || !self || fields_.hardwareIdPending || !fields_.onReset) co_return;
  // A copy is called because setFields() can replace fields_ while the reset is awaited, which
  // would destroy the function object still in use.
  const auto reset = fields_.onReset;
  const StartupSignInResetResult result = co_await reset();
  // A result that arrives after the screen has gone says nothing.
  if (!self) co_return;
  // The language is asked for again, as it may have changed during the wait.
  if (const auto notice = resetResultNotice(result, chinese())) showResultNotice(*notice);
}

QCoro::Task<void> StartupIssueScreen::confirmWaiver() {
  const bool zh = chinese();
  QPointer<StartupIssueScreen> self(this);
  const bool confirmed = co_await confirm(
      Confirmation::waiver, q(zh ? "不使用设备标识继续？" : "Continue without the device identity?"),
      q(zh ? "继续将不使用本机设备标识，已保存的登录无法使用，需要重新登录。"
           : "Continuing without the device identity means the saved sign-in cannot be used; you will sign in again."),
      q(zh ? "继续" : "Continue"), QStringLiteral("startup_issue_waiver_confirm"));
  // If the identity has arrived in the meantime the waiver is dropped even after a yes, since the
  // saved sign-in may now be usable.
  if (!confirmed || !self || !waitingForHardwareId() || !fields_.onWaiver) co_return;
  // Copied for the same reason as in confirmReset(): the member may be replaced during the wait.
  const auto waive = fields_.onWaiver;
  co_await waive();
}

void StartupIssueScreen::showResultNotice(const ResultNotice& notice) {
  // The one label serves every notice, and its object name changes with the result, so the name
  // tells which notice is on show.
  notice_->setObjectName(QString::fromLatin1(notice.key));
  notice_->setText(q(notice.text));
  notice_->show();
  notice_->raise();
  // The timer's callback holds the label weakly and not the screen, so firing after both are gone
  // does nothing.
  QPointer<QLabel> label(notice_);
  noticeTimer_ = clock_.singleShot(kResultNoticeTime, [label] {
    if (label) label->hide();
  });
}

}  // namespace kq
