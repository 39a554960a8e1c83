#pragma once
// A rule blob body as it arrives: gzip inflated here, and the inflated size held against the limit
// piece by piece, so an oversized or highly compressed body is refused before it is held in full.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kq {

class BlobBodyReader {
 public:
  BlobBodyReader(std::size_t limit, bool gzip);
  ~BlobBodyReader();
  BlobBodyReader(const BlobBodyReader&) = delete;
  BlobBodyReader& operator=(const BlobBodyReader&) = delete;

  // False once the body has passed the limit; nothing more is inflated or kept then. HttpException
  // "rule blob body: corrupt gzip stream" for gzip that does not inflate.
  bool append(std::string_view piece);
  // Bytes counted so far (inflated); past the limit by less than one inflation step once refused.
  std::size_t received() const { return received_; }
  // The whole body. HttpException "rule blob body: truncated gzip stream" when the gzip stream did
  // not end.
  std::vector<std::uint8_t> finish();

 private:
  struct Inflater;
  bool keep(const std::uint8_t* bytes, std::size_t size);

  std::size_t limit_;
  std::size_t received_ = 0;
  std::vector<std::uint8_t> body_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace kq
