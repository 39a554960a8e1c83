/*
 * Runs the monitor against a private D-Bus daemon, with one connection posing as logind and
 * another as an unrelated sender. Events travel from the bus through the monitor and messenger to
 * a method channel handler, which records them for comparison. A second test checks construction
 * when no bus can be reached.
 */
#include "runner/linux/power_monitor.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusMessage>

#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "runner/embedding/method_channel.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

QDBusMessage prepareForSleep(bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
  signal << start;
  return signal;
}

TEST(PowerMonitor, ForwardsLogindSleepAndWakeOnly) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  LocalMessenger messenger;
  std::vector<std::string> events;
  MethodChannel app(messenger, kDesktopPowerChannel);
  app.setMethodCallHandler([&events](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    // The suffix makes an event that carries arguments differ from the expected plain name, so the
    // final comparison also proves the arguments are null.
    events.push_back(call.method + (call.arguments.isNull() ? "" : "+args"));
    result->success();
  });

  PowerMonitor monitor(messenger, bus.address());
  ASSERT_TRUE(monitor.listening());
  QDBusConnection logind = bus.connect(QStringLiteral("logind"), QStringLiteral("org.freedesktop.login1"));
  // This connection claims no service name, so its signal differs from logind's in the sender
  // alone.
  QDBusConnection impostor = bus.connect(QStringLiteral("impostor"));
  ASSERT_TRUE(logind.isConnected());

  impostor.send(prepareForSleep(true));  // not logind: ignored
  logind.send(prepareForSleep(true));
  logind.send(prepareForSleep(false));
  logind.send(prepareForSleep(false));  // resume often comes twice
  ASSERT_TRUE(test::waitUntil([&events] { return events.size() >= 3; }));
  // Waiting stops at three events; draining afterwards gives an unwanted fourth the chance to
  // arrive and fail the comparison.
  test::drainEvents();
  EXPECT_EQ(events, (std::vector<std::string>{"systemWillSleep", "systemDidWake", "systemDidWake"}));
}

TEST(PowerMonitor, NoBusMeansNoEvents) {
  LocalMessenger messenger;
  PowerMonitor monitor(messenger, QStringLiteral("unix:path=/nonexistent/kq-no-bus"));
  EXPECT_FALSE(monitor.listening());
}

}  // namespace
}  // namespace kq
