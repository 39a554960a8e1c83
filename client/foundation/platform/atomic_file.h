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

namespace kq {

// Throws FileSystemException (with the OS error) when any step fails; the target is then untouched.
void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// The whole file; nullopt when it does not exist. Throws FileSystemException on other failures.
std::optional<std::string> readFileBytes(const std::filesystem::path& file);

namespace detail {
// Test seam: called with the temporary's path after it is written and flushed, before the rename.
void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path& temp)> hook);
}  // namespace detail

}  // namespace kq
