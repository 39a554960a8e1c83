#pragma once
// Sleep and wake of the machine, from logind's PrepareForSleep signal on the system bus, sent to
// the application as "systemWillSleep" / "systemDidWake" over "com.kindelvar.app/desktop_power".
// Without a bus there are no events (one log line).
#include <QtCore/QObject>
#include <QtCore/QString>

#include "runner/embedding/binary_messenger.h"

namespace kq {

class PowerMonitor : public QObject {
  Q_OBJECT

 public:
  // `busAddress` empty: the system bus. Tests pass a private bus.
  PowerMonitor(BinaryMessenger& messenger, const QString& busAddress = {});
  ~PowerMonitor() override;

  bool listening() const { return listening_; }

 private Q_SLOTS:
  void onPrepareForSleep(bool start);

 private:
  BinaryMessenger& messenger_;
  QString connectionName_;
  bool listening_ = false;
};

}  // namespace kq
