/*
 * Subscribes to logind's sleep signal over D-Bus and passes each one on as a desktop power event.
 * The constructor does all the setup, and a failure there leaves the object alive but not
 * listening.
 */
#include "runner/linux/power_monitor.h"

#include <QtDBus/QDBusConnection>

#include "runner/common/desktop_power.h"
#include "runner/linux/runner_log.h"

namespace kq {

PowerMonitor::PowerMonitor(BinaryMessenger& messenger, const QString& busAddress) : messenger_(messenger) {
  // The object's address in the name keeps private connections of different monitors apart, as Qt
  // looks connections up by name.
  QDBusConnection bus = busAddress.isEmpty()
                            ? QDBusConnection::systemBus()
                            : QDBusConnection::connectToBus(busAddress, QStringLiteral("kq-power-%1").arg(
                                                                            reinterpret_cast<quintptr>(this)));
  // Recorded for a private connection alone, so the destructor leaves the shared system bus
  // connected.
  if (!busAddress.isEmpty()) connectionName_ = bus.name();
  if (!bus.isConnected()) {
    runnerDebugLine("[Kindelvar] no system bus, sleep and wake events are unavailable");
    return;
  }
  listening_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                           SLOT(onPrepareForSleep(bool)));
  if (!listening_) runnerDebugLine("[Kindelvar] cannot subscribe to PrepareForSleep, sleep and wake events are unavailable");
}

PowerMonitor::~PowerMonitor() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void PowerMonitor::onPrepareForSleep(bool start) {
  // logind sends true before the machine sleeps and false after it resumes.
  sendDesktopPowerEvent(messenger_, start ? "systemWillSleep" : "systemDidWake");
}

}  // namespace kq
