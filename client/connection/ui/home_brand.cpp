#include "client/connection/ui/home_brand.h"

#include <cmath>

#include <QtCore/QLocale>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/theme/palettes.h"
#include "client/ui_kit/controls/brand_mark.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {

HomeBrandBar::HomeBrandBar(Kind kind, std::function<void()> onOpenHistory, QString iconPath, QWidget* parent)
    : QWidget(parent), kind_(kind), onOpenHistory_(std::move(onOpenHistory)), iconPath_(std::move(iconPath)) {
  const bool sidebar = kind_ == Kind::sidebar;
  setObjectName(sidebar ? QStringLiteral("sidebar_brand") : QStringLiteral("mobile_home_brand_row"));
  setFixedHeight(52);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  container_ = new QWidget(this);
  if (sidebar) container_->setObjectName(QStringLiteral("sidebar_service_status"));
  outer->addWidget(container_, 1);

  auto* row = new QHBoxLayout(container_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The mobile row wraps the mark once more.
  QWidget* holder = container_;
  QBoxLayout* holderLayout = row;
  if (!sidebar) {
    holder = new QWidget(container_);
    holder->setObjectName(QStringLiteral("mobile_home_brand"));
    holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(holder, 0, Qt::AlignVCenter);
  }
  markSlot_ = new QWidget(holder);
  markSlot_->setObjectName(QStringLiteral("home_brand_mark"));
  auto* slotLayout = new QHBoxLayout(markSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  holderLayout->addWidget(markSlot_, 0, Qt::AlignVCenter);
  name_ = new PlainTextLabel(container_, sidebar ? 2 : 1);
  name_->setObjectName(QStringLiteral("home_brand_name"));
  row->addWidget(name_, 1, Qt::AlignVCenter);

  if (!sidebar) {
    history_ = new QToolButton(this);
    history_->setObjectName(QStringLiteral("mobile_home_history"));
    history_->setFixedSize(48, 48);
    history_->setIconSize(QSize(22, 22));
    history_->setCursor(Qt::PointingHandCursor);
    connect(history_, &QToolButton::clicked, this, [this] {
      if (onOpenHistory_) onOpenHistory_();
    });
    outer->addWidget(history_, 0, Qt::AlignVCenter);
  }
}

void HomeBrandBar::setBrand(const HomeBrand& brand, const QString& accessibleLabel) {
  if (!shown_.update(this, {brand, accessibleLabel})) return;
  const bool sidebar = kind_ == Kind::sidebar;
  const AppPalette palette = AppPalette::of();
  // The mark decodes its icon once: made anew only when the brand or the accent changes.
  const std::string key = brand.appName + '\n' + brand.logoUrl.value_or("") + '\n' + palette.accent.hex();
  if (!mark_ || key != markKey_) {
    markKey_ = key;
    delete mark_;
    const int fontBase = sidebar ? 19 : 17;
    BrandMark::Look look;
    look.side = sidebar ? 32 : 30;
    look.radius = sidebar ? 16 : 9;
    look.letterPixelSize = static_cast<int>(std::lround(0.84 * fontBase));
    look.letterWeight = 700;
    look.tile = palette.accent;
    look.letter = readableTextColor(palette.accent);
    look.keyPrefix = QStringLiteral("home_brand");
    mark_ = new BrandMark(brand.logoUrl, brand.appName, markSlot_, iconPath_, look);
    markSlot_->layout()->addWidget(mark_);
  }
  name_->setFullText(qs(brand.appName));
  styleLabel(name_, palette.textPrimary, sidebar ? 17 : 16, 700);
  if (sidebar) {
    container_->setAccessibleName(accessibleLabel);
  } else {
    history_->setIcon(glyphIcon(Glyph::history, toQColor(palette.textSecondary), 22));
    history_->setToolTip(qs(AppLocalizations::of(locale()).text(TextKey::connectionHistory)));
  }
}

}  // namespace kq
