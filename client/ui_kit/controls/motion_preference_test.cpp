/*
 * Runs the preference against a D-Bus daemon of its own, with a fake settings portal in the same
 * process. SetUp starts the daemon, reads its address and registers the portal; each test then
 * builds a MotionPreference on that address and lets the event loop carry the answers. Test bodies
 * change the portal's table or send a signal, and wait for the flag to follow.
 */
#include "client/ui_kit/controls/motion_preference.h"

#include <gtest/gtest.h>

#include <map>

#include <QtCore/QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The settings portal on a private session bus: Read answers from a table (wrapped twice in
// variants, as the portal's first version does) or with NotFound.
class FakeSettingsPortal : public QDBusVirtualObject {
 public:
  std::map<std::pair<QString, QString>, QVariant> settings;

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false hands the message back to QtDBus, which answers the caller with an error
    // itself.
    if (message.interface() != kInterface || message.member() != QStringLiteral("Read")) return false;
    const auto args = message.arguments();
    // value() yields an empty variant for an absent argument, so a call with too few of them ends
    // as NotFound instead of reading past the list.
    const auto it = settings.find({args.value(0).toString(), args.value(1).toString()});
    if (it == settings.end()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
    } else {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(it->second))))));
    }
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

class MotionPreferenceBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address goes to descriptor 1, the standard output that QProcess reads, and without
    // forking the started process is the daemon itself, so kill() in TearDown reaches it.
    daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon_.waitForStarted());
    // The daemon picks its address as it starts, so nothing can connect before this line has
    // arrived.
    ASSERT_TRUE(test::waitUntil([&] { return daemon_.canReadLine(); }));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    QDBusConnection portal = QDBusConnection::connectToBus(address_, QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.isConnected());
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(portal.registerVirtualObject(kPath, &portal_));
  }
  void TearDown() override {
    // Qt keeps connections by name. Left open, this one would be handed out again by the next
    // test's connectToBus, still tied to the daemon that is about to be killed.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    daemon_.kill();
    daemon_.waitForFinished();
  }

  QProcess daemon_;
  QString address_;
  FakeSettingsPortal portal_;
};

TEST_F(MotionPreferenceBus, ReadsThePortalAndItsOwnKeyWins) {
  const QString appearance = QStringLiteral("org.freedesktop.appearance");
  const QString gnome = QStringLiteral("org.gnome.desktop.interface");
  // In the last two cases the two keys disagree, so the expected result shows which of them was
  // obeyed.
  const struct {
    const char* name;
    std::map<std::pair<QString, QString>, QVariant> settings;
    bool reduced;
  } cases[] = {
      {"animations off", {{{gnome, QStringLiteral("enable-animations")}, false}}, true},
      {"animations on", {{{gnome, QStringLiteral("enable-animations")}, true}}, false},
      {"portal asks to reduce",
       {{{appearance, QStringLiteral("reduced-motion")}, 1u}, {{gnome, QStringLiteral("enable-animations")}, true}},
       true},
      {"portal has no preference",
       {{{appearance, QStringLiteral("reduced-motion")}, 0u}, {{gnome, QStringLiteral("enable-animations")}, false}},
       false},
  };
  for (const auto& c : cases) {
    portal_.settings = c.settings;
    MotionPreference preference(address_);
    // Without this, the cases that expect false would pass on the initial value before any answer
    // came. It runs before the event loop does, so the answer comes later and overwrites it.
    preference.setReduced(!c.reduced);  // the answer must move it
    EXPECT_TRUE(test::waitUntil([&] { return preference.reduced() == c.reduced; })) << c.name;
  }
}

TEST_F(MotionPreferenceBus, FollowsSettingChanged) {
  // The portal's table is empty here, so both reads end in NotFound and only the signal can change
  // the flag.
  MotionPreference preference(address_);
  test::drainEvents();
  EXPECT_FALSE(preference.reduced()) << "no answer: animations stay on";
  QDBusMessage changed = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
  // The value is wrapped in a QDBusVariant so that it travels as a D-Bus variant rather than as a
  // bare boolean.
  changed << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
          << QVariant::fromValue(QDBusVariant(false));
  // Looks up the connection opened in SetUp by its name, so the signal comes from the owner of the
  // portal's service name.
  QDBusConnection(QStringLiteral("fake-portal")).send(changed);
  EXPECT_TRUE(test::waitUntil([&] { return preference.reduced(); }));
}

}  // namespace
}  // namespace kq
