#include "native/zuvavoroz/api_socket.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "native/zuvavoroz/runtime_folders.h"

namespace zuv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "engine-api-";
constexpr const char* kSuffix = ".sock";
constexpr const char* kLockSuffix = ".lock";  // the engine locks the socket's path with it

void removeSocket(const fs::path& socket) {
  std::error_code ignored;
  fs::remove(socket, ignored);
  fs::remove(socket.string() + kLockSuffix, ignored);
}

// The host pid a socket of this folder is named after; 0 for anything else.
pid_t ownerOf(const std::string& name) {
  const std::string prefix = kPrefix;
  const size_t end = name.find(kSuffix, prefix.size());
  if (name.rfind(prefix, 0) != 0 || end == std::string::npos) return 0;
  const std::string digits = name.substr(prefix.size(), end - prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(digits.c_str()));
}

}  // namespace

ApiSocket::ApiSocket() {
  const fs::path folder = userFolder();
  const pid_t self = ::getpid();
  path_ = (folder / (kPrefix + std::to_string(self) + kSuffix)).string();
  if (path_.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("the engine API's socket path " + path_ + " is too long");
  }
  // The engine would not bind over a socket file that is left, and a killed engine leaves one.
  removeSocket(path_);
  std::error_code failed;
  for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
    const pid_t owner = ownerOf(it->path().filename().string());
    if (owner > 0 && owner != self && ::kill(owner, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

ApiSocket::~ApiSocket() { removeSocket(path_); }

bool ApiSocket::accepts() const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zuv
