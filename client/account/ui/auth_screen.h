#pragma once
// The screen a signed-out user sees: sign in with e-mail and password, register, or reset a
// forgotten password. What the airport allows shapes the form (registration, the invite code, the
// e-mail code, reCAPTCHA), as does the panel's capability map (the password reset). The screen
// remembers the account of the last sign-in when asked to, sends e-mail codes with a 60 s
// cooldown, shows why the session ended, and turns every failure into a message with a
// diagnostic code whose details can be copied.
//
// The screen owns its state and rebuilds the form's blocks from it on every change. Every wait is
// followed by a check that the screen still exists; a late result changes nothing. UI thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/account_enums.h"
#include "client/foundation/l10n/app_text_keys.h"

class QLabel;
class QVBoxLayout;

namespace kq {

class AuthFormActions;
class RememberedCredentialsStore;
struct AirportConfig;
using AuthTextController = ObservableValue<QString>;

// What the form takes of the airport's configuration; the defaults are those of an airport whose
// configuration is not loaded.
struct AuthScreenAirport {
  bool enableRegister = true;
  bool enableInvite = true;
  bool emailVerify = false;
  bool recaptchaEnable = false;
  bool sendVerify = false;
  std::string appName = "App";
  std::optional<std::string> logoUrl;

  static AuthScreenAirport of(const AirportConfig& config);
};

struct AuthScreenParts {
  AuthFormActions& actions;
  RememberedCredentialsStore& remembered;
  Clock& clock;
  // The airport's configuration; none while none is loaded (the feature defaults apply then).
  std::function<std::optional<AuthScreenAirport>()> airportConfig = {};
  // Calls the callback whenever the configuration changes, until the subscription ends.
  std::function<Subscription(std::function<void()>)> followAirport = {};
  // The panel capability map of the session data cache.
  std::function<bool(std::string_view)> hasCapability = {};
  // Raised while automatic re-login knows this device was removed from the account.
  ObservableValue<bool>* deviceRemoved = nullptr;
  // Holds a value while a session-ended notice is posted: the error's trace id, or empty.
  ObservableValue<std::optional<std::string>>* sessionEnded = nullptr;
  // Makes the desktop QR sign-in panel shown in place of the form, given its back and sign-in
  // callbacks; without it the screen offers no QR sign-in.
  std::function<QWidget*(std::function<void()> onBack, std::function<void()> onLoginSuccess)> desktopQrPanel = {};
};

class AuthScreen : public QWidget {
 public:
  static constexpr int kCooldownSeconds = 60;
  static constexpr std::chrono::milliseconds kCompletionDelay{100};
  static constexpr int kMaxWidth = 560;

  AuthScreen(AuthScreenParts parts, std::function<void()> onLoginSuccess, QWidget* parent = nullptr);
  ~AuthScreen() override;

  void switchMode(AuthMode target);
  void setRemember(bool value);
  void sendCode();
  void submit();
  void copyDiagnostics();
  // The QR sign-in panel in place of the form, or the form again.
  void showDesktopQr(bool shown);
  bool desktopQrShown() const { return qrPanel_ != nullptr; }

  AuthMode mode() const { return mode_; }
  bool loading() const { return loading_; }
  bool busy() const { return loading_ || submitPending_ || sendingCode_; }
  int cooldownSeconds() const { return cooldownSeconds_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& messageDetail() const { return messageDetail_; }
  // Settles once the remembered credentials were applied (or found missing).
  QCoro::Task<void> rememberedLoaded() const { return rememberedLoad_->get(); }

 private:
  struct Form {
    bool registerEnabled, inviteEnabled, emailVerify, recaptcha, forgotOffered, resetCodeOffered;
    std::string appName;
    std::optional<std::string> logoUrl;
  };
  Form form() const;
  bool capability(std::string_view name) const;
  std::string text(TextKey key) const;

  void rebuild();
  void rebuildNotices();
  QWidget* buildBody(const Form& f);
  void onCredentialsEdited();
  void startCooldown();
  void tick();

  QCoro::Task<void> loadRememberedCredentials();
  QCoro::Task<void> runSendCode(std::string email);
  QCoro::Task<void> runSubmitWhenLoaded();
  QCoro::Task<void> runSubmit();
  void showFailure(const std::exception_ptr& failure, const char* scope, bool withErrorPrefix, TextKey scene);

  AuthScreenParts parts_;
  std::function<void()> onLoginSuccess_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::shared_ptr<AuthTextController> email_, password_, inviteCode_, code_, newPassword_;
  AuthMode mode_ = AuthMode::login;
  bool loading_ = false;
  bool sendingCode_ = false;
  int cooldownSeconds_ = 0;
  TimerHandle cooldownTimer_;
  bool passwordVisible_ = false;
  bool remember_ = false;
  bool rememberTouched_ = false;
  std::optional<std::string> message_, messageDetail_;
  std::optional<SharedTask<void>> rememberedLoad_;
  bool applyingRemembered_ = false;
  int formGeneration_ = 0;
  bool submitPending_ = false;
  QString lastEmail_, lastPassword_;
  bool fallbackScheduled_ = false;

  Subscription emailEdits_, passwordEdits_, airportChanges_, deviceRemovedChanges_, sessionEndedChanges_;
  QLabel* title_ = nullptr;
  QWidget* brand_ = nullptr;
  std::string brandKey_;
  QVBoxLayout* brandSlot_ = nullptr;
  QVBoxLayout* noticeSlot_ = nullptr;
  QVBoxLayout* cardLayout_ = nullptr;
  QWidget* notices_ = nullptr;
  QWidget* body_ = nullptr;
  bool qrShown_ = false;
  QWidget* qrPanel_ = nullptr;
};

}  // namespace kq
