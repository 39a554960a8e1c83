/*
 * Runs the notification client against a fake server on a private D-Bus daemon, so the desktop's
 * own service is not involved. The fake records each Notify and CloseNotification call and can
 * emit the two signals the client listens to. Client and server use separate connections, so
 * calls, replies and signals really cross the bus, and the tests wait for them through the event
 * loop. The fake is a QObject defined in this source, which is why the generated moc output is
 * included at the end.
 */
#include "client/shell/desktop/desktop_notifications.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>

#include "tools/test_support/private_bus.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// A notification server on the private bus, recording what it is asked.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit FakeNotificationServer(QDBusConnection bus) : bus_(std::move(bus)) {}

  struct Shown {
    QString app, summary, body;
    uint replaces;
    QStringList actions;
    QVariantMap hints;
  };
  std::vector<Shown> shown;
  std::vector<uint> closed;

  void invokeAction(uint id, const QString& key) { emitSignal(QStringLiteral("ActionInvoked"), {id, key}); }
  // The user dismissed it (reason 2).
  void dismiss(uint id) { emitSignal(QStringLiteral("NotificationClosed"), {id, 2u}); }

 public Q_SLOTS:
  // The slot's name and parameter types form the D-Bus method that callers see, so they must
  // follow the protocol even where a parameter is ignored.
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    shown.push_back({app, summary, body, replaces, actions, hints});
    // The id follows from the count of calls: the first gets 1 + 40 = 41, the next 42. Starting
    // above 40 keeps ids distinct from indexes into the record.
    return static_cast<uint>(shown.size()) + 40;
  }
  void CloseNotification(uint id) { closed.push_back(id); }
  // QtDBus treats the non-const reference parameters as further output values, so the reply
  // carries four strings with the returned name first.
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
  }

 private:
  void emitSignal(const QString& name, const QVariantList& args) {
    // Path, interface and signal name must equal those the client subscribed to, or the bus will
    // not route the signal to it. The argument types count too: ids and the close reason are sent
    // as unsigned integers to match the client's slots.
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), name);
    signal.setArguments(args);
    bus_.send(signal);
  }

  QDBusConnection bus_;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.running()) << "dbus-daemon did not start"; }

  // Takes the well-known service name and then exports the fake's slots at the protocol's path.
  // The caller owns the returned server and keeps it alive for as long as it should answer.
  std::unique_ptr<FakeNotificationServer> startServer() {
    QDBusConnection connection = bus_.connect(QStringLiteral("server"), QStringLiteral("org.freedesktop.Notifications"));
    auto server = std::make_unique<FakeNotificationServer>(connection);
    connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), server.get(),
                              QDBusConnection::ExportAllSlots);
    return server;
  }

  // The test framework builds a new fixture for each test, so a service name taken in one test is
  // not present on the bus of another.
  test::PrivateBus bus_;
};

TEST_F(DesktopNotificationsTest, ShowsClosesAndHearsActionsOfItsOwnNotifications) {
  auto server = startServer();
  DesktopNotifications notifications(bus_.connect(QStringLiteral("client")));
  std::vector<std::pair<std::uint32_t, std::string>> actions;
  notifications.setActionHandler([&](std::uint32_t id, const std::string& key) { actions.emplace_back(id, key); });

  EXPECT_TRUE(test::waitFor(notifications.setup("Orbit")));
  const auto id = test::waitFor(notifications.show("Disconnected", "The tunnel stopped unexpectedly.",
                                                   {{"reconnect", "Reconnect"}}));
  ASSERT_EQ(id, 41u);
  ASSERT_EQ(server->shown.size(), 1u);
  const auto& shown = server->shown[0];
  EXPECT_EQ(shown.app, QStringLiteral("Orbit"));
  EXPECT_EQ(shown.summary, QStringLiteral("Disconnected"));
  EXPECT_EQ(shown.body, QStringLiteral("The tunnel stopped unexpectedly."));
  EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("reconnect"), QStringLiteral("Reconnect")}));
  EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("kindelvar-bramo"));

  server->invokeAction(7, QStringLiteral("reconnect"));  // another application's notification
  server->invokeAction(41, QStringLiteral("reconnect"));
  ASSERT_TRUE(test::waitUntil([&] { return !actions.empty(); }));
  // The signal for id 7 was sent before the one for 41, so it has had its chance to arrive;
  // draining then catches anything still queued before the list is compared.
  test::drainEvents();
  EXPECT_EQ(actions, (std::vector<std::pair<std::uint32_t, std::string>>{{41, "reconnect"}}));

  test::waitFor(notifications.close(41));
  EXPECT_EQ(server->closed, (std::vector<uint>{41}));

  // A notification the user dismissed is no longer ours: the id may be handed out again.
  ASSERT_EQ(test::waitFor(notifications.show("Connected", "", {{"open", "Open"}})), 42u);
  server->dismiss(42);
  // Sent after the dismissal on the same connection, so the client sees the id removed first and
  // must ignore this action.
  server->invokeAction(42, QStringLiteral("open"));
  ASSERT_EQ(test::waitFor(notifications.show("Connected", "", {{"open", "Open"}})), 43u);
  server->invokeAction(43, QStringLiteral("open"));
  // Had the action on 42 slipped through, it would be the second entry and the one on 43 the
  // third, which the two checks below would catch.
  ASSERT_TRUE(test::waitUntil([&] { return actions.size() == 2; }));
  test::drainEvents();
  EXPECT_EQ(actions.back(), (std::pair<std::uint32_t, std::string>{43, "open"}));
  EXPECT_EQ(actions.size(), 2u);
}

TEST_F(DesktopNotificationsTest, WithoutAServiceShowsAreSkipped) {
  // No server is started, so nothing owns the service name and the probe is answered with an
  // error.
  DesktopNotifications notifications(bus_.connect(QStringLiteral("client")));
  EXPECT_FALSE(test::waitFor(notifications.setup("bramo")));
  EXPECT_FALSE(notifications.available());
  EXPECT_EQ(test::waitFor(notifications.show("title", "body")), std::nullopt);
}

}  // namespace
}  // namespace kq

#include "desktop_notifications_test.moc"
