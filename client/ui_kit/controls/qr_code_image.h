#pragma once
// QR codes drawn for the screen: the sign-in code and the invite link.
#include <string>

#include <QtGui/QImage>

namespace kq {

enum class QrErrorCorrection { low, medium, quartile, high };

// The QR code of `text` (the smallest version that holds it at the level) as black square modules
// on white, `size` pixels wide with a white `margin` inside. A null image when the text does not
// fit any version.
QImage renderQrCode(const std::string& text, int size, int margin, QrErrorCorrection level = QrErrorCorrection::low);

}  // namespace kq
