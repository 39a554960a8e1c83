/*
 * Table-driven tests that feed raw response bytes to the parser and compare either the parsed
 * result or the exact refusal text. Each row of the table goes through runCase in both body modes,
 * delivered at once and, unless the row is marked wholeOnly, also one byte and seven bytes at a
 * time. Two plain tests at the end cover what the table does not compare: the list of headers, and
 * which line of a repeated framing header counts.
 */
#include "client/net/http_response_parser.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// One row: the input and how it is delivered, then the expected outcome. The fields after `error`
// matter only when it is empty, because runCase returns from its catch block without looking at
// them.
struct FramingCase {
  const char* name;
  std::string input;
  bool ended = false;      // the server closes after the input
  bool head = false;       // the request was HEAD
  std::string error;       // expected FormatException message (empty: success)
  int status = 200;
  std::string body;
  bool keepAlive = true;
  std::string leftover;
  // The message of head_over_cap, for one, quotes how many bytes were buffered, and that number
  // depends on the size of the pieces.
  bool wholeOnly = false;  // only meaningful when the bytes arrive at once
  bool bodyCap = false;    // the error is the size cap of a kept body, which a counted one has not
};

// The rows write these flags by position as {ended, head, wholeOnly}, so reordering the fields
// would silently change the table: {true, false, false} is a server that closes.
struct Opt {
  bool ended = false;
  bool head = false;
  bool wholeOnly = false;
};

// The braces fill FramingCase by position, so a new field must go after the ones listed here. The
// empty fifth value is the error, which marks the row as a success.
FramingCase ok(const char* name, std::string input, int status, std::string body, bool keepAlive = true,
               std::string leftover = {}, Opt o = {}) {
  return FramingCase{name, std::move(input), o.ended, o.head, {}, status, std::move(body), keepAlive,
                     std::move(leftover), o.wholeOnly};
}

// Status 0, the empty body and keepAlive false are fillers; a refusal is judged by its text alone.
FramingCase fails(const char* name, std::string input, std::string error, Opt o = {}) {
  return FramingCase{name, std::move(input), o.ended, o.head, std::move(error), 0, {}, false, {}, o.wholeOnly};
}

// A refusal that only a kept body meets. In count mode runCase expects the same input to raise
// nothing and to leave the parser unfinished.
FramingCase capped(const char* name, std::string input, std::string error, Opt o = {}) {
  FramingCase c = fails(name, std::move(input), std::move(error), o);
  c.bodyCap = true;
  return c;
}

std::string chunked(const std::string& rest) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + rest; }

std::vector<FramingCase> buildFramingCases() {
  // The padding alone is one byte over kMaxHead and no blank line follows, so the end of the head
  // cannot be found within the cap. With the 24 bytes before it the string is 65561 bytes long.
  const std::string bigHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(65537, 'a');
  std::string trailers64, trailers65;
  // T0 to T63 use up kMaxTrailers exactly and must pass; T64 is the sixty-fifth line and must be
  // refused.
  for (int i = 0; i < 64; ++i) trailers64 += "T" + std::to_string(i) + ": v\r\n";
  trailers65 = trailers64 + "T64: v\r\n";
  // Chunk sizes are hexadecimal: 1a announces the 26 letters, and a00001 is 10485761, one more
  // than kMaxBody. The chunked_cap and length_over_cap rows contain no body bytes, so the refusal
  // has to come from the announced size alone.
  return {
      ok("content_length_leaves_next_bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", 200, "hello", true, "NEXT", {false, false, false}),
      ok("chunk_extension_and_trailers", chunked("1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-T: 1\r\n\r\n"), 200, "abcdefghijklmnopqrstuvwxyz123", true, "", {false, false, false}),
      ok("sixty_four_trailers", chunked("0\r\n" + trailers64 + "\r\n"), 200, "", true, "", {false, false, false}),
      fails("too_many_trailers", chunked("0\r\n" + trailers65 + "\r\n"), "Chunked encoding: more than 64 trailer lines; refusing to parse", {false, false, false}),
      fails("bad_chunk_size", chunked("zz\r\n"), "Chunked encoding: bad chunk size \"zz\"", {false, false, false}),
      fails("negative_chunk_size", chunked("-1\r\n"), "Chunked encoding: bad chunk size \"-1\"", {false, false, false}),
      fails("empty_chunk_size", chunked(" ;ext\r\n"), "Chunked encoding: empty size line", {false, false, false}),
      fails("missing_crlf_after_chunk", chunked("3\r\nabcXY"), "Chunked encoding: missing CRLF after chunk data", {false, false, false}),
      capped("chunked_cap", chunked("a00001\r\n"), "Chunked body would exceed cap 10485760 (have 0, +10485761 requested)", {false, false, false}),
      fails("non_ascii_size_line", chunked("1\xe9\r\n"), "Chunked encoding: size line is not ASCII", {false, false, false}),
      fails("size_line_over_cap", chunked(std::string(8200, '1') + "\r\n"), "HTTP response framing: readUntil delimiter found at 8200 bytes which exceeds the 8192-byte prefix cap", {false, false, true}),
      fails("chunked_and_length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "HTTP response has both Transfer-Encoding: chunked AND Content-Length — RFC 7230 §3.3.3 rule 3 (possible smuggling); refusing to parse", {false, false, false}),
      capped("length_over_cap", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n", "Content-Length 10485761 exceeds cap 10485760", {false, false, false}),
      fails("length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", "Invalid Content-Length: 12abc", {false, false, false}),
      fails("length_negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length: -1", {false, false, false}),
      fails("differing_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", "HTTP response has differing Content-Length headers; refusing to parse", {false, false, false}),
      ok("equal_duplicate_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "abc", true, "", {false, false, false}),
      ok("http10_not_persistent", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false, "", {false, false, false}),
      ok("http10_keep_alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true, "", {false, false, false}),
      ok("keep_alive_and_close", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false, "", {false, false, false}),
      ok("read_to_close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil the end", 200, "until the end", false, "", {true, false, false}),
      ok("no_content_ignores_length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "", true, "", {false, false, false}),
      ok("not_modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nNEXT", 304, "", true, "NEXT", {false, false, false}),
      ok("head_has_no_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nNEXT", 200, "", true, "NEXT", {false, true, false}),
      ok("interim_response_skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, "x", true, "", {false, false, false}),
      ok("status_found_inside_line", "junk HTTP/2 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", true, "", {false, false, false}),
      fails("invalid_status_line", "garbage\r\nContent-Length: 0\r\n\r\n", "Invalid HTTP status line: garbage", {false, false, false}),
      fails("head_over_cap", bigHead, "HTTP response framing: readUntil exceeded 65536 bytes before delimiter (have " + std::to_string(bigHead.size()) + "); refusing to grow", {false, false, true}),
      fails("closed_before_head_end", "HTTP/1.1 200 OK\r\n", "HTTP response framing: socket closed before delimiter", {true, false, false}),
      fails("closed_inside_body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "HTTP response framing: socket closed after 3/5 bytes", {true, false, false}),
      fails("closed_before_body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP response framing: socket closed after 0/5 bytes", {true, false, false}),
      capped("close_delimited_cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(10485761, 'b'), "HTTP response framing: body read to close exceeds cap 10485760 bytes", {false, false, true}),
  };
}

// Built on the first call and then kept, so the test count, the test names and the rows come from
// one table, and the body of more than ten megabytes is not built again for each test.
const std::vector<FramingCase>& framingCases() {
  static const std::vector<FramingCase> cases = buildFramingCases();
  return cases;
}

// The parameter is an index into framingCases(), not the row itself.
class Framing : public testing::TestWithParam<std::size_t> {};

// Feeds the case in pieces of `step` bytes (0: all at once) the way the socket reader does. A
// counting parser frames every case alike and counts the body it drops; only a kept body's size
// cap does not apply to it.
void runCase(const FramingCase& c, std::size_t step, HttpResponseParser::Body mode) {
  const bool counting = mode == HttpResponseParser::Body::count;
  SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) + (counting ? " counted" : " kept"));
  HttpResponseParser parser(c.head, mode);
  ByteBuffer buffer;
  bool done = false;
  try {
    // Step 0 takes the whole input as a single piece.
    const std::size_t piece = step == 0 ? c.input.size() : step;
    std::size_t at = 0;
    // The loop stops as soon as the response is complete, with `at` already past the last piece
    // fed. In content_length_leaves_next_bytes with step 1 that is after the "o" of "hello", so
    // NEXT is not yet in the buffer.
    for (; at < c.input.size() && !done; at += piece) {
      buffer.append(std::string_view(c.input).substr(at, piece));
      done = parser.advance(buffer, false);
    }
    // This call brings no new bytes, only the news that the server closed. It is what completes
    // read_to_close and what makes the closed_* rows fail.
    if (!done) done = parser.advance(buffer, c.ended);
    if (at < c.input.size()) buffer.append(std::string_view(c.input).substr(at));  // what arrives after the response
  } catch (const FormatException& e) {
    // A counting parser must not refuse a row that is only about the cap, even with the right
    // text.
    EXPECT_FALSE(counting && c.bodyCap) << e.message();
    EXPECT_EQ(e.message(), c.error);
    return;
  }
  // The capped rows stay incomplete when counted: two announce a body that does not come, and the
  // third has no framing and is never told of a close. For that third row a nearly empty buffer
  // shows that over ten megabytes were dropped on the way.
  if (counting && c.bodyCap) {
    EXPECT_FALSE(done);
    EXPECT_TRUE(buffer.size() < 16) << "a counted body is dropped as it arrives";
    return;
  }
  // Getting here without an exception is itself a failure for a row that expects a refusal.
  ASSERT_TRUE(c.error.empty()) << "expected: " << c.error;
  ASSERT_TRUE(done);
  EXPECT_EQ(parser.response().status, c.status);
  EXPECT_EQ(parser.response().body, counting ? "" : c.body);
  // The count must match in both modes and leaves out chunk framing: 26 + 3 = 29 for the row with
  // the chunk extension.
  EXPECT_EQ(parser.bodyBytes(), c.body.size());
  EXPECT_EQ(parser.response().keepAlive, c.keepAlive);
  // Bytes after the response must survive in the buffer, whether they came in the last piece or
  // were appended after it.
  EXPECT_EQ(std::string(buffer.view()), c.leftover);
}

// Single bytes split every CRLF, size line and header; pieces of seven mix the end of one element
// with the start of the next.
TEST_P(Framing, WholeAndInPieces) {
  const FramingCase& c = framingCases()[GetParam()];
  for (const auto mode : {HttpResponseParser::Body::keep, HttpResponseParser::Body::count}) {
    runCase(c, 0, mode);
    if (!c.wholeOnly) {
      runCase(c, 1, mode);
      runCase(c, 7, mode);
    }
  }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Framing, testing::Range<std::size_t>(0, framingCases().size()),
                         [](const auto& info) { return std::string(framingCases()[info.param].name); });

// The line with an empty name and the line without a colon are missing from the expected list:
// they are skipped and do not make the response fail.
TEST(Framing, HeadersAreTrimmedLowerCasedAndEveryLineKeptInOrder) {
  HttpResponseParser parser;
  ByteBuffer buffer;
  buffer.append("HTTP/1.1 200 OK\r\n X-One :  a \r\nSet-Cookie: s=1; Path=/\r\nx-one: b\r\n: skipped\r\nnocolon\r\n"
                "Location: caf\xe9\r\nset-cookie: t=2\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(parser.advance(buffer, false));
  const HttpHeaderLines expected = {{"x-one", "a"},          {"set-cookie", "s=1; Path=/"},
                                    {"x-one", "b"},          {"location", "caf\xc3\xa9"},  // Latin-1 head decoded
                                    {"set-cookie", "t=2"},   {"content-length", "0"}};
  EXPECT_EQ(parser.response().headers, expected);
}

// The framing still reads the last line of a repeated Connection or Transfer-Encoding header.
TEST(Framing, RepeatedFramingHeadersUseTheirLastLine) {
  HttpResponseParser parser;
  ByteBuffer buffer;
  // The first lines say keep-alive and gzip, the last ones close and chunked, so the results below
  // can only come from the last lines.
  buffer.append("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nTransfer-Encoding: gzip\r\n"
                "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(parser.advance(buffer, false));
  EXPECT_EQ(parser.response().body, "abc");
  EXPECT_FALSE(parser.response().keepAlive);
}

}  // namespace
}  // namespace kq
