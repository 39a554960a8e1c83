#pragma once
// A private D-Bus daemon for one test: its own socket in a temporary folder, any name may be owned.
#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>

#include "tools/test_support/temp_dir.h"

namespace kq::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();

  bool running() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  // A new connection to the bus, owning `serviceName` when one is given.
  QDBusConnection connect(const QString& connectionName, const QString& serviceName = {});

 private:
  TempDir dir_;
  QProcess daemon_;
  QString address_;
  QStringList connections_;
};

}  // namespace kq::test
