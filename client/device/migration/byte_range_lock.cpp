/*
 * Holds a system lock on one byte of a file for as long as an object lives, with LockFileEx on
 * Windows and fcntl elsewhere. Acquiring opens the file, asks for the lock without waiting and
 * hands the open handle to a new object, or closes it and returns null. The destructor unlocks the
 * same range and closes that handle, so both sides must name the same byte.
 */
#include "client/device/migration/byte_range_lock.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kq {

#ifdef _WIN32

std::unique_ptr<ByteRangeLock> ByteRangeLock::tryAcquire(const std::filesystem::path& file) {
  std::error_code error;
  // The error is ignored here: without the folder the open below fails, and that gives null.
  std::filesystem::create_directories(file.parent_path(), error);
  HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED at{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::unique_ptr<ByteRangeLock>(new ByteRangeLock(reinterpret_cast<std::intptr_t>(handle)));
}

ByteRangeLock::~ByteRangeLock() {
  const auto handle = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  UnlockFileEx(handle, 0, 1, 0, &at);
  CloseHandle(handle);
}

#else

namespace {

struct flock firstByte(short type) {
  // The empty braces also zero l_pid, which F_OFD_SETLK requires.
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

}  // namespace

std::unique_ptr<ByteRangeLock> ByteRangeLock::tryAcquire(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and, with it, the
  // lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Open-file-description locks: a classic POSIX lock would vanish when any other descriptor of
  // this file in the process closes, and would not exclude a second lock of this process.
  struct flock range = firstByte(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ByteRangeLock>(new ByteRangeLock(fd));
}

ByteRangeLock::~ByteRangeLock() {
  const int fd = static_cast<int>(handle_);
  struct flock range = firstByte(F_UNLCK);
  ::fcntl(fd, F_OFD_SETLK, &range);
  ::close(fd);
}

#endif

}  // namespace kq
