// libFuzzer target: HTTP/1.1 responses fed in pieces, as the socket delivers them. The first byte
// picks the piece size, whether the request was HEAD and whether the peer closes at the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/http_response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x3f) + 1;
  const bool head = data[0] & 0x40;
  const bool closes = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  kq::HttpResponseParser parser(head);
  kq::ByteBuffer buffer;
  try {
    bool done = false;
    for (std::size_t at = 0; at < input.size() && !done; at += piece) {
      buffer.append(input.substr(at, std::min(piece, input.size() - at)));
      done = parser.advance(buffer, false);
    }
    if (!done) done = parser.advance(buffer, closes);
    if (done && parser.response().body.size() > kq::http_limits::kMaxBody) __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  return 0;
}
