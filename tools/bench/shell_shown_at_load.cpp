// Linked only into the application library of the shell benchmark: when KQ_BENCH_SHELL is set,
// prints to standard output the moment the main window is first shown ("[ShellBench] window
// shown"), then the sign-in screen ("[ShellBench] sign-in shown") or the root shell ("[ShellBench]
// root shell shown"). With KQ_BENCH_MINIMIZE also set, it then lets the program idle for 3 s
// ("[ShellBench] idle"), minimises the window ("[ShellBench] minimized") and leaves the rest to the
// memory trim. With KQ_BENCH_SIGN_IN_EMAIL and KQ_BENCH_SIGN_IN_PASSWORD set, it signs in once the
// sign-in form has settled (the texts entered as typed, the submit pressed) and quits a second
// after the root shell is shown ("[ShellBench] signed in"), leaving a saved session behind.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "tools/test_support/sign_in_form.h"
#include "tools/test_support/widget_tap.h"

namespace {

constexpr int kIdleMs = 3000;
constexpr int kQuitAfterSignInMs = 1000;
constexpr int kFormPollMs = 50;
constexpr int kFormSteadyPolls = 4;

void say(const char* line) {
  std::printf("[ShellBench] %s\n", line);
  std::fflush(stdout);
}

// Fills the form and presses submit once it has settled; ends with the screen.
void signInWhenSettled(QWidget* screen) {
  auto* poll = new QTimer(screen);
  auto settled = std::make_shared<kq::test::SettledSignInForm>(kFormSteadyPolls);
  QObject::connect(poll, &QTimer::timeout, screen, [screen, poll, settled] {
    const auto form = settled->poll(screen);
    if (!form) return;
    poll->stop();
    form->email->setText(QString::fromLocal8Bit(std::getenv("KQ_BENCH_SIGN_IN_EMAIL")));
    form->password->setText(QString::fromLocal8Bit(std::getenv("KQ_BENCH_SIGN_IN_PASSWORD")));
    kq::test::tapWidget(form->submit);
  });
  poll->start(kFormPollMs);
}

class ShellShownProbe : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    if (!windowShown_ && widget->windowType() == Qt::Window) {
      windowShown_ = true;
      say("window shown");
    }
    if (!signInShown_ && widget->objectName() == QLatin1String("auth_screen")) {
      signInShown_ = true;
      say("sign-in shown");
      if (std::getenv("KQ_BENCH_SIGN_IN_EMAIL") && std::getenv("KQ_BENCH_SIGN_IN_PASSWORD")) signInWhenSettled(widget);
    }
    if (widget->objectName() == QLatin1String("root_shell")) {
      qApp->removeEventFilter(this);
      say("root shell shown");
      rootShellShown(widget->window());
    }
    return false;
  }

 private:
  static void rootShellShown(QWidget* window) {
    if (std::getenv("KQ_BENCH_SIGN_IN_EMAIL")) {
      QTimer::singleShot(kQuitAfterSignInMs, window, [] {
        say("signed in");
        QCoreApplication::exit(0);
      });
    } else if (std::getenv("KQ_BENCH_MINIMIZE")) {
      QTimer::singleShot(kIdleMs, window, [window] {
        say("idle");
        window->showMinimized();
        say("minimized");
      });
    }
  }

  bool windowShown_ = false;
  bool signInShown_ = false;
};

[[maybe_unused]] const bool armed = [] {
  if (!std::getenv("KQ_BENCH_SHELL") || !QCoreApplication::instance()) return false;
  QCoreApplication::instance()->installEventFilter(new ShellShownProbe(QCoreApplication::instance()));
  return true;
}();

}  // namespace
