#pragma once
// SIGTERM, SIGINT and SIGHUP as a request to quit, heard on the event loop: the handler only
// writes the signal's number to a socket pair whose other end a notifier reads on the UI thread.
// A second signal while that quit runs ends the process at once, from the handler, by the
// signal's default action. One per process; the dispositions go back to the defaults with it.
#include <functional>
#include <memory>
#include <string>

#include <QtCore/QObject>

class QSocketNotifier;

namespace kq {

class QuitSignals : public QObject {
 public:
  // `onQuit` hears the first signal, by name ("SIGTERM", "SIGINT", "SIGHUP").
  explicit QuitSignals(std::function<void(const std::string& signal)> onQuit);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  bool listening() const { return notifier_ != nullptr; }

 private:
  void readSignal();

  std::function<void(const std::string&)> onQuit_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kq
