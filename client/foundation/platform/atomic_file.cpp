/*
 * Replaces whole files durably and reads them back. A write goes through a fresh temporary in the
 * target's folder, and its steps work relative to one open folder descriptor, reporting the failed
 * step so that writeFileAtomic can choose the message and clean up. Content has to be flushed
 * before the rename and the folder after it, or a crash could leave the new name with incomplete
 * data or lose the move. Reads go through FilePieceReader, which readFileInto drains to the end.
 */
#include "client/foundation/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

// Guards writeHook and stays locked while the hook runs, so a hook that sets another hook would
// deadlock.
std::mutex hookMutex;
std::function<void(const std::filesystem::path&)> writeHook;

OsError lastOsError() {
  // Taken first, since later calls may change errno.
  const int code = errno;
  char buffer[256];
  return OsError{code, ::strerror_r(code, buffer, sizeof buffer)};
}

// As this never returns, the switch in writeFileAtomic needs no breaks.
[[noreturn]] void failFile(const std::string& what, const std::filesystem::path& path, const OsError& os) {
  throw FileSystemException(what, path.string(), os);
}

std::string randomSuffix() {
  // One generator per thread, so drawing a name needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(12, '0');
  for (char& c : s) c = digits[rng() % 16];
  return s;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The other object gives up its descriptor before the one held here is closed, so two objects
  // never own the same number.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The member is cleared before the call, so the destructor cannot close the number a second time,
// even when close reports an error; by then it may belong to another file.
int UniqueFd::close() { return ::close(std::exchange(fd_, -1)); }

std::optional<DurableStepFailure> writeNewFileAt(int folder, const std::string& name, std::string_view bytes,
                                                 mode_t mode, UniqueFd& out) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return DurableStepFailure{DurableStep::create, errno};
  // The mode asked for, not the one the umask leaves.
  if (::fchmod(fd.get(), mode) != 0) return DurableStepFailure{DurableStep::setMode, errno};
  while (!bytes.empty()) {
    // A write may take only part of the bytes: of 10 with 4 taken, the view keeps 6 for the next
    // round.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return DurableStepFailure{DurableStep::write, errno};
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return DurableStepFailure{DurableStep::write, 0};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return DurableStepFailure{DurableStep::flush, errno};
  // Handed over only after the flush, so a failure return closes the descriptor and leaves out as
  // it was.
  out = std::move(fd);
  return std::nullopt;
}

std::optional<DurableStepFailure> installFileAt(int folder, const std::string& from, const std::string& to,
                                                bool replace) {
  // The kernel tests for an existing target and moves in one step, so no file can appear between
  // the two.
  const int moved = replace ? ::renameat(folder, from.c_str(), folder, to.c_str())
                            : ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0) return DurableStepFailure{DurableStep::rename, errno};
  // By now the new file already stands under its final name; a failure here means only that the
  // move may not outlast a crash.
  if (::fsync(folder) != 0) return DurableStepFailure{DurableStep::flushFolder, errno};
  return std::nullopt;
}

void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  // A bare name such as data.json has no parent, so the current folder is opened.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string target = file.filename().string();
  auto tempName = [&] { return "." + target + "." + randomSuffix() + ".tmp"; };
  std::string name = tempName();
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) failFile("Cannot create file", dir / name, lastOsError());
  UniqueFd out;
  for (int attempt = 0;; ++attempt) {
    const auto failure = writeNewFileAt(folder.get(), name, bytes, mode, out);
    if (!failure) break;
    // A taken name belongs to someone else and is left alone. Attempts 0 to 7 may draw another
    // name; a clash on attempt 8 is raised.
    if (failure->step == DurableStep::create && failure->code == EEXIST && attempt < 8) {
      name = tempName();
      continue;
    }
    // A failed create made no file of ours; any later step leaves the temporary to remove.
    if (failure->step != DurableStep::create) ::unlinkat(folder.get(), name.c_str(), 0);
    // unlinkat may have changed errno, which lastOsError reads, so the code of the failed step is
    // put back.
    errno = failure->code;
    switch (failure->step) {
      case DurableStep::create: failFile("Cannot create file", dir / name, lastOsError());
      case DurableStep::setMode: failFile("Cannot set file mode", dir / name, lastOsError());
      case DurableStep::write: failFile("Cannot write file", dir / name, lastOsError());
      // Of the steps writeNewFileAt reports, only the flush is left for this case.
      default: failFile("Cannot flush file", dir / name, lastOsError());
    }
  }
  const std::filesystem::path temp = dir / name;
  std::optional<DurableStepFailure> installed;
  // An exception in this block, the hook's included, removes the temporary before it travels on.
  try {
    if (out.close() != 0) failFile("Cannot close file", temp, lastOsError());
    {
      std::lock_guard lock(hookMutex);
      if (writeHook) writeHook(temp);
    }
    installed = installFileAt(folder.get(), name, target, true);
    // A failed folder flush is raised after the block instead: the temporary's name is gone by
    // then, so there is nothing to remove.
    if (installed && installed->step == DurableStep::rename) {
      errno = installed->code;
      failFile("Cannot rename file", file, lastOsError());
    }
  } catch (...) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    throw;
  }
  if (installed) {  // moved, but the folder's flush failed
    errno = installed->code;
    failFile("Cannot flush directory", dir, lastOsError());
  }
}

std::optional<std::string> readFileBytes(const std::filesystem::path& file) {
  std::string bytes;
  if (!readFileInto(file, bytes)) return std::nullopt;
  return bytes;
}

bool readFileInto(const std::filesystem::path& file, std::string& bytes) {
  FilePieceReader reader;
  if (!reader.open(file)) return false;
  // Straight into the string's storage: no bounce through a buffer, and storage the caller keeps
  // between reads is written over instead of being faulted in anew.
  bytes.resize(reader.size());
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = reader.read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  // Drops the unfilled end when the file shrank: 100 bytes expected and 60 read leave 60.
  bytes.resize(got);
  // A file that grew since its size was taken: the rest as it comes.
  char more[65536];
  while (const std::size_t n = reader.read(more, sizeof more)) bytes.append(more, n);
  return true;
}

bool FilePieceReader::open(const std::filesystem::path& file) {
  file_ = file;
  fd_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) {
    if (errno == ENOENT) return false;
    failFile("Cannot open file", file, lastOsError());
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) failFile("Cannot read file", file, lastOsError());
  // Opening a folder read-only succeeds, so it is refused here and not at the first read.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    failFile("Cannot read file", file, lastOsError());
  }
  // A snapshot that read does not consult; files under /proc report 0 and still have content.
  size_ = static_cast<std::size_t>(st.st_size);
  return true;
}

std::size_t FilePieceReader::read(char* into, std::size_t most) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), into, most);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted call is repeated, so callers do not mistake it for the end of the file.
    if (errno != EINTR) failFile("Cannot read file", file_, lastOsError());
  }
}

namespace detail {
void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hookMutex);
  writeHook = std::move(hook);
}
}  // namespace detail

}  // namespace kq
