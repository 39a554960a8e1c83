#pragma once
// A scripted local daemon for the traffic client's tests: one port on 127.0.0.1 that upgrades
// WebSocket requests (QWebSocketServer) and answers plain GETs itself. Each accepted WebSocket is
// handed to `onSocket`; upgrades can be refused with an HTTP status instead; GET answers come
// from `answer` and can be held until the test releases them. The client reaches it through a
// HubrinCoreAccess whose daemon listens on this port.
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/hubrin_client.h"

namespace kq::test {

class HubrinFakeDaemon {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  HubrinFakeDaemon() : ws_(QStringLiteral("fake hubrin"), QWebSocketServer::NonSecureMode) {
    tcp_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&tcp_, &QTcpServer::newConnection, &tcp_, [this] {
      while (QTcpSocket* socket = tcp_.nextPendingConnection()) route(socket);
    });
    QObject::connect(&ws_, &QWebSocketServer::newConnection, &ws_, [this] {
      while (QWebSocket* socket = ws_.nextPendingConnection()) {
        socket->setParent(&ws_);  // goes with the daemon
        sockets.push_back(socket);
        if (onSocket) onSocket(socket);
      }
    });
  }
  ~HubrinFakeDaemon() {
    for (QTcpSocket* held : held_) held->deleteLater();
  }

  int port() const { return tcp_.serverPort(); }

  // The core's daemon functions over this daemon; `listening` is what the listening port reports.
  HubrinCoreAccess access() {
    HubrinCoreAccess access;
    access.daemonFunctionsBound = [this] { return bound; };
    access.capabilities = [this] {
      return std::optional<nlohmann::ordered_json>(
          nlohmann::ordered_json{{"hubrin", {{"embedded_supported", supported}, {"running", true}}}});
    };
    access.start = [this] {
      ++starts;
      return static_cast<int64_t>(startAnswer ? startAnswer() : port());
    };
    access.stop = [this] {
      ++stops;
      return int64_t{0};
    };
    access.listeningPort = [this] { return static_cast<int64_t>(listeningAnswer ? listeningAnswer() : port()); };
    access.lastError = [this] { return lastError; };
    return access;
  }

  static std::string snapshot(std::int64_t at, std::int64_t up, std::int64_t down, const std::string& tag = "p0") {
    return nlohmann::ordered_json{{"snapshot_at_unix", at},
                                  {"total_upload_bytes", up},
                                  {"total_download_bytes", down},
                                  {"per_tag", {{tag, {{"upload_bytes", up}, {"download_bytes", down}}}}}}
        .dump();
  }

  // Answers the GETs held so far.
  void releaseHeld() {
    auto held = std::move(held_);
    held_.clear();
    for (QTcpSocket* socket : held) reply(socket);
  }
  std::size_t heldCount() const { return held_.size(); }

  // Script.
  bool bound = true;
  bool supported = true;
  std::function<int()> startAnswer;      // default: this port
  std::function<int()> listeningAnswer;  // default: this port
  std::optional<std::string> lastError;
  std::optional<int> refuseUpgrades;     // answer upgrades with this HTTP status
  std::function<void(QWebSocket*)> onSocket;
  std::function<Answer()> answer = [] { return Answer{503, "down"}; };
  bool holdAnswers = false;

  // What happened.
  std::vector<QWebSocket*> sockets;
  int upgrades = 0;  // upgrade requests, accepted or refused
  int gets = 0;
  int starts = 0;
  int stops = 0;
  std::vector<std::string> heads;  // every request head as received

 private:
  void route(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
      const QByteArray head = socket->peek(65536);
      if (!head.contains("\r\n\r\n")) return;
      heads.push_back(head.left(head.indexOf("\r\n\r\n")).toStdString());
      QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
      if (head.toLower().contains("upgrade: websocket")) {
        ++upgrades;
        if (refuseUpgrades) {
          socket->readAll();
          socket->write("HTTP/1.1 " + QByteArray::number(*refuseUpgrades) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
          return;
        }
        ws_.handleConnection(socket);
        return;
      }
      socket->readAll();
      ++gets;
      if (holdAnswers) {
        held_.push_back(socket);
      } else {
        reply(socket);
      }
    });
  }
  void reply(QTcpSocket* socket) {
    const Answer a = answer();
    socket->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(static_cast<qsizetype>(a.body.size())) + "\r\nConnection: close\r\n\r\n" +
                  QByteArray::fromStdString(a.body));
    socket->disconnectFromHost();
  }

  QTcpServer tcp_;
  QWebSocketServer ws_;
  std::vector<QTcpSocket*> held_;
};

}  // namespace kq::test
