/*
 * Presents the selected node as one pressable card and reports a press through the callback. The
 * constructor builds the fixed widget tree once, and setSummary then fills, colours, shows or
 * hides its parts without creating new ones. The card has no text or icons before the first
 * setSummary, which does nothing when shown_.update returns false. The choice of a node is left to
 * the owner, who passes the result back in as a new summary.
 */
#include "client/connection/ui/selected_route_card.h"

#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_card_button.h"
#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/card_shadow.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {

SelectedRouteCard::SelectedRouteCard(std::function<void()> onOpenPicker, QWidget* parent)
    : QWidget(parent), onOpenPicker_(std::move(onOpenPicker)) {
  setObjectName(QStringLiteral("home_selected_route"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  surface_ = new HomeCardButton(this);
  surface_->setObjectName(QStringLiteral("home_selected_route_surface"));
  surface_->setMinimumHeight(64);
  outer->addWidget(surface_);

  auto* row = new QHBoxLayout(surface_);
  row->setContentsMargins(14, 8, 10, 8);
  row->setSpacing(12);
  icon_ = new QLabel(surface_);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new PlainTextLabel(surface_, 2);
  title_->setObjectName(QStringLiteral("home_selected_route_title"));
  texts->addWidget(title_);
  // The second line is a widget and not a bare layout, so that setSummary can hide it as a whole
  // when it has nothing to show.
  line_ = new QWidget(surface_);
  auto* line = new QHBoxLayout(line_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  protocol_ = new QLabel(line_);
  protocol_->setObjectName(QStringLiteral("home_selected_route_protocol"));
  // QLabel otherwise guesses the format, and a text that looks like HTML would be rendered as
  // markup. The latency label gets the same setting.
  protocol_->setTextFormat(Qt::PlainText);
  line->addWidget(protocol_);
  // A label of its own, so the layout orders the parts in either direction.
  separator_ = new QLabel(QStringLiteral("  ·  "), line_);
  line->addWidget(separator_);
  latency_ = new QLabel(line_);
  latency_->setObjectName(QStringLiteral("home_selected_route_latency"));
  latency_->setTextFormat(Qt::PlainText);
  line->addWidget(latency_);
  // Takes up the spare width, so that the parts stay together at the leading edge instead of
  // spreading over the line.
  line->addStretch();
  texts->addWidget(line_);
  row->addLayout(texts, 1);
  chevron_ = new QLabel(surface_);
  row->addWidget(chevron_, 0, Qt::AlignVCenter);
  surface_->letPointerThrough();
  // Reads the member at the time of the click and tolerates an empty callback.
  connect(surface_, &QAbstractButton::clicked, this, [this] {
    if (onOpenPicker_) onOpenPicker_();
  });
}

void SelectedRouteCard::setSummary(const SelectedRouteSummary& summary) {
  if (!shown_.update(this, summary)) return;
  const AppPalette palette = AppPalette::of();
  const QString label = qs(AppLocalizations::of(locale()).text(TextKey::selectNode));
  surface_->setToolTip(label);
  surface_->setAccessibleName(label);
  surface_->setLook(palette.card, palette.border, 12);
  applyCardShadow(this);
  const qreal ratio = devicePixelRatioF();
  icon_->setPixmap(glyphPixmap(Glyph::route, toQColor(palette.accent), 22, ratio));
  chevron_->setPixmap(glyphPixmap(Glyph::chevron, toQColor(palette.textMuted), 18, ratio,
                                  layoutDirection() == Qt::RightToLeft));
  title_->setFullText(qs(summary.title));
  styleLabel(title_, summary.hasNode ? palette.textPrimary : palette.textSecondary, 15, 600);

  // The protocol and the latency, joined by "  ·  " when both are there.
  const bool hasProtocol = !summary.protocol.empty();
  // Protocol "vless" with a latency shows all three parts, one of them alone shows without the
  // separator, and with neither the title stands by itself.
  line_->setVisible(hasProtocol || summary.latency);
  protocol_->setVisible(hasProtocol);
  protocol_->setText(qs(summary.protocol));
  separator_->setVisible(hasProtocol && summary.latency);
  latency_->setVisible(summary.latency.has_value());
  // Without a latency the label keeps its earlier text, which does no harm because the line above
  // has just hidden it.
  if (summary.latency) latency_->setText(qs(summary.latency->text));
  // The tone may be read only when there is a latency, as dereferencing an empty optional is
  // undefined. The secondary colour merely fills the slot of the hidden label.
  const std::pair<QLabel*, Color> parts[] = {
      {protocol_, palette.textSecondary},
      {separator_, palette.textSecondary},
      {latency_, summary.latency ? homeToneColor(summary.latency->tone, palette) : palette.textSecondary}};
  for (const auto& [label, color] : parts) {
    // The font and colour are set on hidden parts as well, so the three labels stay alike
    // whichever of them is visible.
    label->setFont(figuresFont(12));
    setSheet(label, QStringLiteral("QLabel { color: %1; background: transparent; }")
                             .arg(QString::fromStdString(color.hex())));
  }
}

}  // namespace kq
