/*
 * Reads an image's header, checks it, derives a target size from the header and the view, and only
 * then asks the codec for pixels. Hash and debug label use the address of the shared bytes, in
 * step with the key's equality, so neither walks the contents.
 */
#include "client/support/ui/cs_chat_full_image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QtCore/QBuffer>
#include <QtGui/QImageReader>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

std::int64_t identityOf(const QByteArray& bytes) {
  // The mask keeps the low 62 bits, so the printed number is never negative.
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(bytes.constData()) & 0x3fffffffffffffffULL);
}

std::string sizeText(QSize size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }

}  // namespace

size_t qHash(const CsChatFullImageKey& key, size_t seed) {
  return qHashMulti(seed, reinterpret_cast<quintptr>(key.bytes.constData()), key.bytes.size(), key.viewSize.width(),
                    key.viewSize.height());
}

CsChatFullImage::CsChatFullImage(QByteArray bytes, QSize viewSize) : key_{std::move(bytes), viewSize} {}

QString CsChatFullImage::debugLabel() const {
  return QStringLiteral("CsChatFullImage(%1)").arg(identityOf(key_.bytes));
}

QSize CsChatFullImage::decodeSize(QSize image, QSize view) {
  const double w = std::max(image.width(), 0);
  const double h = std::max(image.height(), 0);
  const double limit = static_cast<double>(std::max(view.width(), 1)) * std::max(view.height(), 1) * 4.0;
  const double pixels = w * h;
  // Both sides shrink by the square root of the area ratio, which keeps the proportions. An
  // 800x600 image in a 200x150 view has a limit of 120,000 against 480,000 pixels: factor 0.5,
  // decoded at 400x300.
  const double factor = pixels > limit ? std::sqrt(limit / pixels) : 1.0;
  const auto side = [factor](double length) { return std::max(1, static_cast<int>(std::lround(length * factor))); };
  return {side(w), side(h)};
}

QImage CsChatFullImage::decode() const {
  QBuffer buffer;
  buffer.setData(key_.bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty())
    throw FormatException("Cannot decode chat image: " + reader.errorString().toStdString());
  if (size.width() > kMaxSide || size.height() > kMaxSide)
    throw FormatException("Chat image too large: " + sizeText(size));
  // The reader's limit is in MiB, with 0 for no limit, and is widened before the multiplication
  // because 2048 MiB would overflow an int. At 256 MiB, 8192x8192 at four bytes a pixel just fits.
  const std::int64_t limitBytes = static_cast<std::int64_t>(QImageReader::allocationLimit()) * 1024 * 1024;
  if (limitBytes > 0 && static_cast<std::int64_t>(size.width()) * size.height() * 4 > limitBytes)
    throw FormatException("Chat image too large: " + sizeText(size));
  // Always the checked size: a damaged file can decode to more than its header announced (a GIF frame
  // past its logical screen), and the reader then brings it back to the size asked for.
  const QSize target = decodeSize(size, key_.viewSize);
  reader.setScaledSize(target);
  QImage image = reader.read();
  if (image.isNull()) throw FormatException("Cannot decode chat image: " + reader.errorString().toStdString());
  if (image.size() != target) throw FormatException("Chat image too large: " + sizeText(image.size()));
  return image;
}

}  // namespace kq
