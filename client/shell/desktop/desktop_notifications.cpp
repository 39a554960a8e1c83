/*
 * Talks to the notification service over D-Bus with asynchronous calls awaited in coroutines.
 * setup() probes the service and settles whether later calls are sent at all; show() runs it first
 * if nobody has. Ids returned by the server are kept in a set that ties the parts together: show()
 * adds to it, close() and the closed signal remove from it, and an action signal reaches the
 * handler only while its id is there.
 */
#include "client/shell/desktop/desktop_notifications.h"

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <qcoro/qcorodbuspendingcall.h>

#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

constexpr char kTag[] = "[DesktopNotifications] ";
// The desktop entry the Linux build installs; servers take the icon and grouping from it.
constexpr char kDesktopEntry[] = "kindelvar-bramo";

QDBusMessage notificationsCall(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(DesktopNotifications::kService),
                                        QString::fromLatin1(DesktopNotifications::kPath),
                                        QString::fromLatin1(DesktopNotifications::kInterface),
                                        QString::fromLatin1(method));
}

std::string errorOf(const QDBusMessage& reply) {
  return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
               QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
  // Ids are the server's to reuse once a notification is gone, however it went.
  bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
               QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(uint, uint)));
}

DesktopNotifications& DesktopNotifications::instance() {
  // Allocated once and not deleted, so the object is not torn down during static destruction at
  // exit.
  static auto* notifications = new DesktopNotifications(QDBusConnection::sessionBus());
  return *notifications;
}

QCoro::Task<bool> DesktopNotifications::setup(std::string appName) {
  appName_ = std::move(appName);
  setUp_ = true;
  const QDBusPendingCall pending = bus_.asyncCall(notificationsCall("GetServerInformation"));
  const QDBusMessage reply = co_await pending;
  // A missing service comes back as an error message, not as an exception, so the message type is
  // what tells the two apart.
  available_ = reply.type() == QDBusMessage::ReplyMessage;
  if (!available_) appLog(std::string(kTag) + "no notification service; notifications are skipped (" + errorOf(reply) + ")");
  co_return available_;
}

// The arguments are taken by value because they are used after the first co_await, when what a
// reference pointed to could be gone.
QCoro::Task<std::optional<std::uint32_t>> DesktopNotifications::show(std::string title, std::string body,
                                                                     std::vector<Action> actions,
                                                                     std::uint32_t replacesId) {
  if (!setUp_) co_await setup(appName_);
  if (!available_) co_return std::nullopt;
  // The protocol wants one flat list of alternating keys and labels: the action {"reconnect",
  // "Reconnect"} becomes two neighbouring strings.
  QStringList actionList;
  for (const auto& action : actions) {
    actionList << QString::fromStdString(action.key) << QString::fromStdString(action.label);
  }
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry)}};
  QDBusMessage call = notificationsCall("Notify");
  // Order and types must match the signature of Notify, hence the casts to uint and int. A
  // replacesId of 0 asks for a new notification, and the final -1 leaves the expiry time to the
  // server.
  call << QString::fromStdString(appName_) << static_cast<uint>(replacesId) << QString() << QString::fromStdString(title)
       << QString::fromStdString(body) << actionList << hints << static_cast<int>(-1);
  const QDBusPendingCall pending = bus_.asyncCall(call);
  const QDBusMessage reply = co_await pending;
  // A reply without arguments is treated like an error, since reading its first argument below
  // needs at least one.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    appLog(std::string(kTag) + "Notify failed: " + errorOf(reply));
    co_return std::nullopt;
  }
  bool ok = false;
  const uint id = reply.arguments().constFirst().toUInt(&ok);
  if (!ok) {
    appLog(std::string(kTag) + "Notify answered without an id");
    co_return std::nullopt;
  }
  // From here on, actions on this id are passed to the handler. When a replacement returns the
  // same id, the set simply stays as it was.
  ownIds_.insert(static_cast<std::uint32_t>(id));
  co_return static_cast<std::uint32_t>(id);
}

QCoro::Task<void> DesktopNotifications::close(std::uint32_t id) {
  if (!available_) co_return;
  // Forgotten before the call is sent, so an action arriving while the reply is awaited is already
  // ignored, and so is one after a failed close.
  ownIds_.erase(id);
  QDBusMessage call = notificationsCall("CloseNotification");
  call << static_cast<uint>(id);
  const QDBusPendingCall pending = bus_.asyncCall(call);
  const QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage) appLog(std::string(kTag) + "CloseNotification failed: " + errorOf(reply));
}

void DesktopNotifications::onNotificationClosed(uint id, uint) { ownIds_.erase(static_cast<std::uint32_t>(id)); }

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
  // Also drops actions for notifications that were closed or dismissed, because their ids have
  // left the set.
  if (!ownIds_.count(static_cast<std::uint32_t>(id))) return;
  if (actionHandler_) actionHandler_(static_cast<std::uint32_t>(id), actionKey.toStdString());
}

}  // namespace kq
