#include "client/lanes/lane_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kq {

namespace {

constexpr std::size_t kSlice = 4096;

// Keeps chunks while the total stays within the limit; once a chunk would pass it, nothing more.
class BoundedSink {
 public:
  explicit BoundedSink(std::size_t limit) : limit_(limit) {}
  void add(const char* bytes, std::size_t size) {
    if (exceeded_) return;
    if (size > limit_ - collected_.size()) {
      exceeded_ = true;
      return;
    }
    // Room for the whole limit at once: growing by doubling would hold the old and the new buffer
    // together, up to one and a half times the limit.
    if (collected_.capacity() < limit_) collected_.reserve(limit_);
    collected_.append(bytes, size);
  }
  bool exceeded() const { return exceeded_; }
  std::string take() { return std::move(collected_); }

 private:
  std::size_t limit_;
  std::string collected_;
  bool exceeded_ = false;
};

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> inflateGzipWithin(std::string_view gzip, std::size_t limit) {
  Inflater inflater;
  if (!inflater.ok()) return std::nullopt;
  z_stream& stream = inflater.stream();
  BoundedSink sink(limit);
  std::array<char, kSlice> out{};
  bool ended = false;
  std::size_t offset = 0;
  while (offset < gzip.size() && !ended && !sink.exceeded()) {
    const std::size_t slice = std::min(kSlice, gzip.size() - offset);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + offset));
    stream.avail_in = static_cast<uInt>(slice);
    offset += slice;
    // Until the slice is used up and zlib holds no output back (a full buffer may leave some).
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      sink.add(out.data(), out.size() - stream.avail_out);
    } while (!ended && !sink.exceeded() && (stream.avail_in > 0 || stream.avail_out == 0));
    // Input left over after the member's end is not part of the artefact.
    if (ended && (stream.avail_in > 0 || offset < gzip.size())) return std::nullopt;
  }
  if (!ended || sink.exceeded()) return std::nullopt;
  return sink.take();
}

}  // namespace kq
