#pragma once
// Files that must survive a crash. writeFileAtomic writes a temporary file in the same folder
// (created exclusively, with `mode`), flushes it to disk, renames it over the target and flushes
// the folder, so a reader sees the old bytes or the new ones, never a mix. A crash leaves at most
// a stray temporary beside the target (".<name>.<random>.tmp").
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kq {

// Throws FileSystemException (with the OS error) when any step fails; the target is then untouched.
void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// The whole file; nullopt when it does not exist. Throws FileSystemException on other failures.
std::optional<std::string> readFileBytes(const std::filesystem::path& file);
// The same into `bytes`, over the storage it already holds; false when the file does not exist.
// What `bytes` holds after a failure is unspecified.
bool readFileInto(const std::filesystem::path& file, std::string& bytes);

// The descriptor-relative steps of a durable write, shared by writeFileAtomic and by writers that
// work inside a folder they hold open (so that a folder swapped on the path cannot redirect them).
// They report the failed step and its errno instead of throwing, so that each caller raises its
// own texts.
enum class DurableStep { create, setMode, write, flush, rename, flushFolder };

struct DurableStepFailure {
  DurableStep step;
  int code;  // errno; 0 for a write that made no progress
};

// An owned file descriptor, closed on every path out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and answers close()'s result, for writes whose close may still fail.
  int close();

 private:
  int fd_ = -1;
};

// A file opened for reading a piece at a time, for a reader that follows the bytes as they arrive.
// Throws FileSystemException on any failure but a missing file.
class FilePieceReader {
 public:
  // False when the file does not exist; else its size is taken.
  bool open(const std::filesystem::path& file);
  std::size_t size() const { return size_; }
  // Up to `most` of the next bytes into `into`; how many, 0 at the end of the file.
  std::size_t read(char* into, std::size_t most);

 private:
  std::filesystem::path file_;
  UniqueFd fd_;
  std::size_t size_ = 0;
};

// Creates `name` inside the open folder `folder` (O_EXCL, never through a symbolic link) with
// exactly `mode` whatever the umask, writes all of `bytes` and flushes them to disk. On success the
// file stays open for reading and writing in `out`; on failure a created file is left for the
// caller to remove.
std::optional<DurableStepFailure> writeNewFileAt(int folder, const std::string& name, std::string_view bytes,
                                                 mode_t mode, UniqueFd& out);

// Moves `from` to `to` inside the open folder and flushes the folder. Without `replace` an existing
// `to` is never overwritten (the move fails with EEXIST).
std::optional<DurableStepFailure> installFileAt(int folder, const std::string& from, const std::string& to,
                                                bool replace);

namespace detail {
// Test seam: called with the temporary's path after it is written and flushed, before the rename.
void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path& temp)> hook);
}  // namespace detail

}  // namespace kq
