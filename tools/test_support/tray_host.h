#pragma once
// A desktop tray host on a private session bus, as tests play it: the StatusNotifierWatcher that
// tray items register with, calls and property reads on the bus, and the item's dbusmenu layout.
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>

namespace kq::test {

class FakeStatusNotifierWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return registered; }
  // The bus names of the items that registered, in order.
  QStringList registered;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service);
  void RegisterStatusNotifierHost(const QString&) {}
};

// A method call, waited for with the event loop running (at most 5 s).
QDBusMessage busCall(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                     const QString& method, const QVariantList& arguments);
// A property through org.freedesktop.DBus.Properties; invalid when it cannot be read.
QVariant busProperty(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                     const QString& name);

struct MenuEntry {
  int id;
  QString label;
  QString type;
};

// One dbusmenu layout node, (ia{sv}av), with its children flattened after it.
void readMenuLayout(const QDBusArgument& argument, std::vector<MenuEntry>& out);

}  // namespace kq::test
