// The Linux form of the journal's private file layer. The target's folder is reached from "/" one
// component at a time with openat(O_NOFOLLOW | O_DIRECTORY), and every later step works relative
// to the descriptor of that folder: Linux cannot stop a parent folder from being renamed while an
// operation runs, but a folder swapped on the path can no longer redirect an operation that holds
// the descriptor. Folders are 0700 and files 0600, all owned by the effective user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/system_route/egress/private_file_layer.h"
#include "client/system_route/egress/private_file_names.h"

namespace kq {

namespace {

constexpr int kLockAttempts = 120;
constexpr std::chrono::milliseconds kLockRetryPause{25};
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// The failed call's name with its errno, as the Windows form names its calls.
OsError callError(const char* call, int code) { return OsError{code, std::string(call) + " failed"}; }

[[noreturn]] void fail(const std::string& text, const std::string& path, const char* call, int code) {
  throw FileSystemException(text, path, callError(call, code));
}

[[noreturn]] void fail(const std::string& text, const std::string& path) { throw FileSystemException(text, path); }

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A descriptor must be of the effective user and of the kind expected; then it gets exactly `mode`.
void makePrivate(int fd, const std::string& path, bool folder, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("transactional egress handle attributes unavailable", path, "fstat", errno);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    fail(folder ? "transactional egress path component is not a directory" : "transactional egress handle is not a regular file",
         path);
  if (st.st_uid != ::geteuid()) fail("transactional egress path is not owned by the current user", path);
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    fail("transactional egress private mode application failed", path, "fchmod", errno);
}

// Why a folder component could not be opened without following it.
[[noreturn]] void failComponent(int parent, const std::string& name, const std::string& path, int code) {
  struct stat st {};
  if ((code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) fail("transactional egress directory chain contains a reparse point", path);
    if (!S_ISDIR(st.st_mode)) fail("transactional egress path component is not a directory", path);
  }
  fail("transactional egress directory guard open failed", path, "openat", code);
}

struct TargetPath {
  std::string full;    // absolute, normalised
  std::string folder;  // its folder
  std::vector<std::string> components;  // of the folder, below "/"
  std::string name;    // the file's name inside the folder
};

TargetPath splitTarget(const std::string& target) {
  std::filesystem::path p(target);
  if (target.empty()) fail("transactional egress target path is invalid", target);
  p = std::filesystem::absolute(p).lexically_normal();
  TargetPath t;
  t.name = p.filename().string();
  if (t.name.empty() || t.name == "." || t.name == "..") fail("transactional egress target path is invalid", target);
  for (const auto& part : p.parent_path().relative_path()) t.components.push_back(part.string());
  // A file directly in "/" would make "/" the private journal folder.
  if (t.components.empty()) fail("transactional egress target path is invalid", target);
  t.full = p.string();
  t.folder = p.parent_path().string();
  return t;
}

// Opens the folder chain from "/" down to the target's folder, creating missing folders private,
// and answers the folder's descriptor with the folder made private. Existing folders above it
// keep their modes.
UniqueFd openPrivateFolder(const TargetPath& t) {
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) fail("transactional egress directory guard open failed", "/", "open", errno);
  std::string path = "/";
  for (std::size_t i = 0; i < t.components.size(); ++i) {
    const std::string& name = t.components[i];
    path = joinPath(path, name);
    const bool last = i + 1 == t.components.size();
    bool created = false;
    auto openComponent = [&] {
      // Only the folders this layer changes are opened for reading; the others need search rights only.
      const int access = last || created ? O_RDONLY : O_PATH;
      return ::openat(current.get(), name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    int fd = openComponent();
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), kPrivateFolderMode) == 0)
        created = true;
      else if (errno != EEXIST)
        fail("transactional egress private directory creation failed", path, "mkdirat", errno);
      fd = openComponent();
    }
    if (fd < 0) failComponent(current.get(), name, path, errno);
    UniqueFd next(fd);
    if (created || last) makePrivate(next.get(), path, true, kPrivateFolderMode);
    current = std::move(next);
  }
  return current;
}

UniqueFd acquireLock(int folder, const std::string& name, const std::string& path, Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) {
      if (errno == ELOOP) fail("transactional egress handle must not be a reparse point", path);
      fail("transactional egress lock file open failed", path, "openat", errno);
    }
    makePrivate(fd.get(), path, false, kPrivateFileMode);
    int locked;
    do locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return fd;
    const int code = errno;
    if (code != EWOULDBLOCK || attempt == kLockAttempts) fail("transactional egress lock acquisition failed", path, "flock", code);
    fd.reset();
    clock.sleepFor(kLockRetryPause);
  }
}

void releaseLock(UniqueFd& lock) {
  const int unlocked = ::flock(lock.get(), LOCK_UN);
  const int code = errno;
  lock.reset();
  if (unlocked != 0) fail("transactional egress lock release failed", {}, "flock", code);
}

// Reads exactly `size` bytes from the start of `fd`.
std::string readExactly(int fd, std::size_t size, const std::string& path) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("transactional egress file read failed", path, "pread", errno);
    }
    if (n == 0) throw FormatException("transactional egress file truncated");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

class LinuxEgressPrivateFiles;

class LinuxLockedFile final : public EgressLockedFile {
 public:
  LinuxLockedFile(LinuxEgressPrivateFiles& layer, int folder, const TargetPath& target)
      : layer_(layer), folder_(folder), target_(target) {}

  const std::string& path() const override { return target_.full; }
  std::optional<std::string> read(std::size_t limit) override;
  void replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) override;
  void clear() override;

 private:
  void writeDurableNewFile(const std::string& name, std::string_view bytes, bool& created);
  void flushFolder();

  LinuxEgressPrivateFiles& layer_;
  int folder_;
  const TargetPath& target_;
};

class LinuxEgressPrivateFiles final : public EgressPrivateFiles {
 public:
  explicit LinuxEgressPrivateFiles(Clock& clock) : clock_(clock) {}

  void withEgressFileLock(const std::string& target, const std::function<void(EgressLockedFile&)>& action) override {
    const TargetPath t = splitTarget(target);
    UniqueFd folder = openPrivateFolder(t);
    UniqueFd lock = acquireLock(folder.get(), t.name + ".lock", t.full + ".lock", clock_);
    std::exception_ptr actionError;
    try {
      LinuxLockedFile file(*this, folder.get(), t);
      action(file);
    } catch (...) {
      actionError = std::current_exception();
    }
    releaseLock(lock);  // its failure wins over the action's
    if (actionError) std::rethrow_exception(actionError);
  }

  std::string siblingName(const std::string& name, std::string_view suffix) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count();
    return egressUniqueSiblingName(name, suffix, ::getpid(), micros, ++counter_);
  }

 private:
  Clock& clock_;
  std::uint64_t counter_ = 0;
};

std::optional<std::string> LinuxLockedFile::read(std::size_t limit) {
  UniqueFd fd(::openat(folder_, target_.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) fail("transactional egress handle must not be a reparse point", target_.full);
    fail("transactional egress file open failed", target_.full, "openat", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("transactional egress file size unavailable", target_.full, "fstat", errno);
  if (!S_ISREG(st.st_mode)) fail("transactional egress handle is not a regular file", target_.full);
  if (st.st_uid != ::geteuid()) fail("transactional egress path is not owned by the current user", target_.full);
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > limit)
    throw FormatException("invalid transactional egress file size");
  return readExactly(fd.get(), static_cast<std::size_t>(st.st_size), target_.full);
}

void LinuxLockedFile::writeDurableNewFile(const std::string& name, std::string_view bytes, bool& created) {
  const std::string path = joinPath(target_.folder, name);
  UniqueFd out;
  const auto failure = writeNewFileAt(folder_, name, bytes, kPrivateFileMode, out);
  // A name that was taken is not ours to delete.
  created = !failure || failure->step != DurableStep::create;
  if (failure) {
    switch (failure->step) {
      case DurableStep::create: fail("transactional egress file create-new failed", path, "openat", failure->code);
      case DurableStep::setMode:
        fail("transactional egress private mode application failed", path, "fchmod", failure->code);
      case DurableStep::write:
        if (failure->code == 0) fail("transactional egress file write made no progress", path);
        fail("transactional egress file write failed", path, "write", failure->code);
      default: fail("transactional egress file flush failed", path, "fsync", failure->code);
    }
  }
  if (!egressBytesEqual(readExactly(out.get(), bytes.size(), path), bytes))
    throw StateError("transactional egress durable read-back mismatch");
}

void LinuxLockedFile::flushFolder() {
  if (::fsync(folder_) != 0) fail("transactional egress folder flush failed", target_.folder, "fsync", errno);
}

void LinuxLockedFile::replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) {
  const std::string temp = layer_.siblingName(target_.name, "tmp");
  bool created = false;
  auto removeTemp = [&] {
    if (created) ::unlinkat(folder_, temp.c_str(), 0);
  };
  try {
    writeDurableNewFile(temp, bytes, created);
    const bool replacing = read(limit).has_value();
    if (const auto failure = installFileAt(folder_, temp, target_.name, replacing)) {
      if (failure->step == DurableStep::rename)
        fail("durable egress intent rename failed", target_.full, "renameat", failure->code);
      fail("transactional egress folder flush failed", target_.folder, "fsync", failure->code);
    }
    const auto installed = read(limit);
    if (!installed || !egressBytesEqual(*installed, bytes)) throw StateError(mismatchMessage);
  } catch (...) {
    removeTemp();
    throw;
  }
  removeTemp();
}

void LinuxLockedFile::clear() {
  if (!read(kEgressLedgerFileLimit)) return;
  const std::string cleared = layer_.siblingName(target_.name, "cleared");
  if (::renameat(folder_, target_.name.c_str(), folder_, cleared.c_str()) != 0)
    fail("durable egress intent clear failed", target_.full, "renameat", errno);
  flushFolder();
  // Gone from its name already; a cleared sibling left behind is never read.
  ::unlinkat(folder_, cleared.c_str(), 0);
}

}  // namespace

std::unique_ptr<EgressPrivateFiles> makeEgressPrivateFiles(Clock& clock) {
  return std::make_unique<LinuxEgressPrivateFiles>(clock);
}

std::unique_ptr<EgressPrivateFiles> makeEgressPrivateFiles() { return makeEgressPrivateFiles(Clock::system()); }

}  // namespace kq
