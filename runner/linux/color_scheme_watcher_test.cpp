#include "runner/linux/color_scheme_watcher.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include "tools/test_support/private_bus.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The settings portal, answering Read("org.freedesktop.appearance", "color-scheme").
class FakePortal : public QDBusVirtualObject {
 public:
  explicit FakePortal(uint scheme) : scheme_(scheme) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false leaves other calls unhandled, so D-Bus answers them with an error.
    if (message.member() != QStringLiteral("Read")) return false;
    // Read wraps its result twice, a variant inside a variant, and the number must be a uint to
    // have the right D-Bus type.
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_))))));
    return true;
  }

 private:
  uint scheme_;
};

TEST(ColorSchemeWatcher, FollowsThePortal) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  {
    std::vector<ColorScheme> seen;
    ColorSchemeWatcher watcher([&seen](ColorScheme s) { seen.push_back(s); }, bus.address());
    test::drainEvents();
    // Nobody owns the portal's name yet, so the value the watcher was built with has to remain.
    EXPECT_EQ(watcher.current(), ColorScheme::light) << "no portal: light";
  }

  // The portal is registered before the second watcher is created, because the constructor sends
  // its read at once.
  FakePortal portal(1);
  QDBusConnection service = bus.connect(QStringLiteral("portal"), QStringLiteral("org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
  std::vector<ColorScheme> seen;
  ColorSchemeWatcher watcher([&seen](ColorScheme s) { seen.push_back(s); }, bus.address());
  ASSERT_TRUE(test::waitUntil([&seen] { return !seen.empty(); }));
  EXPECT_EQ(watcher.current(), ColorScheme::dark);

  QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("org.freedesktop.portal.Settings"),
                                                    QStringLiteral("SettingChanged"));
  // Unlike the reply to Read, the signal carries its value in a single variant.
  changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(uint(0)));
  service.send(changed);
  // The first entry came from the read, so a second one proves that the signal arrived.
  ASSERT_TRUE(test::waitUntil([&seen] { return seen.size() >= 2; }));
  EXPECT_EQ(watcher.current(), ColorScheme::light) << "no preference: light";
}

}  // namespace
}  // namespace kq
