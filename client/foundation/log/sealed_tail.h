#pragma once
// Reading back the newest lines of a file of sealed lines (the error journal, the debug log): the
// last bytes within a budget, the line they cut into dropped, each line opened under the key. Lines
// that do not open (damaged, cut, sealed under an earlier key) are left out. Blocking; thread-safe.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kq {

// The newest `count` bytes of the file; when they start inside the file, the line they cut into
// is dropped. Throws FileSystemException when the file cannot be read.
std::string readNewestBytes(const std::filesystem::path& file, std::uintmax_t count);
// The opened lines of `text`, oldest first, joined with "\n"; blank lines are skipped.
std::string openSealedLines(std::string_view text, std::span<const std::uint8_t> key);

}  // namespace kq
