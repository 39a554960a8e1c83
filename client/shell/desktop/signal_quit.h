#pragma once
// A signal that asks the process to end (the runner's "quit" on the process-signal channel) runs
// the tray's quit sequence: the teardown, which gives the desktop proxy back, then the exit. The
// sender does not wait for ever, so a teardown still unconfirmed once the quit has joined the
// retained cleanup ends the process all the same; the record it keeps is restored at the next
// start. A signal during a running quit joins it. Log tag "[TrayQuit]". UI thread only.
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "runner/embedding/method_channel.h"

namespace kq {

class BinaryMessenger;
class TrayQuit;

class SignalQuit {
 public:
  SignalQuit(BinaryMessenger& messenger, TrayQuit& quit, std::function<void()> exitApp);
  ~SignalQuit();
  SignalQuit(const SignalQuit&) = delete;
  SignalQuit& operator=(const SignalQuit&) = delete;

 private:
  QCoro::Task<void> quitOn(std::string signal);

  MethodChannel channel_;
  TrayQuit& quit_;
  std::function<void()> exitApp_;
};

}  // namespace kq
