#pragma once
// Inflating a downloaded lane artefact without ever holding more than its layout allows: a hostile
// or corrupt stream stops as soon as its output would pass the limit. Safe on any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

// The inflated bytes of one complete gzip member; none when the output would exceed `limit` (a
// total of exactly `limit` is kept), when the stream is corrupt or truncated, or when bytes follow
// its end.
std::optional<std::string> inflateGzipWithin(std::string_view gzip, std::size_t limit);

}  // namespace kq
