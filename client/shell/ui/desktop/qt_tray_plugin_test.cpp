// The tray as a desktop tray host sees it: a child copy of this test binary runs the start-up
// tray under its own Xvfb and a private session bus, where this test plays the
// StatusNotifierWatcher, reads the item's tool tip and menu, and clicks them.
#include "client/shell/ui/desktop/qt_tray_plugin.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>
#include <qcoro/qcorodbuspendingcall.h>

#include <cstdio>

#include "client/foundation/async/clock.h"
#include "client/shell/desktop/tray.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

constexpr char kChildFlag[] = "KQ_TRAY_TEST_CHILD";

// What a desktop's tray host offers: the watcher that items register with.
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
  QStringList registered;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    registered << (service.startsWith(QLatin1Char('/')) ? message().service() : service);
  }
  void RegisterStatusNotifierHost(const QString&) {}
};

QCoro::Task<QDBusMessage> callOver(QDBusConnection bus, QDBusMessage call) {
  const QDBusPendingCall pending = bus.asyncCall(call);
  co_return co_await pending;
}

QDBusMessage call(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  return test::waitFor(callOver(bus, message));
}

QVariant property(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
  const QDBusMessage reply = call(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

struct MenuEntry {
  int id;
  QString label;
  QString type;
};

// One dbusmenu layout node, (ia{sv}av), with its children flattened after it.
void readLayout(const QDBusArgument& argument, std::vector<MenuEntry>& out) {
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
    readLayout(child.variant().value<QDBusArgument>(), out);
  }
  argument.endArray();
  argument.endStructure();
}

// The child: the start-up tray until its quit item is clicked.
TEST(TrayChild, ServesTheStartupTrayUntilQuit) {
  if (qEnvironmentVariableIsEmpty(kChildFlag)) GTEST_SKIP() << "runs as the child of the tray test";
  QtTrayPlugin plugin;
  std::printf("available %s\n", plugin.available() ? "true" : "false");
  std::fflush(stdout);
  QEventLoop loop;
  Tray tray(Clock::system(), QCoreApplication::applicationDirPath().toStdString(), "/nonexistent", [] { return ""; });
  tray.init(
      plugin,
      [&] {
        std::printf("quit\n");
        std::fflush(stdout);
        loop.quit();
      },
      [] {
        std::printf("show\n");
        std::fflush(stdout);
      },
      {}, {}, false);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(QtTrayPlugin, RegistersWithTheTrayHostShowsItsToolTipAndAnswersClicks) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  test::Xvfb x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  QDBusConnection host = bus.connect(QStringLiteral("host"), QStringLiteral("org.kde.StatusNotifierWatcher"));
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(host.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));

  QProcess child;
  QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
  env << QString::fromLatin1(kChildFlag) + QStringLiteral("=1") << QStringLiteral("QT_QPA_PLATFORM=xcb")
      << QStringLiteral("DISPLAY=") + x.display() << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus.address();
  child.setEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=TrayChild.*")});
  ASSERT_TRUE(child.waitForStarted(5000));
  QByteArray out;
  const auto readUntil = [&](const QByteArray& line) {
    return test::waitUntil(
        [&] {
          out += child.readAllStandardOutput();
          return out.contains(line);
        },
        20s);
  };

  ASSERT_TRUE(readUntil("available true\n")) << out.constData();
  ASSERT_TRUE(test::waitUntil([&] { return !watcher.registered.isEmpty(); }, 20s));
  const QString item = watcher.registered.constFirst();
  const QString itemPath = QStringLiteral("/StatusNotifierItem");
  const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");

  // Tool tip: (icon name, pixmaps, title, text); the title carries the text.
  QString title;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const QVariant tip = property(host, item, itemPath, itemInterface, QStringLiteral("ToolTip"));
        if (!tip.canConvert<QDBusArgument>()) return false;
        const QDBusArgument argument = tip.value<QDBusArgument>();
        QString iconName, subTitle;
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        while (!argument.atEnd()) {
          int w = 0, h = 0;
          QByteArray pixels;
          argument.beginStructure();
          argument >> w >> h >> pixels;
          argument.endStructure();
        }
        argument.endArray();
        argument >> title >> subTitle;
        argument.endStructure();
        return title == QStringLiteral("bramo - Disconnected");
      },
      10s))
      << title.toStdString();

  // The menu: show, a separator and quit.
  const QString menuPath =
      property(host, item, itemPath, itemInterface, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
  ASSERT_FALSE(menuPath.isEmpty());
  std::vector<MenuEntry> entries;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const QDBusMessage layout = call(host, item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                         QStringLiteral("GetLayout"), {0, -1, QStringList()});
        if (layout.type() != QDBusMessage::ReplyMessage || layout.arguments().size() < 2) return false;
        entries.clear();
        readLayout(layout.arguments().at(1).value<QDBusArgument>(), entries);
        return entries.size() == 4;
      },
      10s));
  EXPECT_EQ(entries[1].label, QStringLiteral("Show Window"));
  EXPECT_EQ(entries[2].type, QStringLiteral("separator"));
  EXPECT_EQ(entries[3].label, QStringLiteral("Quit"));

  // A left click shows the window; the quit item quits.
  call(host, item, itemPath, itemInterface, QStringLiteral("Activate"), {0, 0});
  EXPECT_TRUE(readUntil("show\n")) << out.constData();
  const QVariant data = QVariant::fromValue(QDBusVariant(QString()));
  call(host, item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
       {entries[3].id, QStringLiteral("clicked"), data, 0u});
  EXPECT_TRUE(readUntil("quit\n")) << out.constData();
  EXPECT_TRUE(child.waitForFinished(20000));
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().constData();
}

}  // namespace
}  // namespace kq

#include "qt_tray_plugin_test.moc"
