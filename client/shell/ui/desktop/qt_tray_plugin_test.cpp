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
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVariant>

#include <cstdio>

#include "client/foundation/async/clock.h"
#include "client/shell/desktop/tray.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/tray_host.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

constexpr char kChildFlag[] = "KQ_TRAY_TEST_CHILD";

using test::busCall;
using test::busProperty;
using test::FakeStatusNotifierWatcher;
using test::MenuEntry;
using test::readMenuLayout;

// The child: the start-up tray until its quit item is clicked.
TEST(TrayChild, ServesTheStartupTrayUntilQuit) {
  // An ordinary run of the whole binary has no flag set and skips this body; only the process
  // started by the test below gets past here.
  if (qEnvironmentVariableIsEmpty(kChildFlag)) GTEST_SKIP() << "runs as the child of the tray test";
  QtTrayPlugin plugin;
  std::printf("available %s\n", plugin.available() ? "true" : "false");
  // Stdout is a pipe here and so fully buffered; without a flush the parent would wait for a line
  // still held in the child.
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
  // Caps the child's life at 30 seconds if no quit click arrives. This path prints no "quit", so
  // the parent can tell it from a real click even though the exit code is the same.
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(QtTrayPlugin, RegistersWithTheTrayHostShowsItsToolTipAndAnswersClicks) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  test::Xvfb x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  // The watcher's name is taken and its object registered before the child starts, so the child
  // finds a tray host on its first look and reports the tray as available.
  QDBusConnection host = bus.connect(QStringLiteral("host"), QStringLiteral("org.kde.StatusNotifierWatcher"));
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(host.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));

  QProcess child;
  QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
  // These entries come after the inherited ones and replace any of the same name, so the child
  // talks to the private display and bus instead of the desktop running the test.
  env << QString::fromLatin1(kChildFlag) + QStringLiteral("=1") << QStringLiteral("QT_QPA_PLATFORM=xcb")
      << QStringLiteral("DISPLAY=") + x.display() << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus.address();
  child.setEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=TrayChild.*")});
  ASSERT_TRUE(child.waitForStarted(5000));
  QByteArray out;
  // Output piles up in out and the whole of it is searched, so a line that arrived together with
  // an earlier one is still found.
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
  // Polled because the item can register before its tool tip is set; an early read may give no
  // structure or another title, and both count as not yet.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const QVariant tip = busProperty(host, item, itemPath, itemInterface, QStringLiteral("ToolTip"));
        if (!tip.canConvert<QDBusArgument>()) return false;
        const QDBusArgument argument = tip.value<QDBusArgument>();
        QString iconName, subTitle;
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        // D-Bus arguments are read strictly in order, so the pixmaps have to be consumed, though
        // unused, before the title can be reached.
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
      busProperty(host, item, itemPath, itemInterface, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
  ASSERT_FALSE(menuPath.isEmpty());
  std::vector<MenuEntry> entries;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Asks for the tree from the root item 0, with depth -1 for all levels and an empty list
        // for all properties. The reply holds a revision first and the layout second, hence at(1)
        // below.
        const QDBusMessage layout = busCall(host, item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                         QStringLiteral("GetLayout"), {0, -1, QStringList()});
        if (layout.type() != QDBusMessage::ReplyMessage || layout.arguments().size() < 2) return false;
        entries.clear();
        readMenuLayout(layout.arguments().at(1).value<QDBusArgument>(), entries);
        // The root counts as an entry: root, show, separator and quit make 4, so the visible items
        // start at index 1. The list is cleared on each try so that retries do not add up.
        return entries.size() == 4;
      },
      10s));
  EXPECT_EQ(entries[1].label, QStringLiteral("Show Window"));
  EXPECT_EQ(entries[2].type, QStringLiteral("separator"));
  EXPECT_EQ(entries[3].label, QStringLiteral("Quit"));

  // A left click shows the window; the quit item quits.
  busCall(host, item, itemPath, itemInterface, QStringLiteral("Activate"), {0, 0});
  EXPECT_TRUE(readUntil("show\n")) << out.constData();
  // The event's data argument has the D-Bus type variant, so even an empty value must be wrapped
  // in QDBusVariant for the signature to match; the timestamp is likewise passed as unsigned.
  const QVariant data = QVariant::fromValue(QDBusVariant(QString()));
  busCall(host, item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
       {entries[3].id, QStringLiteral("clicked"), data, 0u});
  // The printed line proves that the click reached the quit callback; the clean exit after it
  // shows that the loop ended and the plugin and tray were torn down without a crash.
  EXPECT_TRUE(readUntil("quit\n")) << out.constData();
  EXPECT_TRUE(child.waitForFinished(20000));
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().constData();
}

}  // namespace
}  // namespace kq

