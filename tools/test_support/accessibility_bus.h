#pragma once
// The AT-SPI accessibility bus of one test's desktop session: the at-spi bus launcher on the test's
// private session bus and X server, where it owns "org.a11y.Bus" and starts the accessibility bus
// (and the registry on it) when first asked. They run in a process group of their own that ends
// whole with the object. A Qt program started with `environment()` exposes its widgets there, and
// `ask` reads and acts on them as an assistive tool does (tools/test_support/accessibility_tree.py).
#include <chrono>

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "tools/test_support/private_bus.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/xvfb.h"

namespace kq::test {

class AccessibilityBus {
 public:
  AccessibilityBus(const PrivateBus& session, const Xvfb& x);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Whether the launcher took its name on the session bus.
  bool running() const { return running_; }
  // The session bus and display, and Qt's bridge switched on whatever the desktop's setting says.
  QStringList environment() const;

  struct Answer {
    int exitCode = -1;  // -1 when the client did not end in time
    QString output;
  };
  // The tree client for the application named `app`: "press", "wait", "gone", "locate" or "read",
  // an AT-SPI role and an accessible name, and the command's `options` ("--text", "--checked"); it
  // looks for up to `limit`. A "locate" answers with the element's centre, "x,y", a "read" with its
  // text content.
  Answer ask(const QString& app, const QString& command, const QString& role, const QString& name,
             std::chrono::seconds limit, const QStringList& options = {}) const;

 private:
  QString sessionAddress_;
  QString display_;
  TempDir runtime_;
  QProcess launcher_;
  bool running_ = false;
};

}  // namespace kq::test
