// Chat image bytes of any shape at any view size: decoding gives an image within the size bound or a
// FormatException, never a crash, a leak or a full-size allocation of a forged header. The shrink
// step before a send gives the bytes back unchanged or a JPEG of at most 1920 pixels a side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/support/ui/cs_chat_full_image.h"
#include "client/support/ui/cs_chat_image_shrink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first four bytes are the view size, signed so that sides below 1 are reached too.
  const auto side = [data](std::size_t at) { return static_cast<std::int16_t>(data[at] << 8 | data[at + 1]); };
  const QSize view(side(0), side(2));
  kq::CsChatFullImage image(QByteArray(reinterpret_cast<const char*>(data + 4), static_cast<qsizetype>(size - 4)), view);
  try {
    const QImage decoded = image.decode();
    // Within four times the view's area, up to the rounding of each side.
    const std::int64_t w = decoded.width(), h = decoded.height();
    const std::int64_t limit = std::int64_t{std::max(view.width(), 1)} * std::max(view.height(), 1) * 4;
    if (w > kq::CsChatFullImage::kMaxSide || h > kq::CsChatFullImage::kMaxSide || w * h > limit + w + h) std::abort();
  } catch (const kq::FormatException&) {
  }
  const std::string bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::string shrunk = kq::shrinkChatImage(bytes);
  if (shrunk != bytes) {
    const QImage sent = QImage::fromData(QByteArray::fromStdString(shrunk), "JPEG");
    if (sent.isNull() || sent.width() > kq::kChatImageMaxSide || sent.height() > kq::kChatImageMaxSide) std::abort();
  }
  return 0;
}
