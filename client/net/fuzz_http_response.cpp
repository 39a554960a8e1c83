// libFuzzer target: HTTP/1.1 responses fed in pieces, as the socket delivers them. The first byte
// picks the piece size, whether the request was HEAD and whether the peer closes at the end. A
// parser that only counts the body reads the same pieces: where the keeping one finishes, the
// counting one finishes alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/http_response_parser.h"

namespace {

// The finished parser's status and body size, or none while it needs more or refused the input.
std::optional<std::pair<int, std::uint64_t>> parse(std::string_view input, std::size_t piece, bool head, bool closes,
                                                   kq::HttpResponseParser::Body mode) {
  kq::HttpResponseParser parser(head, mode);
  kq::ByteBuffer buffer;
  try {
    bool done = false;
    for (std::size_t at = 0; at < input.size() && !done; at += piece) {
      buffer.append(input.substr(at, std::min(piece, input.size() - at)));
      done = parser.advance(buffer, false);
    }
    if (!done) done = parser.advance(buffer, closes);
    if (!done) return std::nullopt;
    if (parser.response().body.size() > kq::http_limits::kMaxBody) __builtin_trap();
    if (mode == kq::HttpResponseParser::Body::count && !parser.response().body.empty()) __builtin_trap();
    return std::pair(parser.response().status, parser.bodyBytes());
  } catch (const kq::FormatException&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x3f) + 1;
  const bool head = data[0] & 0x40;
  const bool closes = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto kept = parse(input, piece, head, closes, kq::HttpResponseParser::Body::keep);
  const auto counted = parse(input, piece, head, closes, kq::HttpResponseParser::Body::count);
  if (kept && kept != counted) __builtin_trap();
  return 0;
}
