#include "client/lanes/tunnel_liveness_probe.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include "client/connection/records/latin1_text.h"
#include "client/connection/records/status_line_reader.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

bool isPort(int port) { return port >= 1 && port <= 65535; }

TunnelProbeOutcome outcome(TunnelProbeResult result, std::string detail, std::optional<std::int64_t> elapsedMs) {
  TunnelProbeOutcome made;
  made.result = result;
  made.detail = std::move(detail);
  made.elapsedMs = elapsedMs;
  return made;
}

bool isWordCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// "HTTP/1.0 " or "HTTP/1.1 ", a code from 100 to 599, then the end of the line or a character
// that is not a letter, digit or underscore. Only these ASCII bytes are examined.
std::optional<int> statusCode(std::string_view line) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  if (line.size() < 12 || line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if ((line[7] != '0' && line[7] != '1') || line[8] != ' ') return std::nullopt;
  if (line[9] < '1' || line[9] > '5') return std::nullopt;
  for (std::size_t i = 10; i < 12; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  if (line.size() > 12 && isWordCharacter(line[12])) return std::nullopt;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

TunnelProbeOutcome judgeStatusLine(const std::optional<std::string>& line, std::int64_t elapsedMs) {
  if (!line) return outcome(TunnelProbeResult::failed, "closed", elapsedMs);
  const auto code = statusCode(*line);
  if (!code) return outcome(TunnelProbeResult::failed, "bad_reply", elapsedMs);
  if (*code == 407) return outcome(TunnelProbeResult::unavailable, "proxy_auth", elapsedMs);
  if (*code == 502 || *code == 503 || *code == 504)
    return outcome(TunnelProbeResult::failed, "gateway_" + std::to_string(*code), elapsedMs);
  return outcome(TunnelProbeResult::ok, "status_" + std::to_string(*code), elapsedMs);
}

// The absolute form a proxy expects, sent as one block.
std::string probeRequest(const std::string& host) {
  return "GET http://" + host + "/generate_204 HTTP/1.1\r\n"
         "Host: " + host + "\r\n"
         "User-Agent: tessoran-liveness\r\n"
         "Accept: */*\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// Connected, or refused / failed; completes on a later turn, never inside the socket's signal.
std::shared_ptr<Completer<bool>> watchConnect(QTcpSocket& socket) {
  auto connected = std::make_shared<Completer<bool>>();
  auto settle = [connected](bool ok) {
    if (!connected->isCompleted()) connected->completeLater(ok);
  };
  QObject::connect(&socket, &QAbstractSocket::connected, &socket, [settle] { settle(true); });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, &socket,
                   [settle](QAbstractSocket::SocketError) { settle(false); });
  QObject::connect(&socket, &QAbstractSocket::stateChanged, &socket, [settle](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) settle(false);
  });
  return connected;
}

// Closing a connected socket ends a status-line wait that is still running (it sees the stream
// end), so nothing is left waiting on a socket that is gone. The orderly close first: it reports
// the end while the device is still readable; abort() covers a request still being written.
void closeSocket(std::unique_ptr<QTcpSocket>& socket) {
  socket->disconnectFromHost();
  if (socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
  socket.reset();
}

}  // namespace

QCoro::Task<TunnelProbeOutcome> probeTunnelTarget(int port, std::string host, Clock& clock) {
  if (!isPort(port)) co_return outcome(TunnelProbeResult::unavailable, "no_port", std::nullopt);
  const auto started = clock.monotonicNow();
  auto elapsedMs = [&clock, started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - started).count();
  };

  auto socket = std::make_unique<QTcpSocket>();
  auto connected = watchConnect(*socket);
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
  bool isConnected = false;
  try {
    auto wait = withTimeout(connected->future(), kTunnelProbeConnectLimit, clock);
    isConnected = co_await std::move(wait);
  } catch (...) {
    isConnected = false;
  }
  // A wait the time-out left behind ends here rather than with the socket.
  if (!connected->isCompleted()) connected->completeLater(false);
  if (!isConnected) {
    closeSocket(socket);
    co_return outcome(TunnelProbeResult::unavailable, "proxy_refused", elapsedMs());
  }

  TunnelProbeOutcome result;
  try {
    // Listening before the request goes out, so an early reply is not missed.
    auto line = readStatusLine(*socket);
    const auto request = encodeLatin1(probeRequest(host));
    if (!request) throw FormatException("the probe host is not Latin-1 text");
    const auto size = static_cast<qint64>(request->size());
    if (socket->write(request->data(), size) != size) throw StateError("the probe request was not written");
    auto reply = withTimeout(std::move(line), kTunnelProbeReplyLimit, clock);
    const auto statusLine = co_await std::move(reply);
    result = judgeStatusLine(statusLine, elapsedMs());
  } catch (const TimeoutException&) {
    result = outcome(TunnelProbeResult::failed, "timeout", elapsedMs());
  } catch (...) {
    result = outcome(TunnelProbeResult::failed, "closed", elapsedMs());
  }
  closeSocket(socket);
  co_return result;
}

QCoro::Task<TunnelProbeOutcome> probeTunnelLiveness(std::optional<int> port, std::vector<std::string> hosts,
                                                    Clock& clock) {
  if (!port || !isPort(*port)) co_return outcome(TunnelProbeResult::unavailable, "no_port", std::nullopt);
  if (hosts.empty()) hosts.assign(kTunnelProbeHosts.begin(), kTunnelProbeHosts.end());
  const auto started = clock.monotonicNow();
  TunnelProbeOutcome last;
  for (const auto& host : hosts) {
    auto attempt = probeTunnelTarget(*port, host, clock);
    last = co_await std::move(attempt);
    if (last.result != TunnelProbeResult::failed) break;
  }
  last.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - started).count();
  co_return last;
}

}  // namespace kq
