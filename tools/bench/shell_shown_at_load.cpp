// Linked only into the application library of the shell benchmark: when KQ_BENCH_SHELL is set,
// prints "[ShellBench] root shell shown" to standard output the moment the root shell is first
// shown. With KQ_BENCH_MINIMIZE also set, it then lets the program idle for 3 s ("[ShellBench]
// idle"), minimises the window ("[ShellBench] minimized") and leaves the rest to the memory trim.
#include <cstdio>
#include <cstdlib>

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace {

constexpr int kIdleMs = 3000;

void say(const char* line) {
  std::printf("[ShellBench] %s\n", line);
  std::fflush(stdout);
}

class ShellShownProbe : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show || watched->objectName() != QLatin1String("root_shell")) return false;
    auto* shell = qobject_cast<QWidget*>(watched);
    if (!shell) return false;
    qApp->removeEventFilter(this);
    say("root shell shown");
    if (std::getenv("KQ_BENCH_MINIMIZE")) {
      QWidget* window = shell->window();
      QTimer::singleShot(kIdleMs, window, [window] {
        say("idle");
        window->showMinimized();
        say("minimized");
      });
    }
    return false;
  }
};

[[maybe_unused]] const bool armed = [] {
  if (!std::getenv("KQ_BENCH_SHELL") || !QCoreApplication::instance()) return false;
  QCoreApplication::instance()->installEventFilter(new ShellShownProbe(QCoreApplication::instance()));
  return true;
}();

}  // namespace
