/*
 * Makes encoded pictures and junk bytes in memory and inspects encoded bytes again, so image tests
 * need no files on disk. The two PNG makers fill a QImage row by row and share one in-memory
 * encoder, while the two readers wrap the given bytes in a read-only buffer for QImageReader.
 */
#include "client/support/testing/chat_image_fixtures.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <cmath>
#include <random>

namespace kq::test {
namespace {

std::string encodePng(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out.toStdString();
}

}  // namespace

std::string picturePng(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = qRgb(x * 255 / width, y * 255 / height, 128);
  }
  return encodePng(image);
}

// For 300000 bytes, 100000 pixels are needed, the root rounds up to 317 and the extra one gives a
// side of 318, so 303372 raw bytes. The fixed seed makes each run produce the same noise.
std::string noisePng(std::size_t bytes) {
  // Three bytes of noise a pixel, a little added for the format's framing.
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(bytes) / 3.0))) + 1;
  QImage image(side, side, QImage::Format_RGB888);
  std::mt19937 random(7);
  for (int y = 0; y < side; ++y) {
    // QImage pads rows to four bytes, so each row start must come from scanLine: 318 pixels fill
    // 954 bytes but take 956.
    uchar* line = image.scanLine(y);
    for (int x = 0; x < side * 3; ++x) line[x] = static_cast<uchar>(random());
  }
  return encodePng(image);
}

std::string notAnImage(std::size_t bytes) {
  std::string out(bytes, '\0');
  // The modulus is the text's nine characters, which keeps the literal's closing NUL out of the
  // output.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>("no image "[i % 9]);
  return out;
}

QSize pictureSize(const std::string& bytes) {
  QByteArray data = QByteArray::fromStdString(bytes);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QImage image = reader.read();
  return image.isNull() ? QSize() : image.size();
}

std::string pictureFormat(const std::string& bytes) {
  QByteArray data = QByteArray::fromStdString(bytes);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader::imageFormat(&buffer).toStdString();
}

}  // namespace kq::test
