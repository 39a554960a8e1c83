#pragma once
// HTTP/1.1 response framing: status line, headers, connection semantics and a body framed by
// Content-Length, chunked coding or the end of the connection. The parser is incremental and
// Qt-free: the connection's reader feeds it until it reports the response complete. Every refusal
// is a FormatException with a fixed text; bytes after the response stay in the buffer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/net/byte_buffer.h"
#include "client/foundation/text/http_header_lines.h"

namespace kq {

struct ParsedHttpResponse {
  int status = 0;
  HttpHeaderLines headers;  // every line in order; names trimmed and lower-cased
  std::string body;
  bool keepAlive = false;
};

namespace http_limits {
inline constexpr std::size_t kMaxHead = 65536;
inline constexpr std::size_t kMaxLine = 8192;
inline constexpr std::size_t kMaxTrailers = 64;
inline constexpr std::size_t kMaxBody = 10485760;
}  // namespace http_limits

std::optional<std::size_t> findDelimiter(std::string_view buffer, std::string_view delimiter);

class HttpResponseParser {
 public:
  // A HEAD request's response never has a body, whatever its headers say.
  explicit HttpResponseParser(bool headRequest = false) : headRequest_(headRequest) {}

  // Consumes what it can from the front of `buffer`; `ended` says no more bytes will come.
  // True once the response is complete; false when it needs more bytes. Throws FormatException.
  bool advance(ByteBuffer& buffer, bool ended);
  ParsedHttpResponse& response() { return response_; }
  // The body has no framing of its own: only the end of the connection marks where it stops.
  bool bodyEndsAtClose() const { return bodyEndsAtClose_; }

 private:
  enum class State { head, chunkSize, chunkData, chunkEnd, trailer, fixed, toClose, done };
  bool parseHead(ByteBuffer& buffer, bool ended);
  void startBody();

  bool headRequest_;
  State state_ = State::head;
  ParsedHttpResponse response_;
  std::size_t pending_ = 0;   // bytes of the current chunk or counted body
  std::size_t trailers_ = 0;
  bool bodyEndsAtClose_ = false;
};

}  // namespace kq
