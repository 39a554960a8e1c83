#include "runner/linux/color_scheme_watcher.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace kq {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

}  // namespace

ColorScheme colorSchemeFromPortalValue(const QVariant& value) {
  QVariant v = value;
  // Read wraps the value in one more variant than SettingChanged does.
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  return ok && scheme == 1 ? ColorScheme::dark : ColorScheme::light;
}

ColorSchemeWatcher::ColorSchemeWatcher(Listener listener, const QString& busAddress) : listener_(std::move(listener)) {
  QDBusConnection bus = busAddress.isEmpty()
                            ? QDBusConnection::sessionBus()
                            : QDBusConnection::connectToBus(busAddress, QStringLiteral("kq-scheme-%1").arg(
                                                                            reinterpret_cast<quintptr>(this)));
  if (!busAddress.isEmpty()) connectionName_ = bus.name();
  if (!bus.isConnected()) return;
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (!reply.isError()) update(colorSchemeFromPortalValue(QVariant::fromValue(reply.value())));
  });
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void ColorSchemeWatcher::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() == 3 && args[0].toString() == kAppearance && args[1].toString() == kColorScheme)
    update(colorSchemeFromPortalValue(args[2]));
}

void ColorSchemeWatcher::update(ColorScheme scheme) {
  current_ = scheme;
  if (listener_) listener_(scheme);
}

}  // namespace kq
