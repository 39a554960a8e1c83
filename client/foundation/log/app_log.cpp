/*
 * Writes diagnostic lines to a sealed log while a debug session is active. A session begins with a
 * key; appLog then copies the key, stamps the line, hands it to the print function in plain form
 * and appends a sealed copy to the session's file or, without one, to the default file. Session
 * state and writer state have a mutex each, and appLog releases the first before it takes the
 * second. Functions ending in Locked expect the caller to hold the logger's mutex. appLog swallows
 * failures, while writeTextFile throws them.
 */
#include "client/foundation/log/app_log.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/iso_time.h"

namespace kq {
namespace fs = std::filesystem;

namespace {

// active and epoch are atomic so that they can be read without the mutex; state and file need it.
struct SessionStore {
  std::mutex mutex;
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> epoch{0};
  DebugLogSessionState state;
  std::string file;  // state.logFile as text, empty when absent: no path copy per line
};

SessionStore& sessions() {
  static auto* s = new SessionStore;  // never destroyed: lines may be logged during exit
  return *s;
}

// tried remembers a failed lookup, so that calls without create do not repeat it.
struct FileSlot {
  std::optional<fs::path> file;
  bool tried = false;
};

// The mutex covers all members, and print runs while it is held, so a print function must not call
// appLog or another function that locks it.
struct Logger {
  std::mutex mutex;
  FileSlot slots[2];  // normal, local
  DebugPrint print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  // The open append handle of the file last written and the size it has. A system call costs more
  // than sealing a line, so each line costs one write: the size is tracked here and checked before
  // every append, and the file itself is looked at again (deleted, replaced or grown by someone
  // else) every kRevalidateLines lines, whenever writeTextFile writes it and whenever the file to
  // write changes.
  std::string openPath;
  int fd = -1;
  // Device and inode together identify the open file, whatever now lies at its path.
  dev_t dev = 0;
  ino_t ino = 0;
  std::uintmax_t size = 0;
  unsigned linesSinceCheck = 0;
};

constexpr unsigned kRevalidateLines = 32;

Logger& logger() {
  static auto* l = new Logger;
  return *l;
}

std::optional<fs::path> userDataFolder() {
#ifdef _WIN32
  const char* appData = std::getenv("APPDATA");
  if (appData && *appData) return fs::path(appData);
  return std::nullopt;
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative path is ignored. With HOME=/home/a and no XDG_DATA_HOME the result is
  // /home/a/.local/share.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share";
  return std::nullopt;
#endif
}

void createPrivateFolders(const fs::path& folder) {
  fs::create_directories(folder);
  // Set on each call, so an existing folder also loses access for group and others; its parents
  // keep their own permissions.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

void createIfMissing(const fs::path& file) {
  if (fs::exists(file)) return;
  createPrivateFolders(file.parent_path());
  // There is no O_TRUNC: a file that appeared since the check keeps its content.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemException("Cannot create file", file.string(), OsError{errno, std::strerror(errno)});
  ::close(fd);
}

std::optional<fs::path> debugLogFileLocked(Logger& l, bool create, bool local) {
  FileSlot& slot = l.slots[local ? 1 : 0];
  if (slot.file) {
    // The path is already known, so a failed re-creation is ignored and the path is still
    // returned.
    if (create) {
      try {
        createIfMissing(*slot.file);
      } catch (...) {
      }
    }
    return slot.file;
  }
  // A call with create tries again after an earlier failure; a plain query does not.
  if (slot.tried && !create) return std::nullopt;
  slot.tried = true;
  try {
    auto base = userDataFolder();
    if (!base) return std::nullopt;
    fs::path folder = *base / "Tessoran" / "logs";
    if (create) createPrivateFolders(folder);
    fs::path file = folder / (local ? "debug.local.log.enc" : "debug.log.enc");
    if (create) createIfMissing(file);
    // Stored only after the steps above succeeded, so a failure leaves the slot empty.
    slot.file = file;
    return file;
  } catch (...) {
    slot.file.reset();
    return std::nullopt;
  }
}

void closeLocked(Logger& l) {
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
  // An empty openPath matches no log file, so the next append opens its file afresh.
  l.openPath.clear();
}

bool openLocked(Logger& l, const std::string& file) {
  closeLocked(l);
  createPrivateFolders(fs::path(file).parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  // fstat asks the handle and not the path, so size and identity belong to the file just opened.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  l.fd = fd;
  l.openPath = file;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.size = static_cast<std::uintmax_t>(st.st_size);
  l.linesSinceCheck = 0;
  return true;
}

// True when the open handle still is the file at its path; refreshes the tracked size.
bool stillCurrentLocked(Logger& l) {
  struct stat st {};
  // A deleted file fails stat; a replaced one differs in device or inode.
  if (::stat(l.openPath.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) return false;
  l.size = static_cast<std::uintmax_t>(st.st_size);
  l.linesSinceCheck = 0;
  return true;
}

// Appends one sealed line; empties the file first when it is larger than 2 MiB.
void appendLocked(Logger& l, const std::string& file, const std::string& sealed) {
  // The count is 0 after opening and grows by one per line, so 32 lines rely on the tracked size
  // and the 33rd asks the file system.
  bool ready = l.fd >= 0 && l.openPath == file && (l.linesSinceCheck < kRevalidateLines || stillCurrentLocked(l));
  if (!ready && !openLocked(l, file)) return;
  ++l.linesSinceCheck;
  // Checked before the write, so the file may pass the limit by its last line. O_APPEND makes the
  // write after the truncation start at the new end, 0.
  if (l.size > kDebugLogResetBytes) {
    if (::ftruncate(l.fd, 0) != 0) return;
    l.size = 0;
  }
  // Line and newline share a buffer, so one write normally carries both; after a short write the
  // loop goes on with the rest.
  std::string out;
  out.reserve(sealed.size() + 1);
  out += sealed;
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(l.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeLocked(l);  // look at the file afresh next time
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    l.size += static_cast<std::uintmax_t>(n);
  }
}

}  // namespace

void DebugLogSession::begin(const std::array<std::uint8_t, 32>& key, std::optional<fs::path> logFile,
                            DebugLogSessionType type, std::chrono::system_clock::time_point expiresAt) {
  auto& s = sessions();
  std::lock_guard lock(s.mutex);
  s.state.key = key;
  // Must precede the move of logFile below.
  s.file = logFile ? logFile->string() : std::string();
  s.state.logFile = std::move(logFile);
  s.state.type = type;
  s.state.expiresAt = expiresAt;
  // Only begin raises the count, so two sessions differ in epoch even with the same key.
  s.epoch.fetch_add(1, std::memory_order_acq_rel);
  s.active.store(true, std::memory_order_release);
}

void DebugLogSession::end() {
  auto& s = sessions();
  std::lock_guard lock(s.mutex);
  s.active.store(false, std::memory_order_release);
  // Wiped before the reset below, which is not bound to overwrite the old bytes.
  if (s.state.key) OPENSSL_cleanse(s.state.key->data(), s.state.key->size());
  s.state = {};
  s.file.clear();
}

bool DebugLogSession::active() noexcept { return sessions().active.load(std::memory_order_acquire); }

std::uint64_t DebugLogSession::epoch() noexcept { return sessions().epoch.load(std::memory_order_acquire); }

DebugLogSessionState DebugLogSession::snapshot() {
  auto& s = sessions();
  std::lock_guard lock(s.mutex);
  // The copy includes the key, and end() does not reach such copies.
  return s.state;
}

void appLog(std::string_view text) noexcept {
  // Without a session a call costs one atomic read and takes no lock.
  if (!DebugLogSession::active()) return;
  try {
    std::array<std::uint8_t, 32> key{};
    std::string file;
    {
      auto& s = sessions();
      std::lock_guard lock(s.mutex);
      // The session may have ended since the check above, which takes no lock.
      if (!s.state.key) return;
      // Copied so that sealing and writing do not hold up begin or end.
      key = *s.state.key;
      file = s.file;
    }
    Logger& l = logger();
    // Taken before the clock is read, so lines stand in the file in the order of their stamps as
    // long as the clock does not go back.
    std::lock_guard lock(l.mutex);
    const std::string stamp = formatIsoUtc(std::chrono::system_clock::now());
    std::string line;
    line.reserve(stamp.size() + 3 + text.size());
    line.push_back('[');
    line.append(stamp);
    line.append("] ");
    line.append(text.data(), text.size());
    if (l.print) l.print(line);
    if (file.empty()) {
      // A resolved default file needs no existence check here: the append creates it when missing.
      auto fallback = l.slots[0].file ? l.slots[0].file : debugLogFileLocked(l, true, false);
      if (fallback) file = fallback->string();
    }
    if (!file.empty()) {
      // Caught here and not by the outer handler, so that the key is still wiped below.
      try {
        appendLocked(l, file, sealLogLine(line, key));
      } catch (...) {
        // the line is lost; the next call tries again
      }
    }
    OPENSSL_cleanse(key.data(), key.size());
  } catch (...) {
  }
}

std::optional<fs::path> debugLogFile(bool create, bool local) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  return debugLogFileLocked(l, create, local);
}

void writeTextFile(const fs::path& file, std::string_view text, WriteMode mode, bool flush) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::append ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0600);
  auto fail = [&](const char* what) {
    // Saved first because close may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw FileSystemException(what, file.string(), OsError{err, std::strerror(err)});
  };
  if (fd < 0) fail("Cannot open file");
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write to file");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(fd) != 0) fail("Cannot flush file");
  ::close(fd);
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.openPath == file.string()) closeLocked(l);  // its size changed behind the tracked one
}

// An empty function turns printing off; the file is still written.
void setDebugPrint(DebugPrint print) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.print = std::move(print);
}

// Clears the slots as well as the handle, so the next lookup reads the environment again.
void resetDebugLogFileCacheForTesting() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  closeLocked(l);
  l.slots[0] = {};
  l.slots[1] = {};
}

}  // namespace kq
