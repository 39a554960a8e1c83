#pragma once
// The runner's application object. Qt cannot carry an exception through its event loop, so
// whatever escapes a handler stops here and goes to the hook the application installed.
#include <QtWidgets/QApplication>

#include "runner/embedding/app_entry.h"

namespace kq {

class RunnerApplication : public QApplication {
 public:
  RunnerApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override;

  UncaughtErrorHook uncaughtErrorHook;

 private:
  void report(std::exception_ptr error) noexcept;
};

}  // namespace kq
