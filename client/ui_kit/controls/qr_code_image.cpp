/*
 * Encodes text with libqrencode and paints the resulting modules into a square image, scaled to
 * the space inside the margin.
 */
#include "client/ui_kit/controls/qr_code_image.h"

#include <qrencode.h>

#include <QtGui/QPainter>

namespace kq {

namespace {

QRecLevel eccLevel(QrErrorCorrection level) {
  switch (level) {
    case QrErrorCorrection::medium: return QR_ECLEVEL_M;
    case QrErrorCorrection::quartile: return QR_ECLEVEL_Q;
    case QrErrorCorrection::high: return QR_ECLEVEL_H;
    case QrErrorCorrection::low: break;
  }
  return QR_ECLEVEL_L;
}

}  // namespace

QImage renderQrCode(const std::string& text, int size, int margin, QrErrorCorrection level) {
  // Version 0 lets the library choose the symbol size. The result belongs to this function until
  // QRcode_free.
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, eccLevel(level));
  if (!code) return {};
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(Qt::white);
  const int width = code->width;
  // Often fractional: size 200, margin 10 and 21 modules give 180 / 21 = 8.57. The first module
  // then spans 10 to 19 and the second 19 to 27, so widths differ by a pixel but edges are shared.
  const double module = static_cast<double>(size - 2 * margin) / width;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit tells black from white; the higher bits describe the module's role.
      if (!(code->data[y * width + x] & 1)) continue;
      // Whole-pixel edges, so neighbouring modules meet without seams.
      const int left = margin + static_cast<int>(x * module + 0.5);
      const int top = margin + static_cast<int>(y * module + 0.5);
      const int right = margin + static_cast<int>((x + 1) * module + 0.5);
      const int bottom = margin + static_cast<int>((y + 1) * module + 0.5);
      painter.drawRect(left, top, right - left, bottom - top);
    }
  }
  painter.end();
  QRcode_free(code);
  return image;
}

}  // namespace kq
