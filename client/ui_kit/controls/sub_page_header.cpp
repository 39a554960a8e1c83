/*
 * Lines up a back button, a title and an optional trailing widget, styled from the palette and
 * text theme at construction. The whole title stays in title_ while the label holds only what
 * fits, so elideTitle can cut afresh from the full text when the title or the width changes.
 */
#include "client/ui_kit/controls/sub_page_header.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

SubPageHeader::SubPageHeader(const QString& title, std::function<void()> onBack, QWidget* trailing,
                             int horizontalPadding, QWidget* parent)
    : QFrame(parent), title_(title) {
  setObjectName(QStringLiteral("sub_page_header"));
  const AppPalette palette = AppPalette::of();
  // The selectors name their objects, so the trailing widget does not inherit these borders. The
  // colour %2 serves twice, for the bottom line and for the button's outline.
  setStyleSheet(QStringLiteral("#sub_page_header { background: %1; border: none; border-bottom: 1px solid %2; }"
                               "#sub_page_back { background: %3; border: 1px solid %2; border-radius: 12px; }")
                    .arg(toQColor(palette.background).name(QColor::HexArgb), toQColor(palette.border).name(QColor::HexArgb),
                         toQColor(palette.raised).name(QColor::HexArgb)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(horizontalPadding, 12, horizontalPadding, 12);
  row->setSpacing(12);
  back_ = new QToolButton(this);
  back_->setObjectName(QStringLiteral("sub_page_back"));
  back_->setFixedSize(48, 48);
  back_->setIconSize(QSize(20, 20));
  back_->setIcon(glyphIcon(Glyph::back, toQColor(palette.textPrimary), 20, layoutDirection() == Qt::RightToLeft));
  back_->setToolTip(QString::fromUtf8(pickZhOrEn(this, "返回", "Back").data()));
  back_->setCursor(Qt::PointingHandCursor);
  // The callback is moved into the connection and may be empty, in which case a click does
  // nothing.
  connect(back_, &QToolButton::clicked, this, [fn = std::move(onBack)] {
    if (fn) fn();
  });
  row->addWidget(back_);
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("sub_page_title"));
  QFont font = titleLabel_->font();
  const TextStyle& titleStyle = currentAppTheme()->text.titleLarge;
  font.setPixelSize(titleStyle.size);
  font.setWeight(static_cast<QFont::Weight>(titleStyle.weight));
  titleLabel_->setFont(font);
  titleLabel_->setTextFormat(Qt::PlainText);  // titles may be node or subscription names
  QPalette textPalette = titleLabel_->palette();
  textPalette.setColor(QPalette::WindowText, toQColor(palette.textPrimary));
  titleLabel_->setPalette(textPalette);
  // Ignored lets the label become narrower than its text; otherwise a long title would hold the
  // header wide instead of being cut.
  titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The stretch gives the title all spare width, which keeps the trailing widget at the far edge.
  row->addWidget(titleLabel_, 1);
  if (trailing) row->addWidget(trailing);
  elideTitle();
}

void SubPageHeader::setTitle(const QString& title) {
  title_ = title;
  elideTitle();
}

void SubPageHeader::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  elideTitle();
}

void SubPageHeader::elideTitle() {
  titleLabel_->setText(titleLabel_->fontMetrics().elidedText(title_, Qt::ElideRight, qMax(0, titleLabel_->width())));
  // Set whether or not the title was cut, so the full text can be read on hover.
  titleLabel_->setToolTip(title_);
}

}  // namespace kq
