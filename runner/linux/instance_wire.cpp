/*
 * Turns messages into length-prefixed frames and back, and maps the activation report to and from
 * a codec map. Both ends of the instance socket share these functions, so a change to the layout
 * or the keys affects the request and the reply alike. The peer's user id is read here too, for
 * both ends to check before they exchange data.
 */
#include "runner/linux/instance_wire.h"

#include <QtNetwork/QLocalSocket>
#include <sys/socket.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

QByteArray frameMessage(const EncodableBytes& message) {
  QByteArray frame;
  const auto n = static_cast<std::uint32_t>(message.size());
  // The highest byte goes first: a message of 300 bytes is preceded by 0, 0, 1, 44.
  frame.append(static_cast<char>(n >> 24)).append(static_cast<char>(n >> 16));
  frame.append(static_cast<char>(n >> 8)).append(static_cast<char>(n));
  frame.append(reinterpret_cast<const char*>(message.data()), static_cast<qsizetype>(message.size()));
  return frame;
}

std::optional<EncodableBytes> takeFrame(QByteArray& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.constData());
  const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  // The length is checked before the body is awaited, so an oversized frame is rejected from its
  // first four bytes. A message of exactly 1048576 bytes still passes.
  if (n > kInstanceFrameLimit) throw FormatException("Instance message is too large");
  // With a length of 3 and 6 bytes present, 6 < 7 leaves the buffer untouched for the next
  // attempt.
  if (static_cast<std::uint64_t>(buffer.size()) < 4u + n) return std::nullopt;
  EncodableBytes message(p + 4, p + 4 + n);
  buffer.remove(0, static_cast<qsizetype>(4 + n));
  return message;
}

std::optional<uid_t> peerUid(const QLocalSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

// The privileged flag is not sent; the receiving side works it out from the server's user id.
EncodableValue activationReportToValue(const ActivationReport& report) {
  return EncodableMap{{EncodableValue("windowFound"), EncodableValue(report.windowFound)},
                      {EncodableValue("visibleAndRestored"), EncodableValue(report.visibleAndRestored)},
                      {EncodableValue("foreground"), EncodableValue(report.foreground)}};
}

ActivationReport activationReportFromValue(const EncodableValue& value) {
  ActivationReport report;
  const auto* map = value.getIf<EncodableMap>();
  if (!map) return report;
  // A missing key or a value that is not a bool counts as false.
  auto flag = [map](const char* key) {
    const auto it = map->find(EncodableValue(key));
    const bool* b = it == map->end() ? nullptr : it->second.getIf<bool>();
    return b && *b;
  };
  report.windowFound = flag("windowFound");
  report.visibleAndRestored = report.windowFound && flag("visibleAndRestored");
  report.foreground = report.windowFound && flag("foreground");
  return report;
}

}  // namespace kq
