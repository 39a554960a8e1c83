// The port pre-check's system calls on Linux and macOS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/connection/port_platform.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// The caller passes in the error it saved, because a close() on the way here could overwrite
// errno.
[[noreturn]] void raiseSocketError(const char* what, int error, const PortProbeBindAddress& address, int port) {
  throw SocketException(what, OsError{error, std::strerror(error)}, address.address, port);
}

sockaddr_in socketAddress(const PortProbeBindAddress& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // For text that is not dotted IPv4, inet_pton returns 0 without setting errno, hence the fixed
  // EINVAL.
  if (::inet_pton(AF_INET, address.address.c_str(), &sa.sin_addr) != 1)
    throw SocketException("invalid bind address", OsError{EINVAL, std::strerror(EINVAL)}, address.address, port);
  return sa;
}

int openSocket(int type, const PortProbeBindAddress& address, int port) {
#ifdef SOCK_CLOEXEC
  // Set at creation, so a child process started by another thread at that moment cannot inherit
  // the probe and keep the port busy.
  type |= SOCK_CLOEXEC;
#endif
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) raiseSocketError("socket failed", errno, address, port);
  return fd;
}

// Closes the descriptor before each exception it raises, so callers wrap it in a PortProbeSocket
// only after success. Port 0 is allowed and lets the system choose.
void bindOrRaise(int fd, const PortProbeBindAddress& address, int port, bool listenToo) {
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and so bind some free port
  // instead.
  if (port < 0 || port > 65535) {
    ::close(fd);
    throw SocketException("port out of range", OsError{EINVAL, std::strerror(EINVAL)}, address.address, port);
  }
  sockaddr_in sa;
  try {
    sa = socketAddress(address, port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // On Linux, sockets with address reuse may share a bind as long as none of them listens, so the
  // listen is part of the test.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || (listenToo && ::listen(fd, 1) != 0)) {
    // Saved first, since close() may change errno.
    const int error = errno;
    ::close(fd);
    raiseSocketError(listenToo ? "bind of a listener failed" : "bind of a datagram socket failed", error, address,
                     port);
  }
}

// The error_code overload gives none, not an exception, for a process that has ended or may not be
// inspected. The target is returned as it stands, so on Linux a running program whose file was
// deleted reads as its old path plus " (deleted)".
std::optional<std::string> readLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

}  // namespace

int PortProbeSocket::localPort() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (handle_ == kNone || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    // With no handle getsockname is not called and errno would be left over from something else,
    // so EBADF is used.
    const int error = handle_ == kNone ? EBADF : errno;
    throw SocketException("getsockname failed", OsError{error, std::strerror(error)});
  }
  return ntohs(sa.sin_port);
}

void PortProbeSocket::close() noexcept {
  // The handle is cleared before the system call, so a second close() does nothing and cannot hit
  // a descriptor number reused elsewhere.
  if (handle_ != kNone) ::close(static_cast<int>(release()));
}

PortProbeSocket bindPortProbeSocket(const PortProbeBindAddress& address, int port) {
  const int fd = openSocket(SOCK_STREAM, address, port);
  // The address reuse of POSIX only lets a bind pass over connections left in TIME_WAIT, never over
  // a listener; the core's own listeners set it too, so such a port counts as free.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bindOrRaise(fd, address, port, true);
  return PortProbeSocket(fd);
}

PortProbeSocket bindPortProbeDatagramSocket(const PortProbeBindAddress& address, int port) {
  // Address reuse stays off here: on Linux it would let the bind succeed beside a holder that had
  // set it too.
  const int fd = openSocket(SOCK_DGRAM, address, port);
  bindOrRaise(fd, address, port, false);
  return PortProbeSocket(fd);
}

int currentProcessId() { return static_cast<int>(::getpid()); }

std::string currentExecutablePath() {
#ifdef __linux__
  if (auto path = readLink("/proc/self/exe")) return *path;
#endif
  return {};
}

std::optional<std::uint32_t> currentUserId() { return static_cast<std::uint32_t>(::getuid()); }

ProcessIdentity processIdentity(int pid) {
  ProcessIdentity identity;
#ifdef __linux__
  // An owner known only by its user has pid 0, for which there is no process to look up.
  if (pid <= 0) return identity;
  const std::string base = "/proc/" + std::to_string(pid);
  identity.executablePath = readLink(base + "/exe");
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
  std::ifstream status(base + "/status");
  std::string line;
  // Ends at the first "Uid:" line, or after 256 lines without one.
  for (int lines = 0; lines < 256 && std::getline(status, line); ++lines) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // Read as wide signed numbers, so missing, negative or oversized fields are refused, not
    // wrapped. Both ids are set together or not at all: "Uid: 1000 0 0 0" gives real 1000 and
    // effective 0.
    long long real = -1, effective = -1;
    if (fields >> real >> effective && real >= 0 && effective >= 0 && real <= 0xFFFFFFFFLL &&
        effective <= 0xFFFFFFFFLL) {
      identity.realUserId = static_cast<std::uint32_t>(real);
      identity.effectiveUserId = static_cast<std::uint32_t>(effective);
    }
    break;
  }
#else
  (void)pid;
#endif
  return identity;
}

void terminateProcess(int pid) {
  // For kill(), 0 and negative values address process groups or many processes, so only a positive
  // pid gets through.
  if (pid > 0) (void)::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::string> windowsSystemDirectory() { return std::nullopt; }

}  // namespace kq
