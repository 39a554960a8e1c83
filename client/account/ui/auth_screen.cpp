/*
 * Shows the signed-out form, builds its widgets from the screen's state and runs the sign-in,
 * registration, reset and code requests behind it. User actions change members and call rebuild(),
 * which replaces the form body; typed texts live in shared controllers outside the widgets, so
 * they survive that. A submit first waits for the remembered account to load, then goes ahead if
 * formGeneration_ still has the value it had at the press. Coroutines keep their own copy of
 * alive_ and test it after a wait before touching members. The notices above the card are rebuilt
 * separately, so a session change leaves the form and its focus alone.
 */
#include "client/account/ui/auth_screen.h"

#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <QtCore/QDebug>

#include <typeinfo>

#include "client/account/session/auth_form_actions.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/diagnostic_code_line.h"
#include "client/foundation/ui/ui_language.h"
#include "client/panel/airport_config.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/retired_widget.h"
#include "client/ui_kit/screens/auth_form_blocks.h"
#include "client/ui_kit/screens/boot_splash.h"

namespace kq {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }
QString css(Color color) { return QString::fromStdString(color.hex()); }

// The inline text of an airport whose registration needs reCAPTCHA, which this client never runs.
constexpr std::string_view kRecaptchaZh =
    "此机场的注册需要 reCAPTCHA 验证，当前平台暂不支持，请使用 Android 或 macOS 客户端注册";
constexpr std::string_view kRecaptchaEn =
    "Registration on this airport requires reCAPTCHA verification, which isn't supported on this platform. "
    "Please register via the Android or macOS app.";

// After a sign-in whose account could not be remembered on this device.
constexpr std::string_view kNotRememberedZh = "已登录，但本机未能记住您的账号，下次请重新输入。";
constexpr std::string_view kNotRememberedEn =
    "Signed in, but this device couldn't remember your account. Enter it again next time.";

// A notice above the card: an icon and a wrapped text, with room for a line below.
QFrame* noticeBox(QWidget* parent, const QString& key, AuthIcon icon, Color tint, const QString& message) {
  const AppPalette palette = AppPalette::of();
  auto* box = new QFrame(parent);
  box->setObjectName(key);
  box->setMaximumWidth(AuthScreen::kMaxWidth);
  box->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: 14px; }")
                         .arg(key, css(colorWithOpacity(tint, 0.10)), css(colorWithOpacity(tint, 0.30))));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(8);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  auto* glyph = new QLabel(box);
  glyph->setPixmap(authIconPixmap(icon, toQColor(tint), 20, box->devicePixelRatioF()));
  glyph->setFixedSize(20, 20);
  glyph->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  row->addWidget(glyph, 0, Qt::AlignTop);
  auto* label = new QLabel(message, box);
  label->setObjectName(key + QStringLiteral("_text"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 14px; color: %1;")
                           .arg(css(palette.textPrimary)));
  row->addWidget(label, 1);
  column->addLayout(row);
  return box;
}

// The text field that had focus before a rebuild gets it back afterwards, with its cursor.
struct FocusMemo {
  QString key;
  int cursor = 0;
  // Climbs from the focused widget through its parents, because focus may sit on an input nested
  // inside the AuthTextField. With no such field on the way the key stays empty and restore() does
  // nothing.
  static FocusMemo of(QWidget* within) {
    FocusMemo memo;
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
      if (w == within) break;
      if (auto* field = dynamic_cast<AuthTextField*>(w)) {
        memo.key = field->objectName();
        memo.cursor = field->input()->cursorPosition();
        break;
      }
    }
    return memo;
  }
  // Looks the field up by object name, since the widget that had focus has been replaced. If the
  // new body has no field of that name, for instance after a mode switch, focus is left as it is.
  void restore(QWidget* within) const {
    if (key.isEmpty()) return;
    if (auto* field = within->findChild<AuthTextField*>(key)) {
      field->input()->setFocus(Qt::OtherFocusReason);
      field->input()->setCursorPosition(cursor);
    }
  }
};

// Takes the pointer by reference so the member is null afterwards; rebuild() relies on that to
// tell whether the brand mark or the QR panel must be made. Button handlers inside the body reach
// this through rebuild(), so the widget given up can be the one whose callback is still running.
// The first rebuild passes members that are still null.
void retire(QWidget*& widget) {
  retireWidget(widget);
  widget = nullptr;
}

}  // namespace

// Lays out the fixed frame once: brand slot, title, notice slot and card. The slots must exist
// before the first rebuild() and rebuildNotices(), which put their widgets into them.
AuthScreen::AuthScreen(AuthScreenParts parts, std::function<void()> onLoginSuccess, QWidget* parent)
    : QWidget(parent),
      parts_(std::move(parts)),
      onLoginSuccess_(std::move(onLoginSuccess)),
      email_(std::make_shared<AuthTextController>()),
      password_(std::make_shared<AuthTextController>()),
      inviteCode_(std::make_shared<AuthTextController>()),
      code_(std::make_shared<AuthTextController>()),
      newPassword_(std::make_shared<AuthTextController>()) {
  setObjectName(QStringLiteral("auth_screen"));
  const AppPalette palette = AppPalette::of();
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#auth_screen { background-color: %1; }").arg(css(palette.background)));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 32, 24, 32);
  outer->setSpacing(0);
  outer->addStretch(1);
  auto* columnWidget = new QWidget(this);
  columnWidget->setObjectName(QStringLiteral("auth_column"));
  columnWidget->setMaximumWidth(kMaxWidth);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  brandSlot_ = new QVBoxLayout();
  brandSlot_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(brandSlot_);
  column->addSpacing(12);
  title_ = new QLabel(columnWidget);
  title_->setObjectName(QStringLiteral("auth_app_title"));
  title_->setAlignment(Qt::AlignHCenter);
  // The name comes from the airport's configuration; plain text keeps anything resembling markup
  // in it from being rendered as rich text.
  title_->setTextFormat(Qt::PlainText);
  QFont titleFont = title_->font();
  titleFont.setPointSize(28);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  title_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(palette.textPrimary)));
  column->addWidget(title_);
  column->addSpacing(24);

  noticeSlot_ = new QVBoxLayout();
  noticeSlot_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(noticeSlot_);

  auto* card = new QFrame(columnWidget);
  card->setObjectName(QStringLiteral("auth_card"));
  card->setMaximumWidth(kMaxWidth);
  card->setStyleSheet(QStringLiteral("#auth_card { background-color: %1; border: 1px solid %2; border-radius: 20px; }")
                          .arg(css(palette.card), css(palette.border)));
  cardLayout_ = new QVBoxLayout(card);
  cardLayout_->setContentsMargins(28, 28, 28, 28);
  cardLayout_->setSpacing(0);
  column->addWidget(card);

  // The column takes the width it may have, up to the limit, whatever the mode shows.
  columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* centre = new QHBoxLayout();
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  // The stretch of 100 against 1 on either side gives the column nearly the whole width until its
  // maximum stops it. In a 1000 px wide screen the margins leave 952 px; the column stops at 560
  // and the two stretches share the other 392, 196 each.
  centre->addWidget(columnWidget, 100);
  centre->addStretch(1);
  outer->addLayout(centre);
  outer->addStretch(1);

  // The form follows the texts the user types only through the edit listener; rebuilding is for
  // the screen's own state.
  emailEdits_ = email_->subscribe([this](const QString&) { onCredentialsEdited(); });
  passwordEdits_ = password_->subscribe([this](const QString&) { onCredentialsEdited(); });
  if (parts_.followAirport) airportChanges_ = parts_.followAirport([this] { rebuild(); });
  if (parts_.deviceRemoved) deviceRemovedChanges_ = parts_.deviceRemoved->subscribe([this](const bool&) { rebuildNotices(); });
  if (parts_.sessionEnded)
    sessionEndedChanges_ = parts_.sessionEnded->subscribe([this](const std::optional<std::string>&) { rebuildNotices(); });

  rebuild();
  rebuildNotices();
  // Started last because a QCoro task begins running at once: if the stored account is available
  // without a wait, the coroutine calls rebuild() before this line finishes.
  rememberedLoad_.emplace(loadRememberedCredentials());
}

// Coroutines still waiting hold their own reference to the flag, so they can read it after the
// screen is gone. The cooldown timer is cancelled because its callback captures this.
AuthScreen::~AuthScreen() {
  *alive_ = false;
  cooldownTimer_.cancel();
}

std::string AuthScreen::text(TextKey key) const { return std::string(AppLocalizations::of(locale()).text(key)); }

// A missing callback counts as no capability, just as a throwing one does. form() can then still
// offer the reset through the airport's own sendVerify.
bool AuthScreen::capability(std::string_view name) const {
  if (!parts_.hasCapability) return false;
  try {
    return parts_.hasCapability(name);
  } catch (...) {
    return false;  // a malformed entry offers nothing
  }
}

AuthScreenAirport AuthScreenAirport::of(const AirportConfig& config) {
  AuthScreenAirport airport;
  airport.enableRegister = config.features.enableRegister;
  airport.enableInvite = config.features.enableInvite;
  airport.emailVerify = config.features.emailVerify;
  airport.recaptchaEnable = config.features.recaptchaEnable;
  airport.sendVerify = config.features.sendVerify;
  airport.appName = config.branding.appName;
  airport.logoUrl = config.branding.logoUrl;
  return airport;
}

// Reads the configuration anew on each call and caches nothing, so switchMode() and runSubmit()
// decide by the current settings even if no rebuild has happened since they changed. With no
// configuration, registration and the invite field are on, while e-mail codes and reCAPTCHA are
// off.
AuthScreen::Form AuthScreen::form() const {
  const std::optional<AuthScreenAirport> config = parts_.airportConfig ? parts_.airportConfig() : std::nullopt;
  const AuthScreenAirport features = config.value_or(AuthScreenAirport{});
  Form f;
  f.registerEnabled = features.enableRegister;
  f.inviteEnabled = features.enableInvite;
  f.emailVerify = features.emailVerify;
  f.recaptcha = features.recaptchaEnable;
  // A signed-out client holds no capability map: the airport's own word on codes offers the reset.
  f.forgotOffered = capability("forget_password") || features.sendVerify;
  // Kept apart from forgotOffered because a panel may allow the reset without sending codes. With
  // forget_password true and both send_verify and sendVerify false, the reset link is offered, the
  // code block is told not to show, and the e-mail field becomes the last one to fill in.
  f.resetCodeOffered = capability("send_verify") || features.sendVerify;
  // Without a configuration the title uses this literal, not the default name in
  // AuthScreenAirport.
  f.appName = config ? config->appName : std::string("bramo");
  if (config) f.logoUrl = config->logoUrl;
  return f;
}

// The blocks receive their state as options when they are made, so a change of state means a new
// body rather than an update of the old one. This also runs on every cooldown tick, which is why
// focus and cursor are carried over.
void AuthScreen::rebuild() {
  const Form f = form();
  title_->setText(qs(f.appName));
  // The mark loads its logo: made anew only when the branding changes.
  const std::string brandKey = f.appName + '\n' + f.logoUrl.value_or("");
  if (!brand_ || brandKey != brandKey_) {
    brandKey_ = brandKey;
    retire(brand_);
    brand_ = new BrandMark(f.logoUrl, f.appName, this);
    brand_->setObjectName(QStringLiteral("auth_brand_mark"));
    brandSlot_->addWidget(brand_, 0, Qt::AlignHCenter);
  }

  if (qrShown_ && parts_.desktopQrPanel) {
    // Made once per showing: a rebuild must not restart its QR session.
    if (!qrPanel_) {
      retire(body_);
      qrPanel_ = parts_.desktopQrPanel([this] { showDesktopQr(false); }, [this] {
        if (onLoginSuccess_) onLoginSuccess_();
      });
      cardLayout_->addWidget(qrPanel_);
    }
    // While the panel is up, state changes stay in the members; the form picks them up when it is
    // next built.
    return;
  }
  // Reached when the form is to be shown: giving up the panel here means the next showing makes a
  // new one.
  retire(qrPanel_);

  // Must be read before the old body is retired, because the focused field belongs to it.
  const FocusMemo focus = FocusMemo::of(this);
  retire(body_);
  body_ = buildBody(f);
  cardLayout_->addWidget(body_);
  focus.restore(body_);

  // The switch is deferred because switchMode() calls rebuild() itself and would nest inside this
  // one. The flag keeps further rebuilds before the timer fires from queuing more switches, and
  // the setting is checked again then, as registration may be back on. With this as the timer's
  // context, nothing runs once the screen is destroyed.
  if (mode_ == AuthMode::register_ && !f.registerEnabled && !fallbackScheduled_) {
    // Registration was switched off while shown: back to sign-in after this frame.
    fallbackScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      fallbackScheduled_ = false;
      if (!form().registerEnabled) switchMode(AuthMode::login);
    });
  }
}

QWidget* AuthScreen::buildBody(const Form& f) {
  const AppPalette palette = AppPalette::of();
  auto* body = new QWidget();
  // The body has no parent until rebuild() adds it to the card, so it would not inherit these two
  // from the screen. They are set before the children are made, which take them from the body.
  body->setLocale(locale());
  body->setLayoutDirection(layoutDirection());
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Mode tabs; in reset mode neither is selected.
  auto* tabs = new QWidget(body);
  tabs->setObjectName(QStringLiteral("auth_tabs"));
  auto* tabRow = new QHBoxLayout(tabs);
  tabRow->setContentsMargins(0, 0, 0, 0);
  tabRow->setSpacing(8);
  auto* loginTab = new AuthTabButton(qs(text(TextKey::login)), mode_ == AuthMode::login,
                                     [this] { switchMode(AuthMode::login); }, tabs);
  loginTab->setObjectName(QStringLiteral("auth_tab_login"));
  tabRow->addWidget(loginTab, 1);
  if (f.registerEnabled) {
    auto* registerTab = new AuthTabButton(qs(text(TextKey::registerAction)), mode_ == AuthMode::register_,
                                          [this] { switchMode(AuthMode::register_); }, tabs);
    registerTab->setObjectName(QStringLiteral("auth_tab_register"));
    tabRow->addWidget(registerTab, 1);
  }
  layout->addWidget(tabs);
  layout->addSpacing(24);

  const bool codeOffered = mode_ == AuthMode::reset ? f.resetCodeOffered
                                                    : (mode_ == AuthMode::register_ && !f.recaptcha && f.emailVerify);
  AuthTextField::Options email;
  email.controller = email_;
  email.label = qs(text(TextKey::email));
  email.leadingIcon = AuthIcon::email;
  email.keyboardType = Qt::ImhEmailCharactersOnly;
  email.autofillHints = mode_ == AuthMode::login ? QStringList{QStringLiteral("username"), QStringLiteral("email")}
                                                 : QStringList{QStringLiteral("email")};
  // In a reset without a code the e-mail is the last input, so its key finishes the form and
  // submits through onDone; otherwise it moves on to the next field.
  email.keyboardAction = mode_ == AuthMode::reset && !codeOffered ? AuthTextField::KeyboardAction::done
                                                                  : AuthTextField::KeyboardAction::next;
  email.key = QStringLiteral("auth_email_field");
  email.onDone = [this] { submit(); };
  layout->addWidget(new AuthTextField(std::move(email), body));
  layout->addSpacing(16);

  // One flag serves the password of sign-in and registration and the new password of the reset, so
  // the choice carries over a mode switch.
  const auto toggle = [this](bool visible) {
    passwordVisible_ = visible;
    rebuild();
  };
  // Sign-in and registration share the e-mail and password controllers, and registration and reset
  // share the code, so what was typed follows the user between modes. The new password has a
  // controller of its own.
  switch (mode_) {
    case AuthMode::login: {
      LoginPasswordFields::Options o;
      o.password = password_;
      o.passwordVisible = passwordVisible_;
      o.onToggleVisible = toggle;
      o.remember = remember_;
      o.onRememberChanged = [this](bool value) { setRemember(value); };
      o.showForgotPassword = f.forgotOffered;
      o.onForgot = [this] { switchMode(AuthMode::reset); };
      o.onDone = [this] { submit(); };
      layout->addWidget(new LoginPasswordFields(std::move(o), body));
      break;
    }
    case AuthMode::register_: {
      RegisterFields::Options o;
      o.invite = inviteCode_;
      o.code = code_;
      o.password = password_;
      o.showInviteField = f.inviteEnabled;
      o.showCodeField = f.emailVerify;
      o.registrationClosed = f.recaptcha;
      o.closedMessage = qs(pickZhOrEn(this, kRecaptchaZh, kRecaptchaEn));
      o.sending = sendingCode_;
      o.countdown = cooldownSeconds_;
      o.onSendCode = [this] { sendCode(); };
      o.passwordVisible = passwordVisible_;
      o.onToggleVisible = toggle;
      layout->addWidget(new RegisterFields(std::move(o), body));
      break;
    }
    case AuthMode::reset: {
      ResetPasswordFields::Options o;
      o.code = code_;
      o.newPassword = newPassword_;
      o.shown = f.resetCodeOffered;
      o.sending = sendingCode_;
      o.countdown = cooldownSeconds_;
      o.onSendCode = [this] { sendCode(); };
      o.newPasswordVisible = passwordVisible_;
      o.onToggleVisible = toggle;
      layout->addWidget(new ResetPasswordFields(std::move(o), body));
      break;
    }
  }
  layout->addSpacing(24);

  if (message_) {
    std::optional<QString> detail;
    // A blank detail is left out of the notice; copyDiagnostics() likewise ignores one that is
    // empty after trimming.
    if (messageDetail_ && !trimView(*messageDetail_).empty()) detail = qs(*messageDetail_);
    layout->addWidget(new AuthErrorNotice(qs(*message_), detail, qs(text(TextKey::copyDiagnostics)),
                                          [this] { copyDiagnostics(); }, body));
  }

  // Narrower than busy(): sending a code does not mark the submit button as busy.
  const bool busy = loading_ || submitPending_;
  const bool submittable = !(mode_ == AuthMode::register_ && f.recaptcha);
  const TextKey label = mode_ == AuthMode::login          ? TextKey::login
                        : mode_ == AuthMode::register_ ? TextKey::registerAction
                                                          : TextKey::resetPassword;
  std::function<void()> onSubmit;
  // Registration with reCAPTCHA leaves the callback empty, so pressing the button does not reach
  // submit().
  if (submittable) onSubmit = [this] { submit(); };
  layout->addWidget(new AuthSubmitButton(qs(text(label)), busy, std::move(onSubmit), body));

  if (mode_ == AuthMode::login && parts_.desktopQrPanel) {
    layout->addSpacing(12);
    auto* qr = new QPushButton(qs(text(TextKey::logInViaPhoneQrScan)), body);
    qr->setObjectName(QStringLiteral("auth_qr_login_button"));
    qr->setMinimumHeight(48);
    qr->setCursor(Qt::PointingHandCursor);
    qr->setEnabled(!busy);
    qr->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; font-size: 15px; "
                                     "font-weight: 600; color: %1; min-height: 48px; padding: 0 12px; }")
                          .arg(css(palette.brandTextOn(palette.card))));
    connect(qr, &QPushButton::clicked, this, [this] { showDesktopQr(true); });
    layout->addWidget(qr, 0, Qt::AlignHCenter);
  }

  if (mode_ == AuthMode::reset) {
    layout->addSpacing(12);
    auto* back = new QPushButton(qs(text(TextKey::backToLogin)), body);
    back->setObjectName(QStringLiteral("auth_back_to_login_button"));
    back->setMinimumHeight(48);
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; font-size: 15px; "
                                       "font-weight: 600; color: %1; min-height: 48px; padding: 0 12px; }")
                            .arg(css(palette.brandTextOn(palette.card))));
    connect(back, &QPushButton::clicked, this, [this] { switchMode(AuthMode::login); });
    layout->addWidget(back, 0, Qt::AlignHCenter);
  }
  return body;
}

void AuthScreen::showDesktopQr(bool shown) {
  // Opening is refused while a sign-in or a code request is running, since the panel would replace
  // the form that shows its result. Going back to the form has no such condition.
  if (shown == qrShown_ || (shown && (busy() || !parts_.desktopQrPanel))) return;
  qrShown_ = shown;
  rebuild();
}

// Shows at most one notice, and a removed device takes precedence over an ended session. With
// neither, notices_ stays null and the slot is empty.
void AuthScreen::rebuildNotices() {
  retire(notices_);
  QString key;
  QString message;
  std::optional<std::string> traceId;
  if (parts_.deviceRemoved && parts_.deviceRemoved->value()) {
    key = QStringLiteral("auth_device_removed_notice");
    message = qs(text(TextKey::thisDeviceWasRemovedFromYour));
  } else if (parts_.sessionEnded && parts_.sessionEnded->value()) {
    key = QStringLiteral("auth_session_ended_notice");
    message = qs(text(TextKey::weCouldnTConfirmYourAccount));
    // An empty string still means the session ended, but without a trace id, so the notice appears
    // without the diagnostic line.
    if (!parts_.sessionEnded->value()->empty()) traceId = *parts_.sessionEnded->value();
  } else {
    return;
  }
  auto* holder = new QWidget(this);
  auto* column = new QVBoxLayout(holder);
  // The gap to the card belongs to the holder, so it disappears together with the notice.
  column->setContentsMargins(0, 0, 0, 16);
  const AppPalette palette = AppPalette::of();
  const bool removed = key == QStringLiteral("auth_device_removed_notice");
  QFrame* box = noticeBox(holder, key, AuthIcon::info, removed ? palette.warning : palette.danger, message);
  if (traceId) {
    auto* line = new DiagnosticCodeLine(*traceId, isChineseUi(this), Qt::AlignLeft, box);
    line->setObjectName(key + QStringLiteral("_diagnostic"));
    static_cast<QVBoxLayout*>(box->layout())->addWidget(line);
  }
  column->addWidget(box);
  notices_ = holder;
  noticeSlot_->addWidget(notices_);
}

// The two checks come before the counter, so pressing the tab already shown does not drop a submit
// that waits for the remembered account. A real switch does drop it, because the user is now
// looking at another form.
void AuthScreen::switchMode(AuthMode target) {
  if (target == AuthMode::register_ && !form().registerEnabled) return;
  if (target == mode_) return;
  ++formGeneration_;
  mode_ = target;
  message_.reset();
  messageDetail_.reset();
  rebuild();
}

void AuthScreen::setRemember(bool value) {
  ++formGeneration_;
  // Set even when the value stays the same: a user who confirms the box as it is has made a
  // choice, and loadRememberedCredentials() must not override it.
  rememberTouched_ = true;
  if (value == remember_) return;
  remember_ = value;
  rebuild();
}

// Counts a change of e-mail or password by the user, so that a waiting submit is dropped instead
// of sending something other than what was on screen at the press. Filling in the remembered
// account does not count: a submit pressed at generation 0 with empty fields still finds 0 after
// the fill and signs in with the loaded values, whereas one typed letter makes it 1 and cancels
// the submit.
void AuthScreen::onCredentialsEdited() {
  const QString email = email_->value();
  const QString password = password_->value();
  if (email == lastEmail_ && password == lastPassword_) return;
  lastEmail_ = email;
  lastPassword_ = password;
  if (!applyingRemembered_) ++formGeneration_;
}

void AuthScreen::copyDiagnostics() {
  const std::string detail = trimmed(messageDetail_.value_or(""));
  if (detail.empty()) return;
  QGuiApplication::clipboard()->setText(qs(detail));
  showSuccessSnackBar(this, text(TextKey::diagnosticInfoCopied), parts_.clock);
}

// Fills only fields that are still empty, so typing during the load wins. If the user has entered
// a different address, nothing is applied, not even the remember box; if it is the same address,
// the password can still be filled in.
QCoro::Task<void> AuthScreen::loadRememberedCredentials() {
  const std::shared_ptr<bool> alive = alive_;
  // Failures end here because submits wait on this task: an exception leaving it would reach them,
  // while now they continue with whatever the form holds. The log names the exception's type and
  // leaves out its message.
  try {
    QCoro::Task<std::optional<RememberedCredentials>> loading = parts_.remembered.load();
    const std::optional<RememberedCredentials> credentials = co_await std::move(loading);
    if (!credentials || !*alive) co_return;
    const QString current = email_->value();
    const QString remembered = qs(credentials->email);
    if (!current.isEmpty() && current != remembered) co_return;
    const bool fillEmail = current.isEmpty();
    const bool fillPassword = password_->value().isEmpty() && credentials->password && !credentials->password->empty();
    applyingRemembered_ = true;
    try {
      if (!rememberTouched_) remember_ = true;
      if (fillEmail) email_->set(remembered);
      if (fillPassword) password_->set(qs(*credentials->password));
      rebuild();
    } catch (...) {
      // Without this reset, later typing would be taken for part of the fill and would no longer
      // cancel a waiting submit.
      applyingRemembered_ = false;
      throw;
    }
    applyingRemembered_ = false;
  } catch (const std::exception& e) {
    qDebug("[AuthScreen] remembered credentials unavailable (%s)", typeid(e).name());
  } catch (...) {
    qDebug("[AuthScreen] remembered credentials unavailable (unknown)");
  }
}

void AuthScreen::sendCode() {
  if (sendingCode_ || cooldownSeconds_ > 0) return;
  const std::string email = trimmed(utf8(email_->value()));
  // Puts the trimmed address back in the field, so the user sees the one the code is sent to.
  email_->set(qs(email));
  if (email.empty()) {
    message_ = text(TextKey::pleaseEnterYourEmailAddressFirst);
    rebuild();
    return;
  }
  sendingCode_ = true;
  message_.reset();
  messageDetail_.reset();
  rebuild();
  spawnDetached(runSendCode(email), "auth-send-verify-code");
}

// Takes the address by value so that it lives in the coroutine's frame; sendCode() has returned
// long before a slow request ends.
QCoro::Task<void> AuthScreen::runSendCode(std::string email) {
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    QCoro::Task<void> sending = parts_.actions.sendVerifyCode(std::move(email));
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // Cleared on success and failure alike. A failure starts no cooldown, so the user can try again
  // at once; on success startCooldown() does the rebuild that shows the message.
  sendingCode_ = false;
  if (failure) {
    showFailure(failure, "auth-send-verify-code", true, TextKey::sendVerificationCode);
    co_return;
  }
  message_ = text(TextKey::verificationCodeSentCheckYourInbox);
  startCooldown();
}

void AuthScreen::startCooldown() {
  cooldownTimer_.cancel();
  cooldownSeconds_ = kCooldownSeconds;
  cooldownTimer_ = parts_.clock.periodic(std::chrono::seconds(1), [this] { tick(); });
  rebuild();
}

// Counts down one per second and stops itself: from 60, the 59th tick leaves 1 and the 60th
// cancels the timer and sets 0, which lets sendCode() run again.
void AuthScreen::tick() {
  if (cooldownSeconds_ > 1) {
    --cooldownSeconds_;
  } else {
    cooldownTimer_.cancel();
    cooldownSeconds_ = 0;
  }
  rebuild();
}

// submitPending_ covers the whole run from the press, including the wait for the remembered
// account; loading_ covers just the request. Setting the former before the task starts keeps a
// second press from starting another.
void AuthScreen::submit() {
  if (submitPending_ || loading_) return;
  submitPending_ = true;
  rebuild();
  spawnDetached(runSubmitWhenLoaded(), "auth-submit");
}

QCoro::Task<void> AuthScreen::runSubmitWhenLoaded() {
  const std::shared_ptr<bool> alive = alive_;
  // Taken before the wait, as the value stands at the press; reading it afterwards would miss
  // changes made in between.
  const int generation = formGeneration_;
  QCoro::Task<void> loaded = rememberedLoad_->get();
  co_await std::move(loaded);
  std::exception_ptr failure;
  // The flag is tested first because formGeneration_ belongs to the screen and may be gone.
  if (*alive && formGeneration_ == generation) {
    try {
      QCoro::Task<void> running = runSubmit();
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Dropped silently otherwise: the form changed while the remembered account was loading.
  if (*alive) {
    // Also reached when runSubmit() ended at an empty field or threw, so the button does not stay
    // busy. The exception is passed on after this, to the detached runner.
    submitPending_ = false;
    rebuild();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AuthScreen::runSubmit() {
  const std::shared_ptr<bool> alive = alive_;
  // The parts outlive the screen; the screen itself is touched only while it still exists.
  RememberedCredentialsStore& remembered = parts_.remembered;
  AuthFormActions& actions = parts_.actions;
  Clock& clock = parts_.clock;
  const Form f = form();
  const AuthMode mode = mode_;
  bool rememberChoice = remember_;
  // The inputs are copied before the request, so the account saved after a sign-in is the one that
  // signed in, even if the fields were edited meanwhile. E-mail, code and invite are trimmed;
  // passwords are kept exactly as typed, since spaces can be part of them.
  const std::string email = trimmed(utf8(email_->value()));
  const std::string password = utf8(password_->value());
  const std::string code = trimmed(utf8(code_->value()));
  const std::string newPassword = utf8(newPassword_->value());
  const std::string invite = trimmed(utf8(inviteCode_->value()));

  if (mode == AuthMode::login && (email.empty() || password.empty())) {
    message_ = text(email.empty() ? TextKey::pleaseEnterYourEmailAddressFirst : TextKey::pleaseEnterPassword);
    messageDetail_.reset();
    rebuild();
    co_return;
  }
  if (mode == AuthMode::register_ && f.emailVerify && code.empty()) {
    message_ = text(TextKey::pleaseEnterTheVerificationCodeSent);
    rebuild();
    co_return;
  }
  // Set after the checks for empty fields, so those return without leaving loading_ raised.
  loading_ = true;
  message_.reset();
  messageDetail_.reset();
  rebuild();

  std::exception_ptr failure;
  bool completed = false;
  bool rememberFailed = false;
  try {
    switch (mode) {
      case AuthMode::login: {
        QCoro::Task<void> signingIn = actions.signIn(email, password);
        co_await std::move(signingIn);
        // Read again so that a change of the box during the request still counts. If the screen is
        // gone, the choice made at submit stands.
        if (*alive) rememberChoice = remember_;
        // The session is stored by now: a device that cannot remember the account still signs in.
        try {
          QCoro::Task<void> saving = remembered.save(email, password, rememberChoice);
          co_await std::move(saving);
        } catch (...) {
          rememberFailed = true;
          presentError(std::current_exception(), std::string("remember-account"), PresentOptions{.context = "auth-login"});
        }
        QCoro::Task<void> pause = clock.sleep(kCompletionDelay);
        co_await std::move(pause);
        // Leads to onLoginSuccess_ below. The reset leaves it false, because it ends on the
        // sign-in form and not in a session.
        completed = true;
        break;
      }
      case AuthMode::register_: {
        std::optional<std::string> inviteCode;
        if (!invite.empty()) inviteCode = invite;
        std::optional<std::string> emailCode;
        // Passed only if the airport verifies e-mails, so a code left over from the reset form is
        // not sent along.
        if (f.emailVerify) emailCode = code;
        QCoro::Task<void> registering = actions.registerAccount(email, password, emailCode, inviteCode);
        co_await std::move(registering);
        QCoro::Task<void> pause = clock.sleep(kCompletionDelay);
        co_await std::move(pause);
        completed = true;
        break;
      }
      case AuthMode::reset: {
        std::optional<std::string> emailCode;
        if (!code.empty()) emailCode = code;
        std::optional<std::string> replacement;
        if (!newPassword.empty()) replacement = newPassword;
        QCoro::Task<void> resetting = actions.forgotPassword(email, emailCode, replacement);
        co_await std::move(resetting);
        if (*alive) {
          switchMode(AuthMode::login);
          // Set after switchMode(), which clears the message. An empty code or new password was
          // passed above as no value rather than as an empty string.
          message_ = text(TextKey::success);
          messageDetail_.reset();
          rebuild();
        }
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // With the screen gone the outcome is dropped: no message is shown and the success callback is
  // not called.
  if (!*alive) co_return;
  if (failure) {
    // The mode is read again, so a failure arriving after a tab switch is labelled with the form
    // now on screen.
    const AuthMode now = mode_;
    const char* scope = now == AuthMode::login          ? "auth-login"
                        : now == AuthMode::register_ ? "auth-register"
                                                        : "auth-reset-password";
    const TextKey scene = now == AuthMode::login          ? TextKey::login
                          : now == AuthMode::register_ ? TextKey::registerAction
                                                          : TextKey::resetPassword;
    try {
      showFailure(failure, scope, false, scene);
    } catch (...) {
      // showFailure() builds texts and widgets and may throw itself; loading_ must fall even then,
      // or submit() would refuse every later press.
      loading_ = false;
      throw;
    }
  } else if (completed) {
    if (rememberFailed && *alive)
      showWarningToast(window(), std::string(pickZhOrEn(this, kNotRememberedZh, kNotRememberedEn)), parts_.clock);
    if (onLoginSuccess_) onLoginSuccess_();
  }
  // Tested once more because the success callback may have destroyed the screen.
  if (*alive) {
    loading_ = false;
    rebuild();
  }
}

// Turns the exception into the two-part message: the text for the user, then the diagnostic code
// on its own line. The details are kept apart in messageDetail_, from where copyDiagnostics()
// takes them.
void AuthScreen::showFailure(const std::exception_ptr& failure, const char* scope, bool withErrorPrefix, TextKey scene) {
  const UserVisibleError error = presentError(failure, text(scene), PresentOptions{.withErrorPrefix = withErrorPrefix, .context = scope});
  message_ = error.message + "\n" + error.diagnosticLine(isChineseUi(this));
  messageDetail_ = error.details;
  rebuild();
}

}  // namespace kq
