#pragma once
// The operating-system side of the local port pre-check: test binds of the listener ports, the
// terminate signal for a stale copy of this program, and what is known about this process and
// about the process that holds a port. Qt-free, so the Windows variant (port_platform_windows.cpp)
// builds with mingw-w64 alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq {

// The one address a probe binds: every IPv4 interface when the listeners are shared on the LAN,
// else the IPv4 loopback.
struct PortProbeBindAddress {
  std::string address{};  // dotted IPv4
  std::string label{};    // "any_v4" or "loopback_v4"
  bool operator==(const PortProbeBindAddress&) const = default;
};
std::vector<PortProbeBindAddress> portProbeBindAddresses(bool bindAllInterfaces);

// A bound test socket; closed when dropped or on close().
class PortProbeSocket {
 public:
  PortProbeSocket() = default;
  explicit PortProbeSocket(std::intptr_t handle) : handle_(handle) {}
  PortProbeSocket(PortProbeSocket&& other) noexcept : handle_(other.release()) {}
  PortProbeSocket& operator=(PortProbeSocket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  PortProbeSocket(const PortProbeSocket&) = delete;
  PortProbeSocket& operator=(const PortProbeSocket&) = delete;
  ~PortProbeSocket() { close(); }

  // The port the socket is bound to (the one the system chose for port 0); raises SocketException.
  int localPort() const;
  void close() noexcept;
  bool isOpen() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t release() noexcept {
    const auto h = handle_;
    handle_ = kNone;
    return h;
  }
  std::intptr_t handle_ = kNone;
};

// A listening TCP socket on (address, port) without a shared binding (no SO_REUSEPORT): it fails
// while any other socket listens there. A failed bind raises SocketException carrying the OS error
// code (errno; WSA codes on Windows) and its message.
PortProbeSocket bindPortProbeSocket(const PortProbeBindAddress& address, int port);
// A datagram socket bound on (address, port) without address reuse; raises SocketException.
PortProbeSocket bindPortProbeDatagramSocket(const PortProbeBindAddress& address, int port);

int currentProcessId();
// This program's executable, canonical; empty when the system does not say.
std::string currentExecutablePath();
// The real user id of this process; none where users are not numbered (Windows).
std::optional<std::uint32_t> currentUserId();

// What the system tells about another process: its canonical executable (Linux: /proc/<pid>/exe)
// and its real and effective user ids (Linux: /proc/<pid>/status). Empty where unknown.
struct ProcessIdentity {
  std::optional<std::string> executablePath{};
  std::optional<std::uint32_t> realUserId{};
  std::optional<std::uint32_t> effectiveUserId{};
};
ProcessIdentity processIdentity(int pid);

// Asks a process to end: SIGTERM, TerminateProcess on Windows. The outcome is not reported; only a
// later free probe counts.
void terminateProcess(int pid);

// The Windows system folder (GetSystemDirectoryW): none on failure, on a length outside 1..1023 or
// when the result is not an absolute path; always none on other systems.
std::optional<std::string> windowsSystemDirectory();

}  // namespace kq
