#pragma once
// Captures what the code writes to the debug console (Qt's debug messages) while it lives:
//
//   kq::test::DebugConsole console;
//   guard.cleanup();
//   EXPECT_EQ(console.lines(), (std::vector<std::string>{"ApiGuardService: ..."}));
//
// One capture at a time, on the UI thread; the previous handler comes back when it ends.
#include <QtCore/QtMessageHandler>
#include <string>
#include <vector>

namespace kq::test {

class DebugConsole {
 public:
  DebugConsole();
  ~DebugConsole();
  DebugConsole(const DebugConsole&) = delete;
  DebugConsole& operator=(const DebugConsole&) = delete;

  // The debug-level lines so far, as UTF-8.
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

  std::vector<std::string> lines_;
  QtMessageHandler previous_;
};

}  // namespace kq::test
