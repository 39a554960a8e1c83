/*
 * Serves one activation request per connection from the Qt event loop. A new connection is first
 * checked for the user behind it, then its bytes are gathered until one whole frame is present;
 * the decoded call runs the activation handler, and its report is written back before the socket
 * closes. A partial request is kept as a property on the socket itself, so it disappears along
 * with the connection.
 */
#include "runner/linux/instance_server.h"

#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <unistd.h>

#include "runner/embedding/standard_codec.h"
#include "runner/linux/instance_wire.h"
#include "runner/linux/runner_log.h"

namespace kq {

namespace {

// A client that has not sent its request by then is dropped.
constexpr int kRequestTimeoutMs = 5000;
constexpr char kBufferProperty[] = "kqBuffer";

// An item that is not a string becomes an empty string, so later arguments keep their positions:
// "a", 7, "b" gives "a", "", "b". A value that is not a list gives no arguments.
std::vector<std::string> stringArguments(const EncodableValue& value) {
  std::vector<std::string> out;
  if (const auto* list = value.getIf<EncodableList>()) {
    for (const auto& item : *list) {
      const auto* text = item.getIf<std::string>();
      out.push_back(text ? *text : std::string());
    }
  }
  return out;
}

}  // namespace

InstanceServer::InstanceServer(std::filesystem::path socketPath, ActivateHandler onActivate)
    : socketPath_(std::move(socketPath)), onActivate_(std::move(onActivate)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // One signal can stand for several waiting connections, hence the loop until none is left.
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) accept(socket);
  });
}

InstanceServer::~InstanceServer() { server_->close(); }

bool InstanceServer::listen() {
  const QString path = QString::fromStdString(socketPath_.string());
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    runnerDebugLine("[Kindelvar] instance socket unavailable: " + server_->errorString().toStdString());
    return false;
  }
  return true;
}

void InstanceServer::accept(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  const auto uid = peerUid(*socket);
  if (!uid || *uid != ::geteuid()) {
    runnerDebugLine("[Kindelvar] refused an instance request of another user");
    socket->abort();
    socket->deleteLater();
    return;
  }
  // The socket is the timer's context, so the callback is dropped when the socket is deleted
  // first. The limit runs from acceptance and is not extended by arriving data.
  QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
  // Bytes that came in before readyRead was connected may not raise the signal again, so they are
  // read here.
  if (socket->bytesAvailable() > 0) readFrom(socket);
}

void InstanceServer::readFrom(QLocalSocket* socket) {
  QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
  try {
    const auto frame = takeFrame(buffer);
    if (!frame) {
      socket->setProperty(kBufferProperty, buffer);
      return;
    }
    const MethodCall call = StandardMethodCodec::decodeMethodCall(*frame);
    if (call.method != kActivateMethod) {
      socket->write(frameMessage({}));
    } else {
      const ActivationReport report = onActivate_(stringArguments(call.arguments));
      socket->write(frameMessage(StandardMethodCodec::encodeSuccess(activationReportToValue(report))));
    }
    // This closes after the pending reply has been written, whereas abort would throw the reply
    // away.
    socket->disconnectFromServer();
  } catch (const std::exception& e) {
    runnerDebugLine(std::string("[Kindelvar] unreadable instance request: ") + e.what());
    socket->abort();
  }
}

}  // namespace kq
