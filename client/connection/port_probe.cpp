/*
 * Tests a port by really binding it, on the loopback or on all interfaces, and reads the outcome
 * from the socket error. findFreePort sends nearby ports through probeLocalPort and then falls
 * back to ports the system picks. A free result is a snapshot: the sockets are closed again, so
 * another program can take the port before the real listener binds.
 */
#include "client/connection/port_probe.h"

#include <algorithm>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

std::vector<PortProbeBindAddress> portProbeBindAddresses(bool bindAllInterfaces) {
  if (bindAllInterfaces) return {{"0.0.0.0", "any_v4"}};
  return {{"127.0.0.1", "loopback_v4"}};
}

bool isAddressInUseError(std::optional<int> code) {
  return code && (*code == 48 || *code == 98 || *code == 10048);
}

PortProbeEntry probeLocalPort(int port, bool bindAllInterfaces, bool needsUdp) {
  const PortProbeBindAddress address = portProbeBindAddresses(bindAllInterfaces).front();
  PortProbeEntry entry{.port = port};
  // TCP goes first, so a port taken for both protocols is reported as the TCP failure.
  for (const bool udp : {false, true}) {
    if (udp && !needsUdp) break;
    try {
      auto socket = udp ? bindPortProbeDatagramSocket(address, port) : bindPortProbeSocket(address, port);
      socket.close();
    } catch (const SocketException& e) {
      // Without an OS code errorCode stays none; `bind` alone then marks the port as not free.
      if (e.osError()) entry.errorCode = e.osError()->code;
      entry.bind = address.label;
      entry.udp = udp;
      // A listener of this very process on the port can be refused with code -1 and a "shared
      // flag" text by socket layers that track their own listeners.
      entry.occupied = entry.errorCode == -1 && e.message().find("shared flag") != std::string::npos;
      return entry;
    }
  }
  return entry;
}

std::optional<int> findFreePort(int start, const std::set<int>& excluded, bool bindAllInterfaces, bool needsUdp) {
  // A start of 65535 gives 65536 to 65535, an empty range, and the search goes straight to the
  // system's picks.
  const int first = std::max(start + 1, 1);
  const int last = std::min(start + 32, 65535);
  for (int port = first; port <= last; ++port) {
    if (excluded.count(port)) continue;
    if (probeLocalPort(port, bindAllInterfaces, needsUdp).isFree()) return port;
  }
  const PortProbeBindAddress address = portProbeBindAddresses(bindAllInterfaces).front();
  for (int attempt = 0; attempt < 3; ++attempt) {
    int picked = 0;
    try {
      // Port 0 lets the system choose. The probe below waits until this socket's scope has ended,
      // since an open one would hold the port.
      auto socket = bindPortProbeSocket(address, 0);
      picked = socket.localPort();
    } catch (const SocketException&) {
      continue;
    }
    // The system chose for TCP only, so the full probe is what covers UDP.
    if (picked > 1023 && !excluded.count(picked) && probeLocalPort(picked, bindAllInterfaces, needsUdp).isFree())
      return picked;
  }
  return std::nullopt;
}

}  // namespace kq
