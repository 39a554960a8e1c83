/*
 * Builds and paints the start-up brand block: a square tile and a name, centred on a fixed dark
 * background. The BootSplash constructor reads the name and logo address from the branding once,
 * creates a BrandMark and a label inside one block widget, and measures the full name. Later
 * resizes only move the block and shorten the label again, through elide(). BrandMark settles on
 * icon or letter while it is constructed, and painting just reads that choice. The form of the
 * logo address picks the icon; nothing is downloaded.
 */
#include "client/shell/ui/screens/boot_splash.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QUrl>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/shell/theme/branding_theme.h"

namespace kq {
namespace {

// The splash keeps one look whatever the theme: it shows before a theme is built.
constexpr QRgb kSplashBackground = 0xFF0B0D11;
constexpr QRgb kSplashName = 0xFFF4F6F8;
constexpr QRgb kTileSurface = 0xFF5B59C9;

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

bool BrandMark::isWebLogo(const std::optional<std::string>& logoUrl) {
  if (!logoUrl) return false;
  // Strict parsing rejects malformed text instead of repairing it, so surrounding spaces have to
  // go first.
  const QUrl url(QString::fromStdString(*logoUrl).trimmed(), QUrl::StrictMode);
  // An address without a scheme, such as "example.com/logo.png", parses as relative and is refused
  // here.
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
  // Maps one code point to one code point, so "ß" stays "ß" rather than growing to "SS" and the
  // tile gets a single character.
  const char32_t upper = QChar::toUpper(first);
  return QString::fromUcs4(&upper, 1);
}

int BrandMark::decodeSide(qreal devicePixelRatio) {
  // A ratio of 1.25 gives 60 and 1.1 gives 52.8, rounded up to 53. A ratio of 11 would give 528
  // and is held at 512.
  const double side = std::ceil(kSide * devicePixelRatio);
  return static_cast<int>(std::clamp(side, 2.0, 512.0));
}

QString BrandMark::appIconPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets/icons/app_icon.png"));
}

BrandMark::BrandMark(std::optional<std::string> logoUrl, const std::string& name, QWidget* parent, QString iconPath)
    : QWidget(parent), letter_(letter(name)) {
  setFixedSize(kSide, kSide);
  if (isWebLogo(logoUrl)) {
    setObjectName(QStringLiteral("boot_brand_logo"));
    // Decoded once, at the size it is drawn, so nothing waits for a first frame; a failed load
    // leaves the letter tile.
    QImageReader reader(iconPath);
    const int side = decodeSide(devicePixelRatioF());
    const QSize source = reader.size();
    // An unknown source size skips the scaling and the image is decoded at full size. Otherwise
    // the aspect ratio is kept: a 200 × 100 source with side 96 is decoded at 96 × 48.
    if (source.isValid()) reader.setScaledSize(source.scaled(side, side, Qt::KeepAspectRatio));
    reader.setQuality(50);
    icon_ = reader.read();
    if (!icon_.isNull()) icon_.setDevicePixelRatio(devicePixelRatioF());
  }
  // Also reached when a web logo was named but the icon could not be read, and then replaces the
  // object name set above.
  if (icon_.isNull()) setObjectName(QStringLiteral("boot_brand_fallback_surface"));
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 14, 14);
  painter.setClipPath(clip);
  if (!icon_.isNull()) {
    // Fitted inside, never cropped.
    const QSizeF shown = (icon_.deviceIndependentSize()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // Centres the shorter side: an image shown at 48 × 24 starts 12 px from the top.
    const QRectF target((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(), shown.height());
    painter.drawImage(target, icon_);
    return;
  }
  painter.fillRect(rect(), QColor::fromRgba(kTileSurface));
  QFont font = this->font();
  font.setPixelSize(22);
  font.setWeight(QFont::ExtraBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(rect(), Qt::AlignCenter, letter_);
}

const BrandingTheme& BootSplash::defaultBranding() { return BrandingTheme::instance(); }

std::string BootSplash::displayName(const BrandingTheme& branding) {
  const std::string name = trimmed(branding.appName().value_or(""));
  return name.empty() ? std::string("bramo") : name;
}

// Missing branding and a missing entry both give no address, which leads BrandMark to the letter
// tile.
std::optional<std::string> BootSplash::logoUrl(const BrandingTheme& branding) {
  if (!branding.branding()) return std::nullopt;
  const auto it = branding.branding()->find("logo_url");
  if (it == branding.branding()->end()) return std::nullopt;
  return it->second;
}

BootSplash::BootSplash(QWidget* parent, const BrandingTheme& branding, QString iconPath)
    : QWidget(parent), name_(QString::fromStdString(displayName(branding))) {
  setObjectName(QStringLiteral("boot_splash"));
  // Without this a child widget would show its parent's background instead of the palette colour
  // set below.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(kSplashBackground));
  setPalette(palette);

  auto* block = new QWidget(this);
  block->setObjectName(QStringLiteral("boot_brand_block"));
  // One element for assistive technology, named by the brand.
  block->setAccessibleName(name_);
  auto* row = new QHBoxLayout(block);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto* mark = new BrandMark(logoUrl(branding), name_.toStdString(), block, std::move(iconPath));
  row->addWidget(mark);
  nameLabel_ = new QLabel(block);
  nameLabel_->setObjectName(QStringLiteral("boot_brand_name"));
  nameLabel_->setTextFormat(Qt::PlainText);
  QFont font = nameLabel_->font();
  font.setPixelSize(28);
  font.setWeight(QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
  nameLabel_->setFont(font);
  // A sheet rule, so the app's own rules for labels cannot recolour it.
  nameLabel_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                .arg(QColor::fromRgba(kSplashName).name()));
  // The label's text must not demand width of its own; it takes what the block leaves beside the
  // tile.
  nameLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  nameLabel_->setMinimumHeight(static_cast<int>(std::ceil(28 * 1.1)));
  row->addWidget(nameLabel_, 1);
  block_ = block;
  // Measured from the full name, because the label's text may later be a shortened one. elide()
  // needs this and block_ set first.
  nameWidth_ = QFontMetrics(font).horizontalAdvance(name_) + 2;
  elide();
}

void BootSplash::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elide();
}

// Centred with 24 px on either side at least; the name on one line, ending in an ellipsis when
// the row is too narrow.
void BootSplash::elide() {
  // kGap has to equal the row spacing set in the constructor, or the name gets the wrong width.
  constexpr int kPadding = 24, kGap = 14;
  const int room = std::max(0, width() - 2 * kPadding);
  // With a width of 300 the room is 252. A name 250 wide would need 312, so the block takes 252 at
  // x = 24 and leaves 190 for the name.
  const int blockWidth = std::min(room, BrandMark::kSide + kGap + nameWidth_);
  const int blockHeight = std::max(BrandMark::kSide, nameLabel_->minimumHeight());
  block_->setGeometry((width() - blockWidth) / 2, (height() - blockHeight) / 2, blockWidth, blockHeight);
  const int available = std::max(0, blockWidth - BrandMark::kSide - kGap);
  // Shortened from name_ rather than from the current label, so the full name returns when the
  // window widens.
  nameLabel_->setText(nameLabel_->fontMetrics().elidedText(name_, Qt::ElideRight, available));
}

}  // namespace kq
