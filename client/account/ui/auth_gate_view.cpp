/*
 * Keeps one current screen in a stacked layout, in step with the gate's state. Each change the
 * gate reports runs sync(), which updates the issue screen in place, leaves a matching screen
 * alone, or has build() make a new one. Input flows back through callbacks that call the gate,
 * whose next change runs sync() again.
 */
#include "client/account/ui/auth_gate_view.h"

#include <QtWidgets/QStackedLayout>

#include "client/foundation/async/detached.h"
#include "client/ui_kit/screens/boot_splash.h"
#include "client/ui_kit/screens/startup_issue_screen.h"

namespace kq {

AuthGateView::AuthGateView(std::unique_ptr<AuthGate> gate, Screens screens, QWidget* parent)
    : QWidget(parent), gate_(std::move(gate)), screens_(std::move(screens)) {
  setObjectName(QStringLiteral("auth_gate"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  // The order matters: the callback is in place and a first screen is built before initState() can
  // change the gate's state.
  gate_->onChanged = [this] { sync(); };
  sync();
  gate_->initState();
}

AuthGateView::~AuthGateView() {
  // Cleared first, so that nothing the teardown does to the gate can call sync() on a view being
  // destroyed.
  gate_->onChanged = nullptr;
  // The screens read the gate (the shell its hand-overs): they go before it.
  delete current_;
  gate_->dispose();
}

StartupIssueFields AuthGateView::issueFields(AuthGate& gate) {
  const StartupIssueModel model = gate.issueModel();
  StartupIssueFields fields;
  fields.stillRunning = model.slow;
  fields.serverUnreachable = model.network;
  fields.serverSlow = model.serverWait;
  fields.clockSkew = model.clockSkew;
  fields.authRejected = model.keyRejected;
  fields.signInRejected = model.signInAgain;
  // Retry and restart advice exclude each other: when canRetry is false, onRetry stays empty and
  // restartAdvised is true.
  fields.restartAdvised = !model.canRetry;
  fields.hardwareIdPending = model.deviceIdentityPending;
  if (model.keyRejectionCode) fields.code = static_cast<int>(*model.keyRejectionCode);
  fields.busy = gate.busy();
  // Not owned: the gate outlives the screen that follows it.
  fields.autoRetryRunning = std::shared_ptr<ObservableValue<bool>>(std::shared_ptr<void>(), &gate.retrying());
  fields.logoutPending = model.logoutRevocationPending;
  if (model.canRetry) fields.onRetry = [&gate] { gate.retry(); };
  if (model.waiverOffered) fields.onWaiver = [&gate] { return gate.waiveDeviceIdentity(); };
  if (model.resetOffered) fields.onReset = [&gate] { return gate.resetSignIn(); };
  return fields;
}

void AuthGateView::sync() {
  const AuthGate::View view = gate_->view();
  const bool issueView = view == AuthGate::View::issue || view == AuthGate::View::keptIssue;
  // Both issue states use the same screen type, which is what makes the static_cast valid. Going
  // from issue to keptIssue refreshes the fields and keeps the widget.
  if (built_ && current_ && issueView && (shown_ == AuthGate::View::issue || shown_ == AuthGate::View::keptIssue)) {
    static_cast<StartupIssueScreen*>(current_.data())->setFields(issueFields(*gate_));
    shown_ = view;
    return;
  }
  if (built_ && current_ && view == shown_) return;
  if (current_) {
    // Hidden at once, because deleteLater() leaves the old screen alive until the event loop runs.
    current_->hide();
    current_->deleteLater();
  }
  current_ = build(view);
  stack_->addWidget(current_);
  stack_->setCurrentWidget(current_);
  shown_ = view;
  built_ = true;
}

QWidget* AuthGateView::build(AuthGate::View view) {
  switch (view) {
    case AuthGate::View::issue:
    case AuthGate::View::keptIssue:
      return new StartupIssueScreen(issueFields(*gate_), this);
    case AuthGate::View::signIn:
      // Captures the gate and not the screen, since completing the login can replace the screen
      // that made the call.
      return screens_.signIn(this, *gate_, [gate = gate_.get()] {
        spawnDetached(gate->onLoginSuccess(), "login completion");
      });
    case AuthGate::View::shell:
      return screens_.shell(this, *gate_);
    case AuthGate::View::splash:
      break;
  }
  return new BootSplash(this);
}

}  // namespace kq
