#include "client/shell/theme/platform_brightness.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>

namespace kq {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

}  // namespace

bool portalValueMeansDark(const QVariant& value) {
  QVariant v = value;
  while (v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  return ok && scheme == 1;
}

PlatformBrightness::PlatformBrightness(const QString& busAddress) {
  if (!busAddress.isEmpty()) connectionName_ = QStringLiteral("kq-brightness-%1").arg(reinterpret_cast<quintptr>(this));
  QDBusConnection bus = connectionName_.isEmpty() ? QDBusConnection::sessionBus()
                                                  : QDBusConnection::connectToBus(busAddress, connectionName_);
  if (!bus.isConnected()) return;
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (!reply.isError()) update(portalValueMeansDark(QVariant::fromValue(reply.value())));
  });
}

PlatformBrightness::~PlatformBrightness() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

PlatformBrightness& PlatformBrightness::instance() {
  static auto* brightness = new PlatformBrightness();
  return *brightness;
}

void PlatformBrightness::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() == 3 && args[0].toString() == kAppearance && args[1].toString() == kColorScheme)
    update(portalValueMeansDark(args[2]));
}

void PlatformBrightness::update(bool dark) {
  if (light_ == !dark) return;
  light_ = !dark;
  listeners_.notify();
}

}  // namespace kq
