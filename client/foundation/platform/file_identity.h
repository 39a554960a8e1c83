#pragma once
// What tells one state of a file from another without reading it: a rename over it, a rewrite, an
// append, a truncation or a touch changes at least one of its device, inode, size, modification
// and change times. The change time is the kernel's own (no user call sets it), so a changed file
// cannot take on the identity it had before.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kq {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// None when the path is not a regular file or cannot be examined; symbolic links are followed.
std::optional<FileIdentity> fileIdentityOf(const std::filesystem::path& file);

// True when no later change can keep this identity: its change time lies more than the file
// system's timestamp step before `now`. A file changed again within the step it was last changed
// in may keep all its times (and, rewritten in place, its size), so a fresh identity proves nothing.
bool isFileIdentitySettled(const FileIdentity& identity, std::chrono::system_clock::time_point now);

}  // namespace kq
