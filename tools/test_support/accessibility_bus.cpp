#include "tools/test_support/accessibility_bus.h"

#include <signal.h>
#include <unistd.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include "tools/test_support/spawned_tool.h"
#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

}  // namespace

AccessibilityBus::AccessibilityBus(const PrivateBus& session, const Xvfb& x)
    : sessionAddress_(session.address()), display_(x.display()) {
  if (!session.running() || display_.isEmpty()) return;
  // Its runtime folder holds the accessibility bus's socket: one of this test's own.
  const QString runtime = QString::fromStdString(runtime_.path().string());
  launcher_.setEnvironment({QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("HOME=") + runtime,
                            QStringLiteral("XDG_RUNTIME_DIR=") + runtime,
                            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + sessionAddress_,
                            QStringLiteral("DISPLAY=") + display_});
  launcher_.setChildProcessModifier([] { ::setpgid(0, 0); });
  // The buses' notices (fd limits, activations) say nothing a test needs.
  launcher_.setStandardOutputFile(QProcess::nullDevice());
  launcher_.setStandardErrorFile(QProcess::nullDevice());
  launcher_.start(QString::fromLatin1(kLauncher), {});
  if (!launcher_.waitForStarted(5000)) return;

  const QString connection = QStringLiteral("kq-a11y-probe-") + QString::number(launcher_.processId());
  {
    QDBusConnection bus = QDBusConnection::connectToBus(sessionAddress_, connection);
    const QString name = QStringLiteral("org.a11y.Bus");
    running_ = waitUntil(
        [&] { return launcher_.state() == QProcess::Running && bus.interface()->isServiceRegistered(name).value(); },
        10s);
    // Asked once, the launcher starts the accessibility bus now rather than at the program's first call.
    if (running_) {
      const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(name, QStringLiteral("/org/a11y/bus"), name,
                                                                         QStringLiteral("GetAddress")));
      running_ = reply.type() == QDBusMessage::ReplyMessage;
    }
  }
  QDBusConnection::disconnectFromBus(connection);
}

AccessibilityBus::~AccessibilityBus() {
  if (launcher_.state() == QProcess::NotRunning) return;
  // The launcher, the accessibility bus it started and the registry that bus started.
  const pid_t group = static_cast<pid_t>(launcher_.processId());
  ::kill(-group, SIGTERM);
  if (!launcher_.waitForFinished(5000)) launcher_.kill();
  launcher_.waitForFinished(5000);
  ::kill(-group, SIGKILL);
}

QStringList AccessibilityBus::environment() const {
  return {QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + sessionAddress_, QStringLiteral("DISPLAY=") + display_,
          QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1")};
}

AccessibilityBus::Answer AccessibilityBus::ask(const QString& app, const QString& command, const QString& role,
                                               const QString& name, std::chrono::seconds limit,
                                               const QStringList& options) const {
  const QStringList env = environment() << QStringLiteral("PATH=/usr/bin:/bin")
                                        << QStringLiteral("HOME=") + QString::fromStdString(runtime_.path().string());
  const QStringList arguments = QStringList{QStringLiteral(KQ_ACCESSIBILITY_TREE_SCRIPT), app, command, role, name,
                                            QStringLiteral("--limit"), QString::number(limit.count())}
                                << options;
  // With the event loop turning, so the program under test is read meanwhile. The client keeps to
  // its own limit; this one only catches a client that hangs.
  const ToolRun run = runTool(QStringLiteral(KQ_ACCESSIBILITY_PYTHON), arguments, env, limit + 20s,
                              {.mergeErrors = true, .turnEvents = true});
  Answer answer;
  answer.exitCode = run.exitCode;
  answer.output = QString::fromUtf8(run.output).trimmed();
  return answer;
}

}  // namespace kq::test
