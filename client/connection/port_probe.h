#pragma once
// Test binds of the local listener ports and the search for a free replacement port. Each probe
// only opens and closes sockets (nothing is sent), so it runs inline on the calling thread.
#include <optional>
#include <set>
#include <string>

#include "client/connection/port_platform.h"

namespace kq {

// True exactly for the address-in-use codes of macOS (48), Linux (98) and Windows (10048).
bool isAddressInUseError(std::optional<int> code);

inline constexpr int kWindowsAccessDenied = 10013;  // WSAEACCES: a port range the system keeps

// The result of test-binding one port. Free when `bind` is none.
struct PortProbeEntry {
  int port = 0;
  std::optional<int> errorCode{};    // the OS code of the failed bind
  std::optional<std::string> bind{};  // label of the bind address whose bind failed
  bool udp = false;                 // the failing bind was the UDP one
  bool occupied = false;            // a conflict although the code is no address-in-use code

  bool isFree() const { return !bind.has_value(); }
  bool isConflict() const { return bind.has_value() && (isAddressInUseError(errorCode) || occupied); }
  bool isBindError() const { return bind.has_value() && !isConflict(); }
  bool operator==(const PortProbeEntry&) const = default;
};

// Binds a TCP listener on the probe address and, with needsUdp, a datagram socket on the same
// port, closing each at once. The first socket error is the entry; other errors propagate.
PortProbeEntry probeLocalPort(int port, bool bindAllInterfaces, bool needsUdp);

// A free port: the first of start+1 .. start+32 (never above 65535) that is not excluded and
// probes free, else one of up to three ports the system picks that is above 1023, not excluded and
// probes free; none when neither gives one.
std::optional<int> findFreePort(int start, const std::set<int>& excluded, bool bindAllInterfaces, bool needsUdp);

}  // namespace kq
