/*
 * Runs a dbus-daemon of its own on a socket in a temporary directory and hands out named
 * connections to it. The constructor starts the daemon and takes the address from the first line
 * it prints. connect() uses that address and remembers each name, so the destructor can drop the
 * connections before it kills the daemon.
 */
#include "tools/test_support/private_bus.h"

#include <fstream>

namespace kq::test {

PrivateBus::PrivateBus() {
  const auto config = dir_.file("bus.conf");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                                                QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
  // If the daemon does not start, address_ stays empty.
  if (!daemon_.waitForStarted(5000)) return;
  // Waits for a whole line and gives up after five seconds without output.
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
  for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
  daemon_.kill();
  daemon_.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect(const QString& connectionName, const QString& serviceName) {
  connections_.push_back(connectionName);
  QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName);
  if (!serviceName.isEmpty()) bus.registerService(serviceName);
  return bus;
}

}  // namespace kq::test
