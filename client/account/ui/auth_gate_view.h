#pragma once
// The start-up gate on screen: exactly one of the splash, the start-up issue screen, the sign-in
// screen or the root shell, chosen by the gate's state alone and rebuilt when it changes. A screen
// that is replaced is deleted from the event loop, since the change often comes from inside one
// of its own callbacks.
#include <functional>
#include <memory>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "client/account/auth_gate.h"

class QStackedLayout;

namespace kq {

class StartupIssueScreen;
struct StartupIssueFields;

class AuthGateView : public QWidget {
 public:
  struct Screens {
    // The sign-in screen, calling `loggedIn` once a sign-in has completed.
    std::function<QWidget*(QWidget* parent, AuthGate& gate, std::function<void()> loggedIn)> signIn;
    // The root shell with the gate's hand-overs.
    std::function<QWidget*(QWidget* parent, AuthGate& gate)> shell;
  };

  AuthGateView(std::unique_ptr<AuthGate> gate, Screens screens, QWidget* parent = nullptr);
  ~AuthGateView() override;

  AuthGate& gate() { return *gate_; }
  AuthGate::View shown() const { return shown_; }
  QWidget* current() const { return current_; }

  // The start-up issue screen's fields for the gate's issue model.
  static StartupIssueFields issueFields(AuthGate& gate);

 private:
  void sync();
  QWidget* build(AuthGate::View view);

  std::unique_ptr<AuthGate> gate_;
  Screens screens_;
  QStackedLayout* stack_ = nullptr;
  QPointer<QWidget> current_;
  AuthGate::View shown_ = AuthGate::View::splash;
  bool built_ = false;
};

}  // namespace kq
