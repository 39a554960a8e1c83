#pragma once
// SHA-256 of files and bytes in lower-case hexadecimal. Files are read as a stream, so a large
// data file never sits in memory whole. Safe on any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/foundation/text/sha256_text.h"

namespace kq {

struct FileDigest {
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Throws FileSystemException when the file cannot be opened or read.
FileDigest fileSha256(const std::filesystem::path& file);
}  // namespace kq
