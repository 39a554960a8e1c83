#pragma once
// One downloaded rule blob body with the digest and entity tag its response carried.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq {

struct BinaryBodyResponse {
  std::vector<std::uint8_t> body;
  std::optional<std::string> digest;  // the digest header, trimmed and lower-cased
  std::optional<std::string> etag;    // the "etag" header, trimmed
};

}  // namespace kq
