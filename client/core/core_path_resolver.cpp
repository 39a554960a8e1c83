/*
 * Keeps a writable copy of the shipped data files and settles which folders hold shipped data and
 * crash dumps. The awaitable calls run their blocking counterparts on a worker. The mirror first
 * lists and filters the source folder, then compares each file with its target and sends those
 * that are missing or differ through the verified copy. Errors travel as exceptions and end the
 * mirror at the file that failed. The digest of "rs.bin" is recorded whether the file was copied
 * or skipped.
 */
#include "client/core/core_path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "client/core/core_load_failure.h"
#include "client/core/file_digest.h"
#include "client/core/shipped_geosite_digest.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Guards copyHook, which a test sets on its own thread while copies read it on a worker. The lock
// is held while the hook runs, so a hook must not set or clear the hook itself.
std::mutex hookMutex;
std::function<void(const fs::path&)> copyHook;

OsError osError(int code) { return OsError{code, std::strerror(code)}; }

// Closes a descriptor on every path out.
struct Fd {
  // Negative means there is nothing to close, which also covers a failed open.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the bytes and flushes them to disk, so the rename that follows never exposes a partial file.
void copyFlushed(const fs::path& source, const fs::path& temp) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw FileSystemException("Cannot open file", source.string(), osError(errno));
  // O_EXCL makes the open fail when the name is taken, so two copies never write into one
  // temporary file.
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw FileSystemException("Cannot create file", temp.string(), osError(errno));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileSystemException("Cannot read file", source.string(), osError(errno));
    if (got == 0) break;
    const char* p = buffer.data();
    // A write may take fewer bytes than asked: if 40,000 of 65,536 go out, the loop comes round
    // for the other 25,536.
    while (got > 0) {
      ssize_t put = ::write(out.fd, p, static_cast<std::size_t>(got));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw FileSystemException("Cannot write file", temp.string(), osError(errno));
      p += put;
      got -= put;
    }
  }
  if (::fsync(out.fd) != 0) throw FileSystemException("Cannot flush file", temp.string(), osError(errno));
}

// Each thread has its own engine, so no lock is needed. The value is not padded; at most eight
// digits and the terminator fill the nine bytes.
std::string randomHex32() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(engine()));
  return text;
}

// std::filesystem failures as the application's own type, keeping the OS error.
template <typename F>
auto fileSystemCall(const fs::path& path, const char* what, F fn) {
  std::error_code ec;
  auto result = fn(ec);
  if (ec) throw FileSystemException(what, path.string(), osError(ec.value()));
  return result;
}

}  // namespace

namespace detail {
void setMirrorCopyHookForTesting(std::function<void(const fs::path& temp)> hook) {
  std::lock_guard lock(hookMutex);
  copyHook = std::move(hook);
}
}  // namespace detail

CorePathResolver::CorePathResolver(std::function<fs::path()> appSupportDir, Log log)
    : appSupportDir_(std::move(appSupportDir)), log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { appLog(line); };
}

// The exclusions come first because those names can also end in a listed suffix. Both tests are
// case-sensitive, so "GEO.DAT" stays out. The length check keeps the subtraction from wrapping
// around for names shorter than the suffix.
bool CorePathResolver::isMirrored(const std::string& name) {
  if (name.rfind("zedarizazoze", 0) == 0 || name == "zuvavoroz.dll" || name == kCoreLibraryFileName) return false;
  for (std::string_view suffix : {".dat", ".bin", ".dylib", ".so", ".dll"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

DataMirrorResult CorePathResolver::mirrorDataDirBlocking(const fs::path& shipped) const {
  std::error_code ec;
  // Checked before the target folder is created, so a missing source leaves nothing behind.
  if (!fs::is_directory(shipped, ec)) throw StateError("bundled data dir missing: " + shipped.string());
  DataMirrorResult result;
  result.target = appSupportDir_() / "dravi-rt";
  ensurePrivateDir(result.target);

  // The list is complete before the first copy, so a stat failure on an entry ends the mirror with
  // no target changed.
  std::vector<fs::path> files;
  fs::directory_iterator it = fileSystemCall(shipped, "Directory listing failed",
                                             [&](std::error_code& e) { return fs::directory_iterator(shipped, e); });
  for (const fs::directory_entry& entry : it) {
    // A link that leads nowhere is no file and is passed over; any other stat failure ends the mirror.
    fs::file_status status = fileSystemCall(entry.path(), "Cannot stat file", [&](std::error_code& e) {
      fs::file_status found = entry.status(e);
      if (found.type() == fs::file_type::not_found) e.clear();
      return found;
    });
    if (fs::is_regular_file(status) && isMirrored(entry.path().filename().string())) files.push_back(entry.path());
  }
  for (const fs::path& source : files) {
    const std::string name = source.filename().string();
    const fs::path target = result.target / name;
    bool exists = fileSystemCall(target, "Cannot stat file", [&](std::error_code& e) { return fs::exists(target, e); });
    if (exists) {
      auto targetSize = fileSystemCall(target, "Cannot stat file", [&](std::error_code& e) { return fs::file_size(target, e); });
      auto sourceSize = fileSystemCall(source, "Cannot stat file", [&](std::error_code& e) { return fs::file_size(source, e); });
      // Comparing sizes is cheap and spares hashing files that plainly differ. Equal sizes prove
      // nothing, so both files are then hashed in full.
      if (targetSize == sourceSize) {
        FileDigest sourceDigest = fileSha256(source);
        if (sourceDigest.sha256 == fileSha256(target).sha256) {
          ++result.skipped;
          // A start that copies nothing must still record the digest; here source and target are
          // known to share it.
          if (name == "rs.bin") setShippedGeositeSha256(sourceDigest.sha256);
          continue;
        }
      }
    }
    std::string digest = copyVerifiedBlocking(source, target);
    ++result.copied;
    if (name == "rs.bin") setShippedGeositeSha256(digest);
  }
  return result;
}

QCoro::Task<fs::path> CorePathResolver::mirrorDataDir(fs::path shipped) {
  // The worker gets its own copy of the resolver and the path, and appSupportDir_ is called on
  // that thread. log_ is read from this object after the wait, so the resolver must outlive the
  // task.
  auto work = [resolver = *this, shipped] { return resolver.mirrorDataDirBlocking(shipped); };
  DataMirrorResult result = co_await runOnWorker(std::move(work), "kq-core-mirror");
  log_("[CorePathResolver] Data mirror \xE2\x86\x92 " + result.target.string() + ": copied=" +
       std::to_string(result.copied) + ", skipped=" + std::to_string(result.skipped) + " (content-matched)");
  co_return result.target;
}

std::string CorePathResolver::copyVerifiedBlocking(const fs::path& source, const fs::path& target) {
  // The temporary file sits beside the target because rename cannot cross file systems. A name
  // looks like geoip.dat.4242.1a2b3c4d.tmp; the process id and the random part keep parallel
  // copies apart.
  const fs::path temp = target.string() + "." + std::to_string(QCoreApplication::applicationPid()) + "." +
                        randomHex32() + ".tmp";
  try {
    copyFlushed(source, temp);
    {
      std::lock_guard lock(hookMutex);
      if (copyHook) copyHook(temp);
    }
    // The source is read a second time rather than hashed while copying, so bytes that changed
    // after they were copied show up as a mismatch.
    FileDigest sourceDigest = fileSha256(source);
    FileDigest copyDigest = fileSha256(temp);
    if (sourceDigest.size != copyDigest.size || sourceDigest.sha256 != copyDigest.sha256)
      throw StateError("copy of " + source.string() + " failed size/SHA-256 verification");
    if (::rename(temp.c_str(), target.c_str()) != 0)
      throw FileSystemException("Rename failed", temp.string(), osError(errno));
    return sourceDigest.sha256;
  } catch (...) {
    // The error code form keeps a failed cleanup from replacing the exception that is being passed
    // on.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

QCoro::Task<std::string> CorePathResolver::copyVerified(fs::path source, fs::path target) {
  auto work = [source, target] { return copyVerifiedBlocking(source, target); };
  co_return co_await runOnWorker(std::move(work), "kq-core-copy");
}

// The last choice is returned without checking that it exists; the mirror raises on it later. The
// handler calls currentDir again, so an error from that call reaches the caller.
fs::path chooseShippedDataDir(const fs::path& executableDir, const std::function<fs::path()>& currentDir) {
  try {
    fs::path first = executableDir / "data" / "plomtar_assets" / "assets" / "bin";
    fs::path chosen = fs::exists(first) ? first : executableDir / "data" / "dravi-rt";
    if (!fs::exists(chosen)) chosen = currentDir() / "assets" / "bin";
    return chosen;
  } catch (...) {
    return currentDir();
  }
}

fs::path coreCrashDir(std::optional<fs::path>& held, const std::function<fs::path()>& appSupportDir) {
  if (held) return *held;
  // Set only once appSupportDir has returned, so if that raises, the next call asks again.
  held = appSupportDir() / "dravi_crash";
  ensurePrivateDir(*held);
  return *held;
}

}  // namespace kq
