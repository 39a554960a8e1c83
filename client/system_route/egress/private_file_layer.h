#pragma once
// The private file layer under the egress journal worker. Every journal operation runs as one
// action under withEgressFileLock(target): the target's folder (created when missing) is made
// private to the current user, the folder chain is pinned for the whole action, and the exclusive
// lock on the sibling "<target>.lock" is held (other threads and processes wait for it, bounded).
// Inside the action the target is read whole with a size limit, replaced durably (a new private
// temporary beside it, flushed and read back, moved over the target, read back again) or cleared
// (moved aside, then deleted). Nothing follows a symbolic link, junction or other reparse point.
//
// Threads: the layer blocks (file I/O, flushes, lock waits) and runs on journal worker threads,
// never on the UI thread. One EgressPrivateFiles object belongs to one worker (it keeps the
// counter of unique sibling names); it is not to be shared between threads. Objects on different
// threads or in different processes may work on the same file at once: the lock file orders them.
//
// Failures are the application's exception types (client/foundation/errors/platform_exceptions.h):
// - FileSystemException: message() is the failed step's text (e.g. "transactional egress lock
//   acquisition failed"), path() the path concerned (empty when none), osError() the failed call
//   ("flock failed", "CreateFileW failed", ...) with its errno / GetLastError code. A lock held
//   elsewhere for too long gives code EWOULDBLOCK on Linux and 33 on Windows.
// - FormatException: "invalid transactional egress file size" (empty or above the limit),
//   "transactional egress file truncated".
// - StateError: "transactional egress durable read-back mismatch", or the caller's mismatch
//   message when the installed target does not read back as written.
// An error thrown by the action itself is passed on unchanged.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

class Clock;

// The read limits of the two journal files.
inline constexpr std::size_t kEgressLedgerFileLimit = 65536;
inline constexpr std::size_t kEgressSelectedNodeFileLimit = 4096;

// The locked target, valid only while the action of withEgressFileLock runs.
class EgressLockedFile {
 public:
  virtual ~EgressLockedFile() = default;

  // The target's full path as given to withEgressFileLock.
  virtual const std::string& path() const = 0;

  // The whole file, or nullopt when it does not exist. A size of 0 or above `limit` is the
  // FormatException "invalid transactional egress file size".
  virtual std::optional<std::string> read(std::size_t limit) = 0;

  // Installs `bytes` as the file's new content: never seen half-written, and after a crash
  // either the old content or the new one. An existing target that fails read(limit) blocks the
  // replacement; an installed file that does not read back as `bytes` raises StateError with
  // `mismatchMessage`. The temporary file is gone afterwards, on success and on failure.
  virtual void replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) = 0;

  // Removes the file (moved to a unique sibling, then deleted); an absent file is no error.
  virtual void clear() = 0;
};

class EgressPrivateFiles {
 public:
  virtual ~EgressPrivateFiles() = default;

  // Runs `action` with the target's folder private, the folder chain pinned and the target's lock
  // held; releases the lock (the lock file stays on disk) whether the action succeeds or fails.
  // `target` is a full path (UTF-8).
  virtual void withEgressFileLock(const std::string& target, const std::function<void(EgressLockedFile&)>& action) = 0;
};

// This platform's layer; lock retries sleep and sibling names take their time from `clock`.
std::unique_ptr<EgressPrivateFiles> makeEgressPrivateFiles();
std::unique_ptr<EgressPrivateFiles> makeEgressPrivateFiles(Clock& clock);

}  // namespace kq
