#include "client/routing/downloads/blob_body_reader.h"

#include <zlib.h>

#include <array>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// Output is taken in small steps so that a gzip bomb stops within one step of the limit.
constexpr std::size_t kInflateStep = 65536;

}  // namespace

struct BlobBodyReader::Inflater {
  Inflater() {
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw HttpException("rule blob body: gzip unavailable");
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream stream{};
  bool ended = false;  // the last member ended and nothing followed yet
};

BlobBodyReader::BlobBodyReader(std::size_t limit, bool gzip) : limit_(limit) {
  if (gzip) inflater_ = std::make_unique<Inflater>();
}

BlobBodyReader::~BlobBodyReader() = default;

bool BlobBodyReader::keep(const std::uint8_t* bytes, std::size_t size) {
  received_ += size;
  if (received_ > limit_) return false;
  body_.insert(body_.end(), bytes, bytes + size);
  return true;
}

bool BlobBodyReader::append(std::string_view piece) {
  if (received_ > limit_) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  if (!inflater_) return keep(bytes, piece.size());
  if (piece.empty()) return true;

  z_stream& z = inflater_->stream;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(piece.size());
  std::array<std::uint8_t, kInflateStep> out;
  for (;;) {
    if (inflater_->ended) {
      if (z.avail_in == 0) break;
      // Another gzip member follows the one that ended.
      if (inflateReset(&z) != Z_OK) throw HttpException("rule blob body: corrupt gzip stream");
      inflater_->ended = false;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw HttpException("rule blob body: corrupt gzip stream");
    const std::size_t produced = out.size() - z.avail_out;
    if (produced > 0 && !keep(out.data(), produced)) return false;
    if (status == Z_STREAM_END) {
      inflater_->ended = true;
      continue;
    }
    // Room left in the output: the input is used up and nothing more is pending.
    if (z.avail_out != 0) break;
  }
  return true;
}

std::vector<std::uint8_t> BlobBodyReader::finish() {
  if (inflater_ && !inflater_->ended) throw HttpException("rule blob body: truncated gzip stream");
  return std::move(body_);
}

}  // namespace kq
