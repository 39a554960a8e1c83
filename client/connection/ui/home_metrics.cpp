/*
 * Shows the connection's figures in a row of three cells and the account warnings as a column of
 * chips. The owner tells both widgets what to show; setCardLook and setChips return early when
 * shown_ reports nothing new. The metric cells are built once and afterwards just restyled or
 * given new text, while the chips are deleted and built again for a new list.
 */
#include "client/connection/ui/home_metrics.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/home_formats.h"
#include "client/connection/ui/home_style.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

// Index 0 is the elapsed time, 1 the upload and 2 the download; kCellKeys and the texts in
// setSample() rely on the same order.
constexpr Glyph kCellGlyphs[3] = {Glyph::timer, Glyph::arrowUp, Glyph::arrowDown};
constexpr const char* kCellKeys[3] = {"home_metric_elapsed", "home_metric_upload", "home_metric_download"};

QString css(Color color) { return QString::fromStdString(color.hex()); }

}  // namespace

HomeMetricsCard::HomeMetricsCard(QWidget* parent) : QFrame(parent) {
  // restyle() selects the card by this name, so the two have to change together.
  setObjectName(QStringLiteral("home_connection_metrics"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(0);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Cells 1 and 2 each put a divider before themselves, filling dividers_[0] and dividers_[1];
      // the first cell has none.
      dividers_[i - 1] = new QFrame(this);
      dividers_[i - 1]->setFixedWidth(1);
      dividers_[i - 1]->setFixedHeight(22);
      row->addWidget(dividers_[i - 1], 0, Qt::AlignVCenter);
    }
    auto* cell = new QWidget(this);
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(6, 0, 6, 0);
    line->setSpacing(6);
    // The stretches on both sides keep icon and figure centred in the cell as the text changes
    // width.
    line->addStretch();
    icons_[i] = new QLabel(cell);
    line->addWidget(icons_[i]);
    values_[i] = new QLabel(cell);
    values_[i]->setObjectName(QString::fromLatin1(kCellKeys[i]));
    values_[i]->setFont(figuresFont(13));
    line->addWidget(values_[i]);
    line->addStretch();
    row->addWidget(cell, 1);
  }
  setSample(std::nullopt);
  // card_ already starts as true, but the fixed height and the style sheets come from this call.
  setCardLook(true);
}

void HomeMetricsCard::setCardLook(bool card) {
  if (!shown_.update(this, card)) return;
  card_ = card;
  setFixedHeight(card ? 58 : 40);
  restyle();
}

void HomeMetricsCard::restyle() {
  const AppPalette palette = AppPalette::of();
  // The id selector confines background and border to the card; a bare rule would pass on to the
  // labels and dividers inside.
  setSheet(this, card_ ? QStringLiteral("#home_connection_metrics { background: %1; border: 1px solid %2; border-radius: 14px; }")
                            .arg(css(palette.card), css(palette.border))
                      : QStringLiteral("#home_connection_metrics { background: transparent; border: none; }"));
  for (int i = 0; i < 3; ++i) {
    icons_[i]->setPixmap(glyphPixmap(kCellGlyphs[i], toQColor(palette.textSecondary), 16, devicePixelRatioF()));
    setSheet(values_[i], QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(palette.textPrimary)));
  }
  for (QFrame* divider : dividers_) setSheet(divider, QStringLiteral("background: %1;").arg(css(palette.border)));
}

void HomeMetricsCard::setSample(const std::optional<HomeTrafficSample>& sample) {
  values_[0]->setText(sample ? qs(formatElapsedHms(sample->elapsedSeconds)) : QStringLiteral("--:--:--"));
  values_[1]->setText(sample ? qs(formatSpeedMbps(sample->uploadMbps)) : QStringLiteral("-- MB/s"));
  values_[2]->setText(sample ? qs(formatSpeedMbps(sample->downloadMbps)) : QStringLiteral("-- MB/s"));
}

// The cell is 0, 1 or 2, in the order of kCellKeys.
QString HomeMetricsCard::cellText(int cell) const { return values_[cell]->text(); }

HomeAccountWarnings::HomeAccountWarnings(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home_account_warnings"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  hide();
}

void HomeAccountWarnings::setChips(const std::vector<HomeWarningChip>& chips) {
  if (!shown_.update(this, chips)) return;
  chips_ = chips;
  // takeAt() hands over the layout item, while the chip's frame is still a child of this widget,
  // so both are deleted; the frame takes its icon and text along.
  while (QLayoutItem* item = column_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const AppPalette palette = AppPalette::of();
  for (const HomeWarningChip& chip : chips_) {
    const Color tone = homeToneColor(chip.tone, palette);
    auto* frame = new QFrame(this);
    // The name is used three times: as the key the chip is found by, as the selector in its own
    // style sheet, and with "_text" added as the label's name.
    frame->setObjectName(chip.kind == HomeWarningChip::Kind::traffic ? QStringLiteral("home_warning_traffic")
                                                                      : QStringLiteral("home_warning_expiry"));
    frame->setProperty("tone", chip.tone == HomeTone::danger ? QStringLiteral("danger") : QStringLiteral("warning"));
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 10px; }")
                             .arg(frame->objectName(), css(colorWithOpacity(tone, 0.12))));
    auto* line = new QHBoxLayout(frame);
    line->setContentsMargins(10, 6, 12, 6);
    line->setSpacing(8);
    auto* icon = new QLabel(frame);
    icon->setPixmap(glyphPixmap(Glyph::warningMark, toQColor(tone), 16, devicePixelRatioF()));
    // Keeps the icon beside the first line when the text wraps.
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new PlainTextLabel(frame, 2);
    text->setObjectName(frame->objectName() + QStringLiteral("_text"));
    text->setFullText(qs(chip.text));
    styleLabel(text, tone, 13, 500);
    line->addWidget(text, 1);
    column_->addWidget(frame);
  }
  // With no chips the widget hides, so the parent layout gives it neither height nor spacing.
  setVisible(!chips_.empty());
}

}  // namespace kq
