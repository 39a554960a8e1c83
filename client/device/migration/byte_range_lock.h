#pragma once
// An exclusive, non-blocking lock on byte [0, 1) of a file, held by this object and shared with no
// other descriptor: another process, or another lock object of this process, is refused while it
// is held. The file is created when missing and never truncated; its content is never touched.
#include <filesystem>
#include <cstdint>
#include <memory>

namespace kq {

class ByteRangeLock {
 public:
  // None when the folder or the file cannot be made, or the byte is locked already.
  static std::unique_ptr<ByteRangeLock> tryAcquire(const std::filesystem::path& file);
  ~ByteRangeLock();
  ByteRangeLock(const ByteRangeLock&) = delete;
  ByteRangeLock& operator=(const ByteRangeLock&) = delete;

 private:
  explicit ByteRangeLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace kq
