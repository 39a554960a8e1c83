#pragma once
// Framing of the single-instance socket: a 4-byte big-endian length, then one standard-codec
// message (a method call from the second start, a reply envelope from the running copy).
#include <QtCore/QByteArray>
#include <optional>
#include <sys/types.h>

#include "runner/common/instance_guard.h"
#include "runner/embedding/encodable_value.h"

class QLocalSocket;

namespace kq {

inline constexpr std::uint32_t kInstanceFrameLimit = 1u << 20;
inline constexpr char kActivateMethod[] = "activate";

QByteArray frameMessage(const EncodableBytes& message);
// Takes one complete frame off the front of `buffer`; nullopt while it is incomplete. Throws
// FormatException for a frame beyond kInstanceFrameLimit.
std::optional<EncodableBytes> takeFrame(QByteArray& buffer);

// The uid of the process at the other end of a connected local socket (SO_PEERCRED).
std::optional<uid_t> peerUid(const QLocalSocket& socket);

EncodableValue activationReportToValue(const ActivationReport& report);
ActivationReport activationReportFromValue(const EncodableValue& value);

}  // namespace kq
