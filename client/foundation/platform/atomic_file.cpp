#include "client/foundation/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

std::mutex hookMutex;
std::function<void(const std::filesystem::path&)> writeHook;

OsError lastOsError() {
  const int code = errno;
  char buffer[256];
  return OsError{code, ::strerror_r(code, buffer, sizeof buffer)};
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, const OsError& os) {
  throw FileSystemException(what, path.string(), os);
}

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close and report, for writes whose close may still fail.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(12, '0');
  for (char& c : s) c = digits[rng() % 16];
  return s;
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& temp) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", temp, lastOsError());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir / ("." + file.filename().string() + "." + randomSuffix() + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 8)) fail("Cannot create file", temp, lastOsError());
  }
  Fd out(fd);
  try {
    // The mode asked for, not the one the umask leaves.
    if (::fchmod(out.get(), mode) != 0) fail("Cannot set file mode", temp, lastOsError());
    writeAll(out.get(), bytes, temp);
    if (::fsync(out.get()) != 0) fail("Cannot flush file", temp, lastOsError());
    if (out.close() != 0) fail("Cannot close file", temp, lastOsError());
    {
      std::lock_guard lock(hookMutex);
      if (writeHook) writeHook(temp);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) fail("Cannot rename file", file, lastOsError());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) fail("Cannot flush directory", dir, lastOsError());
}

std::optional<std::string> readFileBytes(const std::filesystem::path& file) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot open file", file, lastOsError());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail("Cannot read file", file, lastOsError());
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fail("Cannot read file", file, lastOsError());
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read file", file, lastOsError());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace detail {
void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hookMutex);
  writeHook = std::move(hook);
}
}  // namespace detail

}  // namespace kq
