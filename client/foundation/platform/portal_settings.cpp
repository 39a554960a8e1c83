/*
 * Passes desktop settings from the portal on the D-Bus session bus to one handler, whether they
 * answer a read() or arrive as a change signal. Both paths unwrap the value first, so the handler
 * sees one form. Without a bus connection the object stays silent.
 */
#include "client/foundation/platform/portal_settings.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>

namespace kq {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

}  // namespace

// A variant may hold another variant, so the layers are peeled until a plain value is left; a
// plain value passes unchanged.
QVariant unwrapPortalValue(QVariant value) {
  while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

bool portalPrefersDark(const QVariant& value) {
  bool ok = false;
  // toUInt gives 0 on failure, so `ok` separates an unreadable value from a real 0; both mean not
  // dark.
  const uint scheme = unwrapPortalValue(value).toUInt(&ok);
  return ok && scheme == 1;
}

PortalSettings::PortalSettings(Handler handler, const QString& busAddress) : handler_(std::move(handler)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!busAddress.isEmpty()) {
    // The object's address keeps the name unique among living instances, which would otherwise
    // share a connection.
    connectionName_ = QStringLiteral("kq-portal-%1").arg(reinterpret_cast<quintptr>(this));
    bus = QDBusConnection::connectToBus(busAddress, connectionName_);
  }
  connected_ = bus.isConnected();
  if (!connected_) return;
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QDBusMessage)));
}

PortalSettings::~PortalSettings() {
  // The session bus is shared by the whole process, so only a connection opened here is closed.
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void PortalSettings::read(const QString& nameSpace, const QString& key) {
  if (!connected_) return;
  QDBusConnection bus = connectionName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName_);
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  call << nameSpace << key;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  // With `this` as parent and context, destroying the object before the reply arrives also drops
  // the callback. An error reply never reaches the handler.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, nameSpace, key](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *w;
    if (!reply.isError()) handler_(nameSpace, key, unwrapPortalValue(reply.value().variant()));
  });
}

void PortalSettings::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  // The size check guards the indexing: namespace, key and value.
  if (args.size() == 3) handler_(args[0].toString(), args[1].toString(), unwrapPortalValue(args[2]));
}

}  // namespace kq
