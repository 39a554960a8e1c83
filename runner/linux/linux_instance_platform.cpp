/*
 * Decides which start owns the session and lets a later start hand its arguments to the owner.
 * Ownership is an flock on a file in the runtime folder, held through the open descriptor, so the
 * file's mere existence means nothing. Activation is a blocking exchange that needs no running
 * event loop: connect, check the peer's user, send one call, then read until one reply frame is
 * complete. A failure on that path yields a default report.
 */
#include "runner/linux/linux_instance_platform.h"

#include <QtNetwork/QLocalSocket>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "runner/embedding/standard_codec.h"
#include "runner/linux/instance_wire.h"
#include "runner/linux/runner_log.h"
#include "runner/linux/runtime_dir.h"

namespace kq {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kReplyTimeoutMs = 5000;

// A message box needs a QApplication, and the two named platforms draw nothing a user could see or
// dismiss.
bool hasDisplay() {
  const QString platform = QGuiApplication::platformName();
  return qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QStringLiteral("offscreen") &&
         platform != QStringLiteral("minimal");
}

}  // namespace

LinuxInstancePlatform::LinuxInstancePlatform(std::filesystem::path runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

LinuxInstancePlatform::~LinuxInstancePlatform() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::filesystem::path LinuxInstancePlatform::socketPath() const { return runtimeDir_ / kInstanceSocketFileName; }

InstanceAttempt LinuxInstancePlatform::tryAcquire() {
  // A repeated call must stop here: a second open of the same file would conflict with this
  // object's own lock and look like another copy.
  if (lockFd_ >= 0) return {InstanceMutexState::acquired, 0};
  const std::string path = (runtimeDir_ / kInstanceLockFileName).string();
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
  // lock after this process ends. O_NOFOLLOW makes the open fail when the last path component is a
  // symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return {err == EACCES ? InstanceMutexState::denied : InstanceMutexState::failed, static_cast<std::uint32_t>(err)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    return {InstanceMutexState::acquired, 0};
  }
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  return {err == EWOULDBLOCK ? InstanceMutexState::exists : InstanceMutexState::failed, static_cast<std::uint32_t>(err)};
}

ActivationReport LinuxInstancePlatform::activateExisting(const std::vector<std::string>& arguments) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath().string()));
  if (!socket.waitForConnected(kConnectTimeoutMs)) return {};
  const auto serverUid = peerUid(socket);
  const uid_t self = ::geteuid();
  // Only our own copy, or one that root runs for us, may receive this start's arguments.
  if (!serverUid || (*serverUid != self && *serverUid != 0)) {
    runnerDebugLine("[Kindelvar] the instance socket belongs to another user, ignoring it");
    return {};
  }
  EncodableList list(arguments.begin(), arguments.end());
  socket.write(frameMessage(StandardMethodCodec::encodeMethodCall({kActivateMethod, EncodableValue(std::move(list))})));
  socket.flush();

  QByteArray buffer;
  std::optional<EncodableBytes> frame;
  try {
    // The first pass finds an empty buffer and goes on to read. The timeout applies to each wait,
    // so a reply arriving in pieces may take longer than 5000 ms in total.
    while (!(frame = takeFrame(buffer))) {
      if (!socket.waitForReadyRead(kReplyTimeoutMs)) return {};
      buffer.append(socket.readAll());
    }
    const MethodReply reply = StandardMethodCodec::decodeReply(*frame);
    if (reply.kind != MethodReply::Kind::success) return {};
    ActivationReport report = activationReportFromValue(reply.value);
    // A server run by root (0) with this start as user 1000 gives true; when both are root it
    // stays false.
    report.privileged = report.windowFound && *serverUid == 0 && self != 0;
    return report;
  } catch (const std::exception& e) {
    runnerDebugLine(std::string("[Kindelvar] unreadable activation reply: ") + e.what());
    return {};
  }
}

void LinuxInstancePlatform::sleepFor(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

void LinuxInstancePlatform::debugLine(const std::string& text) { runnerDebugLine(text); }

void LinuxInstancePlatform::showMessage(const std::string& caption, const std::string& text) {
  if (!hasDisplay()) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return;
  }
  QMessageBox box(QMessageBox::Information, QString::fromStdString(caption), QString::fromStdString(text));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Blocks in a nested event loop until the user closes the box.
  box.exec();
}

}  // namespace kq
