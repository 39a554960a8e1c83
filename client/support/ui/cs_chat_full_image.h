#pragma once
// The full-size chat image: its bytes decoded at a size bounded by four times the viewer's area, so
// a large photo never costs more than the screen can show. The key is the very bytes object with the
// view size, so the same image opened again at the same size is found in the viewer's cache.
#include <QtCore/QByteArray>
#include <QtCore/QHashFunctions>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QImage>

namespace kq {

struct CsChatFullImageKey {
  QByteArray bytes;
  QSize viewSize;

  // The same bytes object (shared data), not equal contents: a key costs nothing to make or compare.
  bool operator==(const CsChatFullImageKey& other) const {
    return bytes.constData() == other.bytes.constData() && bytes.size() == other.bytes.size() &&
           viewSize == other.viewSize;
  }
};

size_t qHash(const CsChatFullImageKey& key, size_t seed = 0);

class CsChatFullImage {
 public:
  // Sides of a header beyond this are refused before anything is decoded.
  static constexpr int kMaxSide = 16384;

  CsChatFullImage(QByteArray bytes, QSize viewSize);

  const CsChatFullImageKey& key() const { return key_; }

  // "CsChatFullImage(<identity hash of the bytes>)".
  QString debugLabel() const;

  // The size an image of `image` pixels is decoded at for a view of `view` (sides below 1 count as 1).
  static QSize decodeSize(QSize image, QSize view);

  // Decodes at decodeSize; FormatException for bytes no codec reads, and for a header whose sides
  // or full-size pixel buffer exceed what the reader may allocate (many codecs scale only after
  // decoding at full size).
  QImage decode() const;

 private:
  CsChatFullImageKey key_;
};

}  // namespace kq
