/*
 * Turns a picture Qt can read into a bounded JPEG by decoding, scaling, flattening and encoding it
 * in one call; when decoding or encoding fails, the caller gets its own bytes back instead of an
 * error.
 */
#include "client/support/ui/cs_chat_image_shrink.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>
#include <QtGui/QPainter>

namespace kq {

std::string shrinkChatImage(const std::string& bytes) {
  // Borrows the string's memory without a copy, so bytes must stay untouched until reading is
  // done.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer input(&data);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);
  QImage image = reader.read();
  if (image.isNull()) return bytes;
  if (image.width() > kChatImageMaxSide || image.height() > kChatImageMaxSide) {
    image = image.width() < image.height() ? image.scaledToHeight(kChatImageMaxSide, Qt::SmoothTransformation)
                                           : image.scaledToWidth(kChatImageMaxSide, Qt::SmoothTransformation);
  }
  if (image.hasAlphaChannel()) {
    // JPEG has no alpha: transparent parts become white, not black.
    QImage flat(image.size(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the white must go in before the picture is drawn
    // over it.
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    image = std::move(flat);
  }
  QByteArray encoded;
  QBuffer output(&encoded);
  output.open(QIODevice::WriteOnly);
  QImageWriter writer(&output, "jpeg");
  writer.setQuality(kChatImageJpegQuality);
  if (!writer.write(image)) return bytes;
  return encoded.toStdString();
}

}  // namespace kq
