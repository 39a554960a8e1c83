/*
 * Plays the desktop's side of a tray icon over D-Bus: it records the items that register, sends
 * calls and property reads, and flattens a menu layout into a list. Property reads go through
 * busCall, which keeps the event loop running while it waits.
 */
#include "tools/test_support/tray_host.h"

#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>
#include <qcoro/qcorodbuspendingcall.h>

#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended.
QCoro::Task<QDBusMessage> callOver(QDBusConnection bus, QDBusMessage call) {
  const QDBusPendingCall pending = bus.asyncCall(call, 5000);
  co_return co_await pending;
}

}  // namespace

void FakeStatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
  // Items may register by object path only; then the sender's name is the service.
  registered << (service.startsWith(QLatin1Char('/')) ? message().service() : service);
}

QDBusMessage busCall(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                     const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  return kq::test::waitFor(callOver(bus, message));
}

QVariant busProperty(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                     const QString& name) {
  const QDBusMessage reply = busCall(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                     QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Get wraps the value in a D-Bus variant, so the inner QVariant has to be taken out.
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// Reads must follow the wire order: id, properties, then children. A node is appended before its
// children, so a root 0 with children 1 (holding 2) and 3 gives 0, 1, 2, 3. A missing label or
// type becomes an empty string.
void readMenuLayout(const QDBusArgument& argument, std::vector<MenuEntry>& out) {
  int id = 0;
  QVariantMap properties;
  argument.beginStructure();
  argument >> id >> properties;
  out.push_back({id, properties.value(QStringLiteral("label")).toString(),
                 properties.value(QStringLiteral("type")).toString()});
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    readMenuLayout(child.variant().value<QDBusArgument>(), out);
  }
  argument.endArray();
  argument.endStructure();
}

}  // namespace kq::test
