/*
 * Shows a QR code for signing in on this desktop and follows it until it is confirmed, ends or
 * fails. runRegenerate() creates a session and draws its code, poll() asks for its status at an
 * interval, and finishLogin() adopts the token of a confirmed one while tick() counts down the
 * validity. Every cancel raises generation_, and each coroutine carries the generation it began
 * with, so a late answer for an older code is dropped. Coroutines also hold a copy of alive_,
 * which they must test after a wait before touching the panel. Changes of state reach the screen
 * through render().
 */
#include "client/account/ui/desktop_qr_panel.h"

#include <QtCore/QDebug>
#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/qr_code_image.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {
namespace {

// Passes the length along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const char* const kOperationKey = "desktop-qr-login";

}  // namespace

// Only builds the widgets; no session is requested until the panel is first shown. render() comes
// last because it uses the labels and the refresh button created above it.
DesktopQrPanel::DesktopQrPanel(DesktopQrPanelParts parts, std::function<void()> onBack,
                               std::function<void()> onLoginSuccess, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), onBack_(std::move(onBack)),
      onLoginSuccess_(std::move(onLoginSuccess)) {
  setObjectName(QStringLiteral("auth_desktop_qr_panel"));
  setMaximumWidth(kMaxWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  auto* header = new QHBoxLayout();
  auto* back = new QPushButton(QStringLiteral("←"), this);
  back->setObjectName(QStringLiteral("auth_qr_back_button"));
  back->setToolTip(qs(text(TextKey::backToLogin)));
  back->setFlat(true);
  connect(back, &QPushButton::clicked, this, [this] {
    if (onBack_) onBack_();
  });
  header->addWidget(back);
  auto* title = new QLabel(qs(text(TextKey::desktopQrLogin)), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  header->addWidget(title, 1);
  refresh_ = new QPushButton(QStringLiteral("⟳"), this);
  refresh_->setObjectName(QStringLiteral("auth_qr_refresh_button"));
  refresh_->setToolTip(qs(text(TextKey::refreshQrCode)));
  refresh_->setFlat(true);
  connect(refresh_, &QPushButton::clicked, this, [this] { regenerate(); });
  header->addWidget(refresh_);
  column->addLayout(header);

  auto* prompt = new QLabel(qs(text(TextKey::openTheAppOnYourPhone)), this);
  prompt->setObjectName(QStringLiteral("auth_qr_prompt"));
  prompt->setWordWrap(true);
  column->addWidget(prompt);

  auto* section = new QWidget(this);
  section->setObjectName(QStringLiteral("auth_qr_section"));
  auto* sectionColumn = new QVBoxLayout(section);
  sectionColumn->setContentsMargins(0, 0, 0, 0);
  box_ = new QLabel(section);
  box_->setObjectName(QStringLiteral("auth_qr_code_box"));
  box_->setFixedSize(kBoxSize, kBoxSize);
  box_->setAlignment(Qt::AlignCenter);
  box_->setStyleSheet(QStringLiteral("background: white; color: rgba(0, 0, 0, 40); font-size: 96px;"));
  box_->setAccessibleName(QStringLiteral("qr code"));
  sectionColumn->addWidget(box_, 0, Qt::AlignHCenter);
  validity_ = new QLabel(section);
  validity_->setObjectName(QStringLiteral("auth_qr_validity"));
  sectionColumn->addWidget(validity_, 0, Qt::AlignHCenter);
  finishingLine_ = new QLabel(qs(text(TextKey::scannedFinishingLogin)), section);
  finishingLine_->setObjectName(QStringLiteral("auth_qr_finishing"));
  finishingLine_->setAlignment(Qt::AlignCenter);
  sectionColumn->addWidget(finishingLine_);
  error_ = new QLabel(section);
  error_->setObjectName(QStringLiteral("auth_qr_error"));
  error_->setWordWrap(true);
  // Error text can carry messages from elsewhere, so markup in it is shown literally instead of
  // being interpreted.
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(toQColor(AppPalette::of().danger).name()));
  sectionColumn->addWidget(error_);
  column->addWidget(section);
  column->addStretch(1);
  render();
}

// Does the work of cancel() without its render(). Suspended coroutines share the flag behind
// alive_, so they see false when they resume and leave without using the panel.
DesktopQrPanel::~DesktopQrPanel() {
  *alive_ = false;
  generation_ += 1;
  stopTimers();
  if (std::exchange(adoptionPending_, false) && parts_.revokeAdopted) parts_.revokeAdopted();
}

void DesktopQrPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show starts a session. Hiding the panel and showing it again keeps the code it
  // has.
  if (std::exchange(started_, true)) return;
  // After the first frame, and only while still there.
  QTimer::singleShot(0, this, [this] { regenerate(); });
}

std::string DesktopQrPanel::text(TextKey key) const { return std::string(AppLocalizations::of(locale()).text(key)); }

void DesktopQrPanel::regenerate() { spawnDetached(runRegenerate(), "desktop-qr-regenerate"); }

// Clearing deadline_ also disarms tick(), which returns at once without one.
void DesktopQrPanel::stopTimers() {
  pollTimer_.cancel();
  countdownTimer_.cancel();
  deadline_.reset();
}

// Raising generation_ disowns every coroutine still waiting. session_ is kept, so the last code
// stays on screen until another replaces it.
void DesktopQrPanel::cancel() {
  generation_ += 1;
  stopTimers();
  // The token of a final sign-in that did not complete must not stay this device's session.
  if (std::exchange(adoptionPending_, false) && parts_.revokeAdopted) parts_.revokeAdopted();
  render();
}

// Whether an answer for this session may still change the panel. The same sid is not enough: the
// airport and the configuration must also be those the session was created under. Call it after a
// wait only once the caller's own copy of alive_ has been tested.
bool DesktopQrPanel::isCurrent(int generation, const DesktopQrSession& session) const {
  return *alive_ && generation_ == generation && session_ && session_->sid == session.sid &&
         parts_.airportId() == session.airportId && parts_.configGeneration() == session.configGeneration;
}

void DesktopQrPanel::endOnBindingChange(int generation, const DesktopQrSession& session,
                                        const DesktopQrBindingChanged& error) {
  // Not isCurrent: a changed airport or configuration is what the error reports, so only the
  // panel's generation and session decide whether it still concerns what is on screen.
  if (generation_ != generation || !session_ || session_->sid != session.sid) return;
  // cancel() renders before the message is set; both callers render again afterwards.
  cancel();
  errorText_ = error.message();
}

void DesktopQrPanel::endWith(TextKey message) {
  cancel();
  remaining_ = 0;
  errorText_ = text(message);
  render();
}

// Starts over once when a key error says the key was revalidated. The counter goes to 1 and is not
// set back here, so a second key error is shown to the user instead of looping. False leaves the
// error to the caller.
bool DesktopQrPanel::tryAutoRegenerate(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DesktopQrKeyError& e) {
    if (!qrKeyRevalidated(e) || autoRegenerations_ != 0 || !*alive_) return false;
  } catch (...) {
    return false;
  }
  autoRegenerations_ = 1;
  session_.reset();
  remaining_ = 0;
  // runRegenerate() returns at once while creating_ is set, so without this the retry from a
  // failed creation would do nothing.
  creating_ = false;
  errorText_.reset();
  regenerate();
  return true;
}

QCoro::Task<void> DesktopQrPanel::runRegenerate() {
  // A second request while a session is being created is ignored.
  if (creating_) co_return;
  cancel();
  // Read after cancel(), which has just raised it. If it went from 4 to 5, a poll still waiting
  // with 4 fails its check and cannot touch the new code.
  const int g = generation_;
  const std::string airportId = parts_.airportId();
  const std::shared_ptr<bool> alive = alive_;
  creating_ = true;
  errorText_.reset();
  render();

  std::optional<DesktopQrSession> created;
  std::exception_ptr failure;
  try {
    DesktopQrSession session = co_await parts_.service.createSession(airportId);
    if (!*alive) co_return;
    co_await parts_.service.checkBinding(session.binding(), QrBindingStrength::session);
    if (!*alive || generation_ != g) co_return;
    // The airport may have been switched during the waits, so both the current one and the
    // session's are compared with the one read at the start.
    if (parts_.airportId() != airportId || session.airportId != airportId)
      throw DesktopQrError("二维码所属机场已变化，请重新生成");
    created = std::move(session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || generation_ != g) co_return;
  if (failure) {
    if (tryAutoRegenerate(failure)) co_return;
    session_.reset();
    remaining_ = 0;
    creating_ = false;
    errorText_ = formatError(failure, TextKey::couldnTGenerateTheQrCode);
    render();
    co_return;
  }

  // A local copy, because session_ can be replaced while the poll below is suspended.
  const DesktopQrSession session = *created;
  session_ = session;
  remaining_ = session.expiresInSeconds;
  creating_ = false;
  errorText_.reset();
  render();

  // The code is already on screen. The first status is awaited directly, and the interval starts
  // only after its answer.
  co_await poll(session, g);
  // A finished sign-in and a failed finishLogin() can both leave the generation unchanged, so
  // isCurrent() alone would start the timers again. finished_ and errorText_ rule these cases out.
  if (!*alive || !isCurrent(g, session) || finished_ == g || errorText_) co_return;
  pollTimer_ = parts_.clock.periodic(kPollInterval, [this, session, g] {
    spawnDetached(poll(session, g), "desktop-qr-poll");
  });
  startCountdown(session, g);
}

void DesktopQrPanel::startCountdown(const DesktopQrSession& session, int generation) {
  remaining_ = std::clamp<std::int64_t>(session.expiresInSeconds, 0, kMaxCountdownSeconds);
  deadline_ = parts_.clock.now() + std::chrono::seconds(remaining_);
  countdownTimer_ = parts_.clock.periodic(kCountdownInterval, [this, session, generation] { tick(session, generation); });
  render();
}

void DesktopQrPanel::tick(const DesktopQrSession& session, int generation) {
  if (!isCurrent(generation, session) || !deadline_) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - parts_.clock.now()).count();
  // Rounds up to whole seconds: 1500 ms left shows 2, 1 ms still shows 1, and 0 comes only at the
  // deadline. An unchanged second is not drawn again.
  const std::int64_t seconds = left <= 0 ? 0 : (left + 999) / 1000;
  if (seconds == remaining_) return;
  if (seconds > 0) {
    remaining_ = seconds;
    render();
    return;
  }
  endWith(TextKey::qrCodeExpiredPleaseRefresh);
}

// Takes the session by value because the coroutine can outlive the timer callback that started it.
QCoro::Task<void> DesktopQrPanel::poll(DesktopQrSession session, int g) {
  // One poll at a time for each generation: a timer tick that comes while an answer is awaited, or
  // while the sign-in is being finished, is dropped.
  if (pollInFlight_ == g || finishing_ == g || !isCurrent(g, session)) co_return;
  pollInFlight_ = g;
  const std::shared_ptr<bool> alive = alive_;
  std::optional<DesktopQrLoginStatus> status;
  std::exception_ptr failure;
  try {
    DesktopQrLoginStatus answer = co_await parts_.service.queryStatus(session);
    if (!*alive) co_return;
    co_await parts_.service.checkBinding(session.binding(), QrBindingStrength::session);
    status = std::move(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const DesktopQrBindingChanged& e) {
      endOnBindingChange(g, session, e);
    } catch (const DesktopQrKeyError&) {
      if (isCurrent(g, session)) {
        cancel();
        // No message is set when a retry has started, since the new session replaces this one.
        if (!tryAutoRegenerate(failure)) errorText_ = formatError(failure, TextKey::qrLoginFailedPleaseTryAgain);
      }
    } catch (...) {
      if (isCurrent(g, session)) {
        cancel();
        errorText_ = formatError(failure, TextKey::qrLoginFailedPleaseTryAgain);
      }
    }
    render();
  } else if (isCurrent(g, session)) {
    switch (status->kind) {
      case DesktopQrLoginStatusKind::pending:
        break;
      case DesktopQrLoginStatusKind::confirmed:
        // Stopped before finishing, so that the countdown cannot expire the session while its
        // token is being adopted.
        stopTimers();
        co_await finishLogin(session, *status, g);
        if (!*alive) co_return;
        break;
      // This and the three answers below are final: endWith() cancels, so polling stops and the
      // message stays until a new code is requested.
      case DesktopQrLoginStatusKind::consumed:
        endWith(TextKey::thisQrCodeHasAlreadyBeen);
        break;
      case DesktopQrLoginStatusKind::unknown:
        endWith(TextKey::thisLoginSessionIsNoLonger);
        break;
      case DesktopQrLoginStatusKind::notFound:
        endWith(TextKey::loginSessionNotFoundGenerateA);
        break;
      case DesktopQrLoginStatusKind::expired:
        endWith(TextKey::qrCodeExpiredPleaseRefresh);
        break;
    }
  }
  // A newer generation may have its own poll waiting by now, and its mark must not be cleared.
  if (pollInFlight_ == g) pollInFlight_.reset();
}

QCoro::Task<void> DesktopQrPanel::finishLogin(DesktopQrSession session, DesktopQrLoginStatus status, int g) {
  if (!isCurrent(g, session)) co_return;
  // A confirmation without a token cannot sign anyone in. The generation stays the same, and the
  // error text keeps runRegenerate() from starting the timers after a first poll.
  if (status.sessionToken.empty()) {
    const std::exception_ptr missing = std::make_exception_ptr(StateError("confirmed QR response omitted session token"));
    errorText_ = formatError(missing, TextKey::qrLoginFailedPleaseTryAgain);
    render();
    co_return;
  }
  finishing_ = g;
  errorText_.reset();
  render();
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await parts_.service.checkBinding(session.binding(), QrBindingStrength::session);
    if (*alive && isCurrent(g, session) && parts_.clientKeyLoaded) {
      co_await parts_.clientKeyLoaded();
      if (!*alive) co_return;
      // Checked again because the binding can change while the client key is loading.
      co_await parts_.service.checkBinding(session.binding(), QrBindingStrength::session);
    }
    if (*alive && isCurrent(g, session)) {
      // Set before the call, so that a cancel or the destructor already revokes while adopt is
      // still running. It stays set through the later checks, and a failure there leaves the token
      // to be revoked.
      adoptionPending_ = true;
      const bool adopted = parts_.adopt ? co_await parts_.adopt(session, status) : false;
      if (*alive && adopted) {
        co_await parts_.service.checkBinding(session.binding(), QrBindingStrength::adopted);
        if (*alive && isCurrent(g, session)) {
          co_await parts_.service.clearCompleted(session);
          if (!*alive) co_return;
          if (!isCurrent(g, session)) throw DesktopQrBindingChanged(kQrBindingChangedMessage);
          // Cleared before the callback, which may remove the panel: the destructor would
          // otherwise revoke the token just adopted. Nothing of the panel is touched after the
          // callback, and poll() tests its copy of alive_ first.
          adoptionPending_ = false;
          finished_ = g;
          finishing_.reset();
          render();
          if (onLoginSuccess_) onLoginSuccess_();
          co_return;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const DesktopQrBindingChanged& e) {
      endOnBindingChange(g, session, e);
    } catch (...) {
      // Not cancelled: the adopted token is revoked at the next cancel (refresh, back, removal).
      if (isCurrent(g, session)) errorText_ = formatError(failure, TextKey::qrLoginFailedPleaseTryAgain);
    }
  }
  if (finishing_ == g) finishing_.reset();
  render();
}

// A DesktopQrError speaks for itself, so its message stands alone. Another error's message follows
// the prefix after a colon, and an empty one leaves just the prefix. The diagnostic line is added
// in each case.
std::string DesktopQrPanel::formatError(const std::exception_ptr& error, TextKey prefixKey) const {
  const UserVisibleError shown =
      presentError(error, text(TextKey::desktopQrLogin), PresentOptions{.context = std::string(kOperationKey)});
  const std::string prefix = text(prefixKey);
  bool qrError = false;
  std::string detail;
  try {
    std::rethrow_exception(error);
  } catch (const DesktopQrError& e) {
    qrError = true;
    detail = trimmed(e.message());
  } catch (...) {
    detail = trimmed(shown.message);
  }
  const std::string message = detail.empty() ? prefix : qrError ? detail : prefix + "：" + detail;
  return message + "\n" + shown.diagnosticLine(isChineseUi(this));
}

void DesktopQrPanel::render() {
  // An empty finishing_ equals no generation, and one left by an older generation does not count.
  const bool finishing = finishing_ == generation_;
  refresh_->setEnabled(!creating_ && !finishing);
  if (creating_) {
    // A QLabel holds either text or a pixmap, and setting one drops the other, so each branch sets
    // last what is to be seen.
    box_->setPixmap({});
    box_->setText(QStringLiteral("…"));
  } else if (session_) {
    // The image is kept for as long as the content is the same, because the countdown renders
    // about once a second.
    if (codeText_ != session_->qrContent || code_.isNull()) {
      codeText_ = session_->qrContent;
      code_ = renderQrCode(codeText_, kCodeSize, kCodeMargin);
    }
    box_->setText({});
    box_->setPixmap(QPixmap::fromImage(code_));
  } else {
    box_->setPixmap({});
    box_->setText(QStringLiteral("▦"));
  }
  validity_->setVisible(session_.has_value());
  validity_->setText(qs(AppLocalizations::of(locale()).qrValidForS(remaining_)));
  finishingLine_->setVisible(finishing);
  error_->setVisible(errorText_.has_value());
  error_->setText(errorText_ ? qs(*errorText_) : QString());
}

}  // namespace kq
