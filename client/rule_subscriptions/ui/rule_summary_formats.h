#pragma once
// The compact count and size texts every rule screen shows entry counts and rule sizes with.
#include <cstdint>
#include <string>

namespace kq {

// 999 → "999", 1000 → "1.0k", 999999 → "1000.0k" (one decimal, not rounded up to "M"),
// 1000000 → "1.00M".
std::string formatCompactCount(std::int64_t n);
// 1023 → "1023 B", 1024 → "1.0 KB", 1048576 → "1.00 MB".
std::string formatByteSize(std::int64_t bytes);
// 1234567 → "1,234,567", 999 → "999".
std::string formatThousands(std::int64_t n);
// A group's size: 1023 → "1023 B", 1536 → "1.5 KB", 1048576 → "1.0 MB".
std::string formatGroupSize(std::int64_t bytes);

}  // namespace kq
