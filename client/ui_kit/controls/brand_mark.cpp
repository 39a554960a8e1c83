/*
 * Decides once, in the constructor, between a decoded icon and a letter tile, and paints whichever
 * came out. The logo address is only tested: a web address leads to reading the image at iconPath,
 * while no web address or a failed read leaves icon_ null and the letter label is built instead.
 * paintEvent and showsIcon both read the outcome from icon_, so nothing else records the choice.
 */
#include "client/ui_kit/controls/brand_mark.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QUrl>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>

#include "client/ui_kit/theme/branding_theme.h"

namespace kq {

bool BrandMark::isWebLogo(const std::optional<std::string>& logoUrl) {
  if (!logoUrl) return false;
  const QUrl url(QString::fromStdString(*logoUrl).trimmed(), QUrl::StrictMode);
  // A relative address such as "logo.png" has no scheme to judge, and StrictMode turns malformed
  // ones invalid, so both count as no web logo.
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == u"https" || scheme == u"http";
}

QString BrandMark::letter(const std::string& name) {
  const QString text = QString::fromStdString(name).trimmed();
  if (text.isEmpty()) return QStringLiteral("R");
  // A whole code point: a character outside the basic plane is a surrogate pair.
  const char32_t first = text.at(0).isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate()
                             ? QChar::surrogateToUcs4(text.at(0), text.at(1))
                             : text.at(0).unicode();
  // This maps one code point to one, so a letter without a single capital, such as "ß", stays as
  // it is.
  const char32_t upper = QChar::toUpper(first);
  return QString::fromUcs4(&upper, 1);
}

int BrandMark::decodeSide(qreal devicePixelRatio, int side) {
  // Rounding up keeps a fractional ratio from decoding too small: 48 at 1.3 is 62.4 and gives 63.
  // At ratio 12 the 576 is cut to 512.
  const double decoded = std::ceil(side * devicePixelRatio);
  return static_cast<int>(std::clamp(decoded, 2.0, 512.0));
}

QString BrandMark::appIconPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets/icons/app_icon.png"));
}

std::optional<std::string> BrandMark::logoUrlOf(const BrandingTheme& branding) {
  if (!branding.branding()) return std::nullopt;
  return branding.branding()->logoUrl;
}

BrandMark::BrandMark(std::optional<std::string> logoUrl, const std::string& name, QWidget* parent, QString iconPath,
                     Look look)
    : QWidget(parent), look_(std::move(look)) {
  setFixedSize(look_.side, look_.side);
  if (isWebLogo(logoUrl)) {
    setObjectName(look_.keyPrefix + QStringLiteral("_logo"));
    // Decoded once, at the size it is drawn, so nothing waits for a first frame; a failed load
    // leaves the letter tile.
    QImageReader reader(iconPath);
    const int side = decodeSide(devicePixelRatioF(), look_.side);
    const QSize source = reader.size();
    // The size must be set before read(). A 1024×512 source with side 48 is decoded as 48×24; if
    // the size can't be read from the file, the image is decoded unscaled.
    if (source.isValid()) reader.setScaledSize(source.scaled(side, side, Qt::KeepAspectRatio));
    reader.setQuality(50);
    icon_ = reader.read();
    // Lets paintEvent work in logical units: 96 pixels at ratio 2 count as 48.
    if (!icon_.isNull()) icon_.setDevicePixelRatio(devicePixelRatioF());
  }
  // A failed read gets here too, and the fallback name then replaces the "_logo" name set above.
  if (!icon_.isNull()) return;
  setObjectName(look_.keyPrefix + QStringLiteral("_fallback_surface"));
  letter_ = new QLabel(letter(name), this);
  letter_->setObjectName(look_.keyPrefix + QStringLiteral("_fallback"));
  letter_->setAlignment(Qt::AlignCenter);
  letter_->setGeometry(rect());
  letter_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont font = letter_->font();
  font.setPixelSize(look_.letterPixelSize);
  font.setWeight(static_cast<QFont::Weight>(look_.letterWeight));
  letter_->setFont(font);
  // A sheet rule, so the app's own rules for labels cannot recolour it.
  letter_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                             .arg(QString::fromStdString(look_.letter.hex())));
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), look_.radius, look_.radius);
  painter.setClipPath(clip);
  if (!icon_.isNull()) {
    // Fitted inside, never cropped.
    const QSizeF shown = icon_.deviceIndependentSize().scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // Centres the fitted icon: one shown as 48×24 in a 48 square starts at y = 12.
    const QRectF target((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(), shown.height());
    painter.drawImage(target, icon_);
    return;
  }
  painter.fillRect(rect(), QColor::fromRgba(look_.tile.argb));
}

}  // namespace kq
