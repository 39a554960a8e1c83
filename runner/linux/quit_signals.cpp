#include "runner/linux/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QtCore/QSocketNotifier>

#include "runner/linux/runner_log.h"

namespace kq {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the UI thread; only async-signal-safe calls in between.
volatile sig_atomic_t writeEnd = -1;
volatile sig_atomic_t heard = 0;

void endAsTheSignalWould(int number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(number, &fallback, nullptr);
  raise(number);  // delivered once the handler returns
}

void onSignal(int number) {
  // A quit is running already: the sender will not wait for it a second time.
  if (heard) return endAsTheSignalWould(number);
  heard = 1;
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  if (write(writeEnd, &byte, 1) != 1) endAsTheSignalWould(number);  // nothing would carry it to the loop
  errno = saved;
}

std::string signalName(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(number);
  }
}

void setDisposition(void (*handler)(int)) {
  for (const int number : kSignals) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Every quit signal waits while one is being handled, so two never race for the first.
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
  }
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(const std::string&)> onQuit) : onQuit_(std::move(onQuit)) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
    runnerDebugLine("[Kindelvar] quit signals stay at their defaults: no socket pair (errno " + std::to_string(errno) + ")");
    fds_[0] = fds_[1] = -1;
    return;
  }
  writeEnd = fds_[1];
  heard = 0;
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignal(); });
  setDisposition(&onSignal);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  setDisposition(SIG_DFL);
  notifier_.reset();
  writeEnd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

void QuitSignals::readSignal() {
  unsigned char byte = 0;
  if (read(fds_[0], &byte, 1) == 1) {
    const std::string name = signalName(byte);
    runnerDebugLine("[Kindelvar] " + name + " received; quitting");
    if (onQuit_) onQuit_(name);
  }
}

}  // namespace kq
