// The port pre-check's system calls on Windows: Winsock test binds, TerminateProcess and the
// system folder. Qt-free; built by the Windows build only.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "client/connection/port_platform.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// Converts in two passes: the first call, without a buffer, returns the byte count and the second
// fills the string. The length is explicit, so no terminator is needed or counted. Text with an
// unpaired surrogate gives an empty string.
std::string toUtf8(const wchar_t* text, int length) {
  if (!text || length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(std::size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// FormatMessageW allocates the buffer itself, hence the cast of the pointer's address and the
// LocalFree. Inserts are ignored because no arguments are supplied for them. An unknown code gives
// an empty text, and the line break that ends system messages is trimmed.
std::string errorMessage(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = toUtf8(buffer, static_cast<int>(length));
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Socket calls fail until WSAStartup has run, so bindSocket comes here first; call_once makes
// simultaneous first probes wait for the one start.
void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

[[noreturn]] void raiseSocketError(const char* what, int error, const PortProbeBindAddress& address, int port) {
  throw SocketException(what, OsError{error, errorMessage(error)}, address.address, port);
}

// Serves both kinds of probe. The port and address are checked before the socket exists, so those
// errors have nothing to close; later only a failed bind or listen has to close it.
PortProbeSocket bindSocket(int type, int protocol, const PortProbeBindAddress& address, int port, bool listenToo) {
  ensureWinsock();
  if (port < 0 || port > 65535) raiseSocketError("port out of range", WSAEINVAL, address, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, address.address.c_str(), &sa.sin_addr) != 1)
    raiseSocketError("invalid bind address", WSAEINVAL, address, port);
  // Child processes do not inherit the handle; a copy in one of them would keep the port taken
  // after the probe is closed.
  const SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) raiseSocketError("socket failed", WSAGetLastError(), address, port);
  if (listenToo) {
    // Nobody may share the address with the probe, so its bind fails on every listener there.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || (listenToo && listen(s, 1) != 0)) {
    // Read before closesocket, which may replace the thread's last error.
    const int error = WSAGetLastError();
    closesocket(s);
    raiseSocketError(listenToo ? "bind of a listener failed" : "bind of a datagram socket failed", error, address,
                     port);
  }
  // INVALID_SOCKET is the value that would become kNone (-1) in this cast, and it was ruled out
  // above.
  return PortProbeSocket(static_cast<std::intptr_t>(s));
}

}  // namespace

int PortProbeSocket::localPort() const {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (handle_ == kNone || getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    // With no handle there was no system call whose error could be read, so a fixed code is
    // reported.
    const int error = handle_ == kNone ? WSAENOTSOCK : WSAGetLastError();
    throw SocketException("getsockname failed", OsError{error, errorMessage(error)});
  }
  return ntohs(sa.sin_port);
}

void PortProbeSocket::close() noexcept {
  // release() empties the object first, so closing twice is harmless.
  if (handle_ != kNone) closesocket(static_cast<SOCKET>(release()));
}

PortProbeSocket bindPortProbeSocket(const PortProbeBindAddress& address, int port) {
  return bindSocket(SOCK_STREAM, IPPROTO_TCP, address, port, true);
}

PortProbeSocket bindPortProbeDatagramSocket(const PortProbeBindAddress& address, int port) {
  return bindSocket(SOCK_DGRAM, IPPROTO_UDP, address, port, false);
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::string currentExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut and the buffer size is returned, so a length equal to the size
  // means a truncated path and counts as unknown.
  if (length == 0 || length >= buffer.size()) return {};
  return toUtf8(buffer.data(), static_cast<int>(length));
}

std::optional<std::uint32_t> currentUserId() { return std::nullopt; }

// netstat and tasklist name a process but neither its executable nor its user.
ProcessIdentity processIdentity(int) { return {}; }

void terminateProcess(int pid) {
  if (pid <= 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  // Null when the process has already ended or may not be terminated by us; there is nothing to
  // close then.
  if (!process) return;
  (void)TerminateProcess(process, 1);
  // Termination is only requested by this point. Closing the handle does not wait for it, so the
  // port may stay taken a little longer.
  CloseHandle(process);
}

std::optional<std::string> windowsSystemDirectory() {
  wchar_t buffer[1024];
  const UINT length = GetSystemDirectoryW(buffer, 1024);
  // On success the length excludes the terminator, so at most 1023 characters fit. A larger value
  // is the size that would have been needed, and the buffer then holds no path.
  if (length < 1 || length > 1023) return std::nullopt;
  std::string path = toUtf8(buffer, static_cast<int>(length));
  // An absolute path: a drive letter with a separator, or a UNC path.
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  // "C:\Windows\system32" passes as a drive path and "\\server\share" as a UNC path. "C:temp"
  // depends on the drive's current folder and is refused, as is the empty text of a failed
  // conversion.
  if (!drive && !unc) return std::nullopt;
  return path;
}

}  // namespace kq
#endif  // _WIN32
