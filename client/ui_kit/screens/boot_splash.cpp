#include "client/ui_kit/screens/boot_splash.h"

#include <algorithm>
#include <cmath>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/theme/branding_theme.h"

namespace kq {
namespace {

// The splash keeps one look whatever the theme: it shows before a theme is built.
constexpr QRgb kSplashBackground = 0xFF0B0D11;
constexpr QRgb kSplashName = 0xFFF4F6F8;
constexpr int kMarkSide = 48;

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

}  // namespace

const BrandingTheme& BootSplash::defaultBranding() { return BrandingTheme::instance(); }

std::string BootSplash::displayName(const BrandingTheme& branding) {
  const std::string name = trimmed(branding.appName().value_or(""));
  return name.empty() ? std::string("bramo") : name;
}

BootSplash::BootSplash(QWidget* parent, const BrandingTheme& branding, QString iconPath)
    : QWidget(parent), name_(QString::fromStdString(displayName(branding))) {
  setObjectName(QStringLiteral("boot_splash"));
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
  auto* mark = new BrandMark(BrandMark::logoUrlOf(branding), name_.toStdString(), block, std::move(iconPath));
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
  nameLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  nameLabel_->setMinimumHeight(static_cast<int>(std::ceil(28 * 1.1)));
  row->addWidget(nameLabel_, 1);
  block_ = block;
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
  constexpr int kPadding = 24, kGap = 14;
  const int room = std::max(0, width() - 2 * kPadding);
  const int blockWidth = std::min(room, kMarkSide + kGap + nameWidth_);
  const int blockHeight = std::max(kMarkSide, nameLabel_->minimumHeight());
  block_->setGeometry((width() - blockWidth) / 2, (height() - blockHeight) / 2, blockWidth, blockHeight);
  const int available = std::max(0, blockWidth - kMarkSide - kGap);
  nameLabel_->setText(nameLabel_->fontMetrics().elidedText(name_, Qt::ElideRight, available));
}

}  // namespace kq
