#pragma once
// Desktop notifications through the session bus service org.freedesktop.Notifications: Notify,
// CloseNotification and the ActionInvoked signal. Without a service every show is skipped, with
// one log line at set-up. Log tag "[DesktopNotifications]". UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <qcoro/qcorotask.h>

namespace kq {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  struct Action {
    std::string key;
    std::string label;
  };
  using ActionHandler = std::function<void(std::uint32_t id, const std::string& actionKey)>;

  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";
  static constexpr char kInterface[] = "org.freedesktop.Notifications";

  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
  // On the session bus.
  static DesktopNotifications& instance();

  // Remembers the application name and asks whether a notification service answers.
  QCoro::Task<bool> setup(std::string appName);
  bool available() const { return available_; }

  // The notification's id, or none when there is no service or it refused.
  QCoro::Task<std::optional<std::uint32_t>> show(std::string title, std::string body, std::vector<Action> actions = {},
                                                 std::uint32_t replacesId = 0);
  QCoro::Task<void> close(std::uint32_t id);
  void setActionHandler(ActionHandler handler) { actionHandler_ = std::move(handler); }

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& actionKey);
  void onNotificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  std::string appName_ = "bramo";
  bool setUp_ = false;
  bool available_ = false;
  ActionHandler actionHandler_;
  // Servers broadcast ActionInvoked; only our own notifications are answered.
  std::set<std::uint32_t> ownIds_;
};

}  // namespace kq
