/*
 * Compresses a whole text into one gzip body in a single deflate call. Equal input gives equal
 * bytes, so a digest taken from one call fits the body made by another.
 */
#pragma once
// Gzip bodies for lane artefact tests.
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kq::test {

inline std::string gzipBytes(std::string_view raw) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound is large enough for one Z_FINISH call to complete; the surplus is cut off
  // afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(raw.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after deflateEnd, so the stream is released on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace kq::test
