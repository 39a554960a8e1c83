#pragma once
// The page the start-up gate shows instead of the sign-in screen or the root shell when the
// start-up environment checks cannot finish: what is wrong, in Chinese or English, and the actions
// that can help (retry, continue without the device identity, reset the sign-in on this device).
// It decides texts and buttons only; every action is the gate's callback. The waiver and the reset
// ask for confirmation first, one confirmation at a time, closed (answer no) whenever the gate's
// automatic retry starts, busy starts, or the confirmed action is no longer offered.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/account_enums.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kq {

class AppDialog;

// What the gate hands the screen each time its issue record changes.
struct StartupIssueFields {
  bool stillRunning = false;       // the environment checks are still running
  bool serverUnreachable = false;  // no server answered with the configuration in time
  bool serverSlow = false;         // a server is being reached but answers slowly
  bool clockSkew = false;          // refused because the clock is more than 5 minutes off
  bool authRejected = false;       // the device's key or the saved sign-in was refused
  bool signInRejected = false;     // the refusal concerns the saved sign-in itself
  bool restartAdvised = false;     // a full quit and reopen (or a reset) is called for
  bool hardwareIdPending = false;  // the hardware identity the saved sign-in needs has not arrived
  std::optional<int> code;         // the server's error code of the refusal
  bool busy = false;               // an action of the gate runs
  // True while the gate's automatic retry of the checks runs; may be null (never running).
  std::shared_ptr<ObservableValue<bool>> autoRetryRunning;
  bool logoutPending = false;  // an earlier sign-out from this device has not reached the server
  std::function<void()> onRetry;
  std::function<QCoro::Task<void>()> onWaiver;
  std::function<QCoro::Task<StartupSignInResetResult>()> onReset;
};

// The texts and buttons the fields call for, in one language.
struct StartupIssueContent {
  std::string title, explanation;
  std::optional<std::string> retryLabel;  // none without onRetry
  bool waiverShown = false;
  bool resetShown = false;
};

class StartupIssueScreen : public QWidget {
 public:
  enum class Confirmation { waiver, reset };
  static constexpr std::chrono::milliseconds kResultNoticeTime{4000};

  explicit StartupIssueScreen(StartupIssueFields fields, QWidget* parent = nullptr, Clock& clock = Clock::system());
  ~StartupIssueScreen() override;

  static StartupIssueContent content(const StartupIssueFields& fields, bool chinese);
  static bool waitingForHardwareId(const StartupIssueFields& fields);
  // The reset confirmation's text; the logout-pending paragraph follows when it applies.
  static std::string resetConfirmationText(bool logoutPending, bool chinese);
  // The notice for a reset's result, with its key; none when nothing needs saying.
  struct ResultNotice {
    const char* key;
    std::string text;
  };
  static std::optional<ResultNotice> resetResultNotice(StartupSignInResetResult result, bool chinese);

  // The gate rebuilt the screen with new fields. An open confirmation survives only when its
  // action is still offered, busy has not newly started and no automatic retry runs.
  void setFields(StartupIssueFields fields);
  const StartupIssueFields& fields() const { return fields_; }

  bool isBusy() const;
  bool waitingForHardwareId() const { return waitingForHardwareId(fields_); }
  std::optional<Confirmation> openConfirmation() const { return confirmation_; }
  // Closes the open confirmation, if any, with the answer no.
  void closeConfirmation();

  // The modal confirmation: true only when confirmed while the screen is still shown and not busy.
  QCoro::Task<bool> confirm(Confirmation kind, QString title, QString text, QString confirmLabel, QString confirmKey);
  // The flows behind the reset and waiver buttons.
  QCoro::Task<void> confirmReset();
  QCoro::Task<void> confirmWaiver();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  bool chinese() const;
  void follow(std::shared_ptr<ObservableValue<bool>> autoRetryRunning);
  void rebuild();
  void showResultNotice(const ResultNotice& notice);

  StartupIssueFields fields_;
  Clock& clock_;
  Subscription autoRetryListener_;
  std::shared_ptr<ObservableValue<bool>> followed_;

  std::optional<Confirmation> confirmation_;
  QPointer<AppDialog> confirmationDialog_;
  std::optional<Completer<bool>> confirmationAnswer_;
  std::uint64_t confirmationId_ = 0;

  QWidget* column_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* explanation_ = nullptr;
  QVBoxLayout* buttons_ = nullptr;
  QLabel* notice_ = nullptr;
  TimerHandle noticeTimer_;
};

}  // namespace kq
