#pragma once
// HTTP/1.1 response framing: status line, headers, connection semantics and a body framed by
// Content-Length, chunked coding or the end of the connection. The parser is incremental and
// Qt-free: the connection's reader feeds it until it reports the response complete. Every refusal
// is a FormatException with a fixed text; bytes after the response stay in the buffer.
#include <cstddef>
#include <cstdint>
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
  // `keep`: the body is collected (at most kMaxBody). `count`: its bytes are only counted and
  // dropped as they arrive, without a size cap (a download measured, never stored).
  enum class Body { keep, count };

  // A HEAD request's response never has a body, whatever its headers say.
  explicit HttpResponseParser(bool headRequest = false, Body body = Body::keep)
      : headRequest_(headRequest), counting_(body == Body::count) {}

  // Consumes what it can from the front of `buffer`; `ended` says no more bytes will come.
  // True once the response is complete; false when it needs more bytes. Throws FormatException.
  bool advance(ByteBuffer& buffer, bool ended);
  ParsedHttpResponse& response() { return response_; }
  // The body has no framing of its own: only the end of the connection marks where it stops.
  bool bodyEndsAtClose() const { return bodyEndsAtClose_; }
  // The final answer's status line and headers are in.
  bool headComplete() const { return state_ != State::head; }
  // The body bytes taken so far (chunk framing excluded), in either mode.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  enum class State { head, chunkSize, chunkData, chunkEnd, trailer, fixed, toClose, done };
  bool parseHead(ByteBuffer& buffer, bool ended);
  void startBody();
  // Takes what the buffer holds of the `pending_` body bytes; true once all of them are in.
  bool takeCounted(ByteBuffer& buffer, bool ended);

  bool headRequest_;
  bool counting_;
  std::uint64_t bodyBytes_ = 0;
  State state_ = State::head;
  ParsedHttpResponse response_;
  std::size_t pending_ = 0;   // bytes of the current chunk or counted body still to come
  std::size_t segment_ = 0;   // all bytes of that chunk or body
  std::size_t trailers_ = 0;
  bool bodyEndsAtClose_ = false;
};

}  // namespace kq
