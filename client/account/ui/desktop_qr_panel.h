#pragma once
// What the sign-in screen shows for the desktop QR sign-in: a QR session from the desktop QR
// login service drawn as a QR code with its validity countdown, polled every 2 s until a signed-in
// phone has confirmed it, then the confirmed token handed to the credential layer and the sign-in
// completed as a password sign-in would end. A key the panel refused and the client re-validated
// brings one automatic new code per panel.
//
// Every cancel (refresh, removal, countdown end, terminal status, binding change, failure) raises
// the panel generation; a continuation of an older generation changes nothing on screen. At most
// one status query runs per generation, and none while the final sign-in runs. Timers run on the
// given clock. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/account/desktop_qr_login_service.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/l10n/app_text_keys.h"

class QLabel;
class QPushButton;

namespace kq {

struct DesktopQrPanelParts {
  DesktopQrLoginService& service;
  Clock& clock;
  // The airport service's id (the built-in default while none is set) and configuration generation.
  std::function<std::string()> airportId;
  std::function<std::int64_t()> configGeneration;
  // Completes once the client key is loaded; the session is checked before and after the wait.
  std::function<QCoro::Task<void>()> clientKeyLoaded;
  // The credential layer's part of the final sign-in: a new login generation, the token adopted
  // as this device's session, the user information and the device's user id. False when its own
  // guard failed (a sign-in or sign-out by other means): the flow then stops without an error.
  std::function<QCoro::Task<bool>(DesktopQrSession session, DesktopQrLoginStatus status)> adopt;
  // Undoes an adoption that did not complete; not awaited, its failures only logged.
  std::function<void()> revokeAdopted;
};

class DesktopQrPanel : public QWidget {
 public:
  static constexpr int kMaxWidth = 560;
  static constexpr int kBoxSize = 220;
  static constexpr int kCodeSize = 180;
  static constexpr int kCodeMargin = 10;
  static constexpr std::chrono::milliseconds kPollInterval{2000};
  static constexpr std::chrono::milliseconds kCountdownInterval{1000};
  static constexpr std::int64_t kMaxCountdownSeconds = 86400;

  // `onBack` shows the form again; `onLoginSuccess` is the password sign-in's own callback. The
  // first session is asked for once the panel has been shown.
  DesktopQrPanel(DesktopQrPanelParts parts, std::function<void()> onBack, std::function<void()> onLoginSuccess,
                 QWidget* parent = nullptr);
  ~DesktopQrPanel() override;

  void regenerate();
  void cancel();

  const std::optional<DesktopQrSession>& session() const { return session_; }
  bool creating() const { return creating_; }
  std::int64_t remaining() const { return remaining_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  bool finishingNow() const { return finishing_ == generation_; }
  bool finished() const { return finished_.has_value(); }
  int autoRegenerations() const { return autoRegenerations_; }
  bool countingDown() const { return deadline_.has_value(); }
  bool queryRunning() const { return pollInFlight_.has_value() || finishing_.has_value(); }
  const QImage& codeImage() const { return code_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<void> runRegenerate();
  QCoro::Task<void> poll(DesktopQrSession session, int generation);
  QCoro::Task<void> finishLogin(DesktopQrSession session, DesktopQrLoginStatus status, int generation);
  void startCountdown(const DesktopQrSession& session, int generation);
  void tick(const DesktopQrSession& session, int generation);
  bool tryAutoRegenerate(const std::exception_ptr& error);
  bool isCurrent(int generation, const DesktopQrSession& session) const;
  void endOnBindingChange(int generation, const DesktopQrSession& session, const DesktopQrBindingChanged& error);
  void endWith(TextKey message);
  void stopTimers();
  std::string formatError(const std::exception_ptr& error, TextKey prefix) const;
  std::string text(TextKey key) const;
  void render();

  DesktopQrPanelParts parts_;
  std::function<void()> onBack_;
  std::function<void()> onLoginSuccess_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  int generation_ = 0;
  std::optional<DesktopQrSession> session_;
  bool creating_ = false;
  std::int64_t remaining_ = 0;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  TimerHandle pollTimer_, countdownTimer_;
  std::optional<int> pollInFlight_, finishing_, finished_;
  bool adoptionPending_ = false;  // adopt was entered for a sign-in that has not completed
  std::optional<std::string> errorText_;
  int autoRegenerations_ = 0;
  bool started_ = false;
  QImage code_;
  std::string codeText_;

  QPushButton* refresh_ = nullptr;
  QLabel* box_ = nullptr;
  QLabel* validity_ = nullptr;
  QLabel* finishingLine_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace kq
