/*
 * Loads the tail of a file as raw bytes and, as a separate step, turns such text into readable
 * lines by opening each one under a key; neither function keeps state between calls.
 */
#include "client/foundation/log/sealed_tail.h"

#include <fstream>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace fs = std::filesystem;

std::string readNewestBytes(const fs::path& file, std::uintmax_t count) {
  const std::uintmax_t size = fs::file_size(file);
  // Clamped so that a file smaller than the budget is read whole: 100 bytes with a count of 30
  // start at 70, 20 bytes start at 0.
  const std::uintmax_t start = size > count ? size - count : 0;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  if (!in.seekg(static_cast<std::streamoff>(start)) || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
    throw FileSystemException("Cannot read file", file.string());
  if (start > 0) {
    const auto lineEnd = text.find('\n');
    // With no newline in the window, the cut line fills all of it and the result is empty.
    text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
  }
  return text;
}

std::string openSealedLines(std::string_view text, std::span<const std::uint8_t> key) {
  std::string out;
  while (!text.empty()) {
    const auto lineEnd = text.find('\n');
    const std::string_view line = trimView(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    if (line.empty()) continue;
    auto plain = openSealedLogLine(line, key);
    if (!plain) continue;
    // The separator goes in only once there is output, so skipped lines leave no gaps.
    if (!out.empty()) out += '\n';
    out += *plain;
  }
  return out;
}

}  // namespace kq
