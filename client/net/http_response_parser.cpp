/*
 * Parses an HTTP/1.1 response step by step from a buffer that the caller keeps filling. advance
 * runs a state machine: parseHead reads the status and headers, startBody picks the body framing
 * from them, and the chunk, fixed-length or read-to-close states consume the body. A step that
 * lacks bytes returns false and keeps its state, so the caller appends more and calls again with
 * the same buffer. Broken framing throws FormatException. In counting mode body bytes are counted
 * and dropped instead of stored.
 */
#include "client/net/http_response_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using namespace http_limits;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Each byte is taken as the code point of the same value, so 0xE9 becomes the two bytes 0xC3 0xA9.
// The result is valid UTF-8 whatever bytes the server sent.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Bytes up to and including the delimiter, removed from the buffer; nullopt while more must come.
std::optional<std::string> readUntil(ByteBuffer& buffer, std::string_view delimiter, std::size_t cap, bool ended) {
  // The cap covers the bytes before the delimiter. It is checked both while the delimiter is
  // missing, which stops the buffer from growing without end, and once it is found, as one large
  // piece may bring an overlong line together with its end.
  const auto at = findDelimiter(buffer.view(), delimiter);
  if (!at) {
    if (buffer.size() > cap) {
      throw FormatException("HTTP response framing: readUntil exceeded " + std::to_string(cap) +
                            " bytes before delimiter (have " + std::to_string(buffer.size()) + "); refusing to grow");
    }
    if (ended) throw FormatException("HTTP response framing: socket closed before delimiter");
    return std::nullopt;
  }
  if (*at > cap) {
    throw FormatException("HTTP response framing: readUntil delimiter found at " + std::to_string(*at) +
                          " bytes which exceeds the " + std::to_string(cap) + "-byte prefix cap");
  }
  return buffer.take(*at + delimiter.size());
}

// Consumes nothing, so on false the bytes stay in the buffer for the next call; with the stream
// ended, a shortfall is an error.
bool haveExactly(const ByteBuffer& buffer, std::size_t n, bool ended) {
  if (buffer.size() >= n) return true;
  if (ended) {
    throw FormatException("HTTP response framing: socket closed after " + std::to_string(buffer.size()) + "/" +
                          std::to_string(n) + " bytes");
  }
  return false;
}

// "HTTP/(\d+\.?\d*)\s+(\d+)" anywhere in the line: the version and the status digits.
std::optional<std::pair<std::string, std::string>> matchStatusLine(std::string_view line) {
  auto digits = [&](std::size_t at) {
    std::size_t end = at;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return end;
  };
  // "HTTP/1.1 200 OK" gives "1.1" and "200". A place where the version, the space or the status
  // digits are missing is skipped and the search goes on after it.
  for (std::size_t p = line.find("HTTP/"); p != std::string_view::npos; p = line.find("HTTP/", p + 1)) {
    const std::size_t v = p + 5;
    std::size_t end = digits(v);
    if (end == v) continue;
    // Backtracking of the pattern: "\.?\d*" may give back digits, but "\s+" must follow some split.
    if (end < line.size() && line[end] == '.') end = digits(end + 1);
    std::size_t s = end;
    while (s < line.size() && isSpace(static_cast<unsigned char>(line[s]))) ++s;
    if (s == end) continue;
    const std::size_t code = digits(s);
    if (code == s) continue;
    return std::pair(std::string(line.substr(v, end - v)), std::string(line.substr(s, code - s)));
  }
  return std::nullopt;
}

// from_chars takes no leading plus sign, so one is removed first. The whole text must be used:
// "12x", an empty text and a value too large for T give none. A minus sign is accepted for signed
// types, so callers that need a length check for negatives.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The framing reads the last line of a repeated header, as it always has.
std::optional<std::string> lastHeaderValue(const HttpHeaderLines& headers, std::string_view name) {
  auto values = headerValueIgnoreCase(headers, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.back());
}

}  // namespace

std::optional<std::size_t> findDelimiter(std::string_view buffer, std::string_view delimiter) {
  const auto at = buffer.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool HttpResponseParser::parseHead(ByteBuffer& buffer, bool ended) {
  auto raw = readUntil(buffer, kHeadEnd, kMaxHead, ended);
  if (!raw) return false;
  // Dropping the blank line here leaves the last header line without a CRLF, which the split below
  // takes as the end.
  raw->resize(raw->size() - kHeadEnd.size());
  const std::string head = latin1ToUtf8(*raw);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = head.find(kCrlf, start);
    lines.push_back(std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + kCrlf.size();
  }
  if (lines.empty()) throw FormatException("HTTP response missing status line");
  const auto statusLine = matchStatusLine(lines[0]);
  const auto status = statusLine ? parseNumber<int>(statusLine->second, 10) : std::nullopt;
  if (!status) throw FormatException("Invalid HTTP status line: " + std::string(lines[0]));

  // Clears what an interim answer left behind, so its headers do not mix with those of the final
  // one.
  response_ = {};
  response_.status = *status;
  std::optional<std::string> contentLength;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // A line with no colon or with nothing before it is skipped rather than refused.
    if (lines[i].empty() || colon == 0 || colon == std::string_view::npos) continue;
    std::string name = lowerAscii(trim(lines[i].substr(0, colon)));
    std::string value(trim(lines[i].substr(colon + 1)));
    if (name == "content-length") {
      // Two different lengths make the body boundary ambiguous (a request smuggling vector).
      if (contentLength && *contentLength != value) {
        throw FormatException("HTTP response has differing Content-Length headers; refusing to parse");
      }
      contentLength = value;
    }
    response_.headers.emplace_back(std::move(name), std::move(value));
  }

  const std::string connection = lowerAscii(lastHeaderValue(response_.headers, "connection").value_or(""));
  bool close = connection == "close";
  // Looks for "close" as a whole item of the comma-separated list, so "keep-alive, close" closes.
  // At the last item min turns npos into the length, and start then moves past the end and stops
  // the loop.
  for (std::size_t start = 0; !close && start <= connection.size();) {
    const auto comma = std::min(connection.find(',', start), connection.size());
    close = trim(std::string_view(connection).substr(start, comma - start)) == "close";
    start = comma + 1;
  }
  // HTTP/1.0 closes unless keep-alive is named; other versions stay open unless close is named.
  const bool http10 = statusLine->first.rfind("1.0", 0) == 0;
  response_.keepAlive = !close && (!http10 || connection.find("keep-alive") != std::string::npos);
  return true;
}

void HttpResponseParser::startBody() {
  const int status = response_.status;
  if (status == 101) {
    // The connection now speaks another protocol: never reuse it for HTTP.
    response_.keepAlive = false;
    state_ = State::done;
    return;
  }
  // These answers have no body whatever their headers say. Deciding this before the length is read
  // keeps a HEAD answer with a Content-Length from waiting for bytes that never come.
  if (headRequest_ || (status >= 100 && status <= 199) || status == 204 || status == 304) {
    state_ = State::done;
    return;
  }
  const std::string te = lowerAscii(lastHeaderValue(response_.headers, "transfer-encoding").value_or(""));
  const auto cl = lastHeaderValue(response_.headers, "content-length");
  const bool chunked = te.find("chunked") != std::string::npos;
  if (chunked && cl) {
    throw FormatException(
        "HTTP response has both Transfer-Encoding: chunked AND Content-Length — RFC 7230 §3.3.3 rule 3 (possible "
        "smuggling); refusing to parse");
  }
  if (chunked) {
    state_ = State::chunkSize;
  } else if (!cl) {
    // With no length given the body runs until the peer closes, so the connection cannot carry
    // another response.
    response_.keepAlive = false;
    bodyEndsAtClose_ = true;
    state_ = State::toClose;
  } else {
    const auto n = parseNumber<std::int64_t>(trim(*cl), 10);
    if (!n || *n < 0) throw FormatException("Invalid Content-Length: " + *cl);
    // Refused before the body is awaited, so an oversized one is not buffered. Counting mode
    // stores nothing and has no such cap.
    if (!counting_ && static_cast<std::uint64_t>(*n) > kMaxBody) {
      throw FormatException("Content-Length " + std::to_string(*n) + " exceeds cap " + std::to_string(kMaxBody));
    }
    // pending_ falls as counted bytes arrive, while segment_ keeps the full length for the error
    // text.
    pending_ = segment_ = static_cast<std::size_t>(*n);
    state_ = pending_ == 0 ? State::done : State::fixed;
  }
}

// Uses up whatever has arrived instead of waiting for the whole segment. With 10 bytes pending and
// 4 in the buffer it counts 4, leaves 6 pending and returns false.
bool HttpResponseParser::takeCounted(ByteBuffer& buffer, bool ended) {
  const std::size_t n = std::min(pending_, buffer.size());
  buffer.consume(n);
  pending_ -= n;
  bodyBytes_ += n;
  if (pending_ == 0) return true;
  if (ended) {
    throw FormatException("HTTP response framing: socket closed after " + std::to_string(segment_ - pending_) + "/" +
                          std::to_string(segment_) + " bytes");
  }
  return false;
}

// Returns true once the response is complete, and again on later calls. Bytes after the response
// stay in the buffer, except when the body runs to the close and takes them all.
bool HttpResponseParser::advance(ByteBuffer& buffer, bool ended) {
  for (;;) {
    switch (state_) {
      case State::head:
        if (!parseHead(buffer, ended)) return false;
        startBody();
        // An interim answer (100 Continue, 103 Early Hints) precedes the real one on the same stream.
        if (response_.status >= 100 && response_.status <= 199 && response_.status != 101) {
          // startBody has marked the interim answer done; going back to the head state makes the
          // loop read the next head. A 101 is left done, since what follows it is no longer HTTP.
          state_ = State::head;
        }
        break;
      case State::chunkSize: {
        const auto line = readUntil(buffer, kCrlf, kMaxLine, ended);
        if (!line) return false;
        const std::string_view text = std::string_view(*line).substr(0, line->size() - kCrlf.size());
        if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x80; })) {
          throw FormatException("Chunked encoding: size line is not ASCII");
        }
        // Chunk extensions after a semicolon are ignored and the size is hexadecimal: "1a;x=y"
        // means 26 bytes.
        const std::string_view sizeText = trim(text.substr(0, text.find(';')));
        if (sizeText.empty()) throw FormatException("Chunked encoding: empty size line");
        const auto size = parseNumber<std::int64_t>(sizeText, 16);
        if (!size || *size < 0) throw FormatException("Chunked encoding: bad chunk size \"" + std::string(sizeText) + "\"");
        // A zero size marks the end of the data; trailer lines up to a blank line still follow.
        if (*size == 0) {
          trailers_ = 0;
          state_ = State::trailer;
          break;
        }
        // Checks the total before the chunk's data is awaited, so many small chunks cannot pass
        // the cap together.
        if (!counting_ && response_.body.size() + static_cast<std::uint64_t>(*size) > kMaxBody) {
          throw FormatException("Chunked body would exceed cap " + std::to_string(kMaxBody) + " (have " +
                                std::to_string(response_.body.size()) + ", +" + std::to_string(*size) + " requested)");
        }
        pending_ = segment_ = static_cast<std::size_t>(*size);
        state_ = State::chunkData;
        break;
      }
      case State::chunkData:
        if (counting_) {
          if (!takeCounted(buffer, ended)) return false;
          state_ = State::chunkEnd;
          break;
        }
        // When the body is kept, a chunk is appended in one piece, so a partial one waits in the
        // buffer.
        if (!haveExactly(buffer, pending_, ended)) return false;
        response_.body.append(buffer.view().substr(0, pending_));
        bodyBytes_ += pending_;
        buffer.consume(pending_);
        state_ = State::chunkEnd;
        break;
      case State::chunkEnd:
        if (!haveExactly(buffer, 2, ended)) return false;
        if (buffer.view().substr(0, 2) != kCrlf) throw FormatException("Chunked encoding: missing CRLF after chunk data");
        buffer.consume(2);
        state_ = State::chunkSize;
        break;
      case State::trailer: {
        const auto line = readUntil(buffer, kCrlf, kMaxLine, ended);
        if (!line) return false;
        // readUntil returns the line with its CRLF, so a blank line equals kCrlf. Other trailer
        // lines are counted and dropped.
        if (*line == kCrlf) {
          state_ = State::done;
          break;
        }
        // Unread trailer lines would be served as the next response: refuse instead of stopping early.
        if (++trailers_ > kMaxTrailers) {
          throw FormatException("Chunked encoding: more than " + std::to_string(kMaxTrailers) +
                                " trailer lines; refusing to parse");
        }
        break;
      }
      case State::fixed:
        if (counting_) {
          if (!takeCounted(buffer, ended)) return false;
          state_ = State::done;
          break;
        }
        if (!haveExactly(buffer, pending_, ended)) return false;
        bodyBytes_ += pending_;
        response_.body = buffer.take(pending_);
        state_ = State::done;
        break;
      case State::toClose:
        if (counting_) {
          bodyBytes_ += buffer.size();
          buffer.clear();
          if (!ended) return false;
          state_ = State::done;
          break;
        }
        // Checked on each call, before the end of the stream is known, so the buffer cannot keep
        // growing while the peer stays connected.
        if (buffer.size() > kMaxBody) {
          throw FormatException("HTTP response framing: body read to close exceeds cap " + std::to_string(kMaxBody) +
                                " bytes");
        }
        if (!ended) return false;
        bodyBytes_ += buffer.size();
        response_.body = buffer.take(buffer.size());
        state_ = State::done;
        break;
      case State::done:
        return true;
    }
  }
}

}  // namespace kq
