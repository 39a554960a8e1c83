/*
 * Answers whether animations should be dropped, from an environment override or from two desktop
 * settings read over D-Bus. The constructor subscribes to changes and then sends two asynchronous
 * reads; replies and change signals both end in apply(), which interprets the value and ranks the
 * two sources. Until a usable answer arrives, reduced_ keeps its initial value, so callers never
 * wait for the bus.
 */
#include "client/shell/ui/controls/motion_preference.h"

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
const QString kReducedMotion = QStringLiteral("reduced-motion");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

// Values can arrive as a variant inside a variant; peeling until a plain value is left lets
// interpret() check the real type.
QVariant unwrap(QVariant v) {
  while (v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

}  // namespace

MotionPreference::MotionPreference(const QString& busAddress) {
  // A fixed answer for test runs and headless sessions: "1" reduces, anything else does not.
  if (qEnvironmentVariableIsSet("KQ_REDUCE_MOTION")) {
    reduced_ = qEnvironmentVariable("KQ_REDUCE_MOTION") == QStringLiteral("1");
    // Returning before the bus is touched keeps the answer fixed: no reply or signal can change it
    // later.
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!busAddress.isEmpty()) {
    // The object's address keeps the name unique among live instances. The name also tells read()
    // and the destructor which bus is in use; empty means the shared session bus.
    connectionName_ = QStringLiteral("kq-motion-%1").arg(reinterpret_cast<quintptr>(this));
    bus = QDBusConnection::connectToBus(busAddress, connectionName_);
  }
  if (!bus.isConnected()) return;
  // Subscribed before the reads, so a change made while they are under way is not missed.
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QDBusMessage)));
  read(kAppearance, kReducedMotion);
  read(kGnomeInterface, kEnableAnimations);
}

MotionPreference::~MotionPreference() {
  // Only a private connection is closed; the session bus is shared with the rest of the process.
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

MotionPreference& MotionPreference::instance() {
  static MotionPreference* preference = new MotionPreference();  // lives until the process ends
  return *preference;
}

void MotionPreference::read(const QString& nameSpace, const QString& key) {
  QDBusConnection bus = connectionName_.isEmpty() ? QDBusConnection::sessionBus()
                                                  : QDBusConnection(connectionName_);
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                     QStringLiteral("Read"));
  call << nameSpace << key;
  // As a child of this object, with it as the connection's context, the watcher cannot call back
  // after destruction.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, nameSpace, key](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    // An error reply, such as no portal or an unknown key, leaves the current answer as it is.
    if (!reply.isError()) apply(nameSpace, key, reply.value().variant());
  });
}

void MotionPreference::apply(const QString& nameSpace, const QString& key, const QVariant& value) {
  bool reduced = false;
  // Leaving here before appearanceAnswered_ is set means an unusable portal value does not shut
  // out the desktop's switch.
  if (!interpret(nameSpace, key, unwrap(value), reduced)) return;
  // The portal's own key wins over the desktop's animation switch, whichever answers first.
  if (nameSpace == kAppearance) appearanceAnswered_ = true;
  else if (appearanceAnswered_) return;
  reduced_ = reduced;
}

bool MotionPreference::interpret(const QString& nameSpace, const QString& key, const QVariant& v, bool& reduced) {
  if (nameSpace == kAppearance && key == kReducedMotion) {
    bool ok = false;
    const uint setting = v.toUInt(&ok);
    // A bool also converts to a number, so true would pass for 1 without the type check.
    if (!ok || v.userType() == QMetaType::Bool) return false;
    reduced = setting == 1;
    return true;
  }
  if (nameSpace == kGnomeInterface && key == kEnableAnimations && v.userType() == QMetaType::Bool) {
    // The switch has the opposite sense: enable-animations false gives reduced true.
    reduced = !v.toBool();
    return true;
  }
  return false;
}

void MotionPreference::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  // The signal carries namespace, key and value; a shorter message is ignored.
  if (args.size() < 3) return;
  apply(args.at(0).toString(), args.at(1).toString(), args.at(2));
}

bool animationsDisabled() { return MotionPreference::instance().reduced(); }

std::chrono::milliseconds animationDuration(std::chrono::milliseconds duration) {
  return animationsDisabled() ? std::chrono::milliseconds(0) : duration;
}

}  // namespace kq
