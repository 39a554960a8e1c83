/*
 * Builds the cards that choose how traffic reaches the proxy, and the notice about WebRTC.
 * TunnelModeSelector holds the options and the chosen mode and makes its cards afresh from them
 * whenever the width crosses the side-by-side limit, so state that must outlast a rebuild belongs
 * in the selector, not in a card. A tap goes from the card through the selector's callback to the
 * owner, and the selection moves once setSelected is called and handed down to the cards. Each
 * card then animates its painted Face, while icon, text and check mark change at once.
 */
#include "client/settings/ui/tunnel_mode_selector.h"

#include <QtCore/QLocale>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

QString selectorText(const std::string& text) { return QString::fromStdString(text); }

// Linear blend of each channel, alpha included: from 0.2 to 0.6 with t = 0.25 gives 0.3. Keep t
// within 0 to 1, so that the channels stay in the range fromRgbF takes.
QColor mix(const QColor& from, const QColor& to, qreal t) {
  return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                          from.blueF() + (to.blueF() - from.blueF()) * t,
                          from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

}  // namespace

// The texts are copied into the options, which therefore do not depend on `texts` afterwards. The
// TUN entry does not use `texts`; its subtitle follows `chinese`.
std::vector<TunnelModeOption> tunnelModeOptions(const AppLocalizations& texts, bool chinese) {
  return {
      {TunnelMode::systemProxy, std::string(texts.systemProxy()), std::string(texts.desktopTrafficGoesThroughTheOs()),
       Glyph::globe, true},
      {TunnelMode::proxyOnly, std::string(texts.proxyOnly()), std::string(texts.localListenerOnlyConfigureYourBrowser()),
       Glyph::route, true},
      {TunnelMode::tun, "TUN", chinese ? "通过原生 TUN 接管系统流量" : "Route system traffic through native TUN", Glyph::layers,
       true},
  };
}

// The card's background and border, between the plain look (0) and the selected one (1).
class TunnelModeCard::Face : public QWidget {
 public:
  Face() = default;
  void setProgress(qreal progress) {
    progress_ = progress;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppPalette palette = AppPalette::of();
    const qreal border = 1.0 + 0.25 * progress_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen is drawn centred on its path, so the box is inset by half the border to keep the
    // stroke inside the widget. At progress 1 the border is 1.25 wide and the inset 0.625.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    QPainterPath shape;
    shape.addRoundedRect(box, 14, 14);
    p.fillPath(shape, mix(toQColor(palette.card), toQColor(palette.brand, 0.10), progress_));
    p.setPen(QPen(mix(toQColor(palette.border), toQColor(palette.brand), progress_), border));
    p.drawPath(shape);
  }

 private:
  qreal progress_ = 0.0;
};

// The face is created here, ahead of the delegated constructor, because the base class needs it
// before any member of the card exists and face_ must keep the same pointer.
TunnelModeCard::TunnelModeCard(TunnelModeOption option, bool narrow, bool selected, const QString& spokenPrefix,
                               std::function<void()> onTap, QWidget* parent)
    : TunnelModeCard(new Face, std::move(option), narrow, selected, spokenPrefix, std::move(onTap), parent) {}

TunnelModeCard::TunnelModeCard(Face* face, TunnelModeOption option, bool narrow, bool selected,
                               const QString& spokenPrefix, std::function<void()> onTap, QWidget* parent)
    : PressableSurface(face,
                       [&] {
                         // This runs while the base is being initialised, before option_ is moved
                         // out of `option`, so `option` is still whole here. A disabled choice
                         // gets no tap handler at all.
                         Options options;
                         options.enabled = option.enabled;
                         if (option.enabled) options.onTap = std::move(onTap);
                         options.disabledOpacity = 0.45;
                         options.cornerRadius = 14;
                         return options;
                       }(),
                       parent),
      option_(std::move(option)),
      narrow_(narrow),
      selected_(selected),
      spokenPrefix_(spokenPrefix),
      face_(face) {
  const std::string_view mode = enumName(option_.mode);
  // The name is passed with its length, since a string_view need not end in a null character.
  setObjectName(QStringLiteral("settings_tunnel_mode_") + QString::fromLatin1(mode.data(), static_cast<qsizetype>(mode.size())));
  const AppPalette palette = AppPalette::of();
  icon_ = new QLabel(face);
  icon_->setObjectName(objectName() + QStringLiteral("_icon"));
  icon_->setFixedSize(24, 24);
  title_ = new PlainTextLabel(selectorText(option_.title), 1, face);
  title_->setObjectName(objectName() + QStringLiteral("_title"));
  auto* description = new PlainTextLabel(selectorText(option_.subtitle), 2, face);
  description->setObjectName(objectName() + QStringLiteral("_description"));
  styleLabel(description, palette.textSecondary, narrow_ ? 13 : 12, 400);
  if (narrow_) {
    auto* row = new QHBoxLayout(face);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title_);
    texts->addWidget(description);
    row->addLayout(texts, 1);
    check_ = new QLabel(face);
    check_->setObjectName(objectName() + QStringLiteral("_check"));
    check_->setFixedSize(20, 20);
    // Drawn once, as its colour does not depend on the selection; applyLook only shows or hides
    // it.
    check_->setPixmap(glyphPixmap(Glyph::check, toQColor(palette.brand), 20, devicePixelRatioF()));
    row->addWidget(check_, 0, Qt::AlignVCenter);
  } else {
    auto* column = new QVBoxLayout(face);
    column->setContentsMargins(10, 14, 10, 14);
    column->setSpacing(6);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    title_->setTextAlignment(Qt::AlignCenter);
    description->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(title_);
    column->addWidget(description);
    column->addStretch(1);
  }
  QString spoken = spokenPrefix_ + QStringLiteral(": ") + selectorText(option_.title) + QStringLiteral(". ") + selectorText(option_.subtitle);
  if (!option_.enabled) spoken += QStringLiteral(" (disabled)");
  setAccessibleName(spoken);
  look_ = new QVariantAnimation(this);
  look_->setEasingCurve(cubicCurve(0, 0, 0.58, 1));
  connect(look_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { face_->setProgress(v.toReal()); });
  // The first look is set directly, so a card created selected appears so without animating. The
  // animation has no current value until setSelected first runs it.
  face_->setProgress(selected_ ? 1.0 : 0.0);
  applyLook();
}

void TunnelModeCard::setSelected(bool selected) {
  // Needed for more than speed: a selected card that has never animated would otherwise jump back
  // to 0 and fade in again.
  if (selected_ == selected) return;
  selected_ = selected;
  look_->stop();
  look_->setDuration(static_cast<int>(animationDuration(kLookChange).count()));
  // Starts from wherever the last run stopped, so a change of mind halfway, at 0.5, runs back from
  // 0.5 without a jump. Before the first run there is no current value, and the end opposite to
  // the new state is used.
  look_->setStartValue(look_->currentValue().isValid() ? look_->currentValue() : QVariant(selected ? 0.0 : 1.0));
  look_->setEndValue(selected ? 1.0 : 0.0);
  look_->start();
  applyLook();
}

// Sets the parts that do not animate. The constructor calls it last because it needs the icon, the
// title and, in the narrow layout, the check mark, which stays null in the wide one.
void TunnelModeCard::applyLook() {
  const AppPalette palette = AppPalette::of();
  setProperty("selected", selected_);
  const Color accent = selected_ ? palette.brand : palette.textSecondary;
  icon_->setPixmap(glyphPixmap(option_.icon, toQColor(accent), 24, devicePixelRatioF()));
  styleLabel(title_, selected_ ? palette.brand : palette.textPrimary, narrow_ ? 14 : 12, selected_ ? 600 : 500);
  if (check_) check_->setVisible(selected_);
}

TunnelModeSelector::TunnelModeSelector(std::vector<TunnelModeOption> options, TunnelMode selected,
                                       std::function<void(const TunnelModeOption&)> onTap, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selected_(selected), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("settings_tunnel_mode_selector"));
  build();
}

// The mode is stored as well as passed on, because build() reads it when it makes new cards. A
// mode that matches no option leaves the cards unselected.
void TunnelModeSelector::setSelected(TunnelMode mode) {
  selected_ = mode;
  for (TunnelModeCard* card : cards_) card->setSelected(card->option().mode == mode);
}

void TunnelModeSelector::setAvailableWidth(int width) {
  const bool sideBySide = width >= kSideBySideFrom;
  // Rebuilds only on crossing the limit: going from 700 to 620 changes nothing, while 619 stacks
  // the cards. Pointers taken from cards() before a rebuild must not be used after it.
  if (sideBySide == sideBySide_) return;
  sideBySide_ = sideBySide;
  build();
}

void TunnelModeSelector::build() {
  for (TunnelModeCard* card : cards_) {
    // Out of sight and unkeyed now, deleted once the event that rebuilt it is done.
    card->hide();
    card->setObjectName(QString());
    for (QWidget* part : card->findChildren<QWidget*>()) part->setObjectName(QString());
    card->deleteLater();
  }
  cards_.clear();
  // A widget holds one layout at a time, so the old one has to go before the new one is installed.
  // Deleting a layout does not delete the widgets in it, which is why the cards are disposed of
  // separately above.
  delete layout_;
  layout_ = sideBySide_ ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(kGap);
  const QString prefix = QString::fromUtf8(AppLocalizations::of(locale()).connectionMode().data());
  for (const TunnelModeOption& option : options_) {
    // Each handler holds its own copy of the option, as the loop variable is only a reference.
    // Capturing `this` works because the selector is the card's parent and owns it. onTap_ is
    // called unchecked, so the owner must supply one.
    auto* card = new TunnelModeCard(
        option, !sideBySide_, option.mode == selected_, prefix, [this, option] { onTap_(option); }, this);
    layout_->addWidget(card, 1);
    cards_.push_back(card);
  }
}

WebRtcLeakNotice::WebRtcLeakNotice(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("settings_webrtc_leak_notice"));
  const AppPalette palette = AppPalette::of();
  // The rule is tied to the object name, which must stay the same as the one set above. A plain
  // QFrame rule would also match the QLabel inside, since QLabel derives from QFrame, and give it
  // a border of its own.
  setStyleSheet(QStringLiteral("#settings_webrtc_leak_notice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                    .arg(cssColor(mix(palette.background, palette.warning, 0.08)), cssColor(palette.warning, 0.35)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(10);
  auto* mark = new QLabel(this);
  mark->setFixedSize(18, 18);
  mark->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(palette.warning), 18, devicePixelRatioF()));
  // Aligned to the top so that the mark stays beside the first line when the text wraps.
  row->addWidget(mark, 0, Qt::AlignTop);
  auto* text = new PlainTextLabel(
      QString::fromUtf8(AppLocalizations::of(locale()).inSystemProxyModeBrowserWebrtc().data()), 6, this);
  text->setObjectName(QStringLiteral("settings_webrtc_leak_text"));
  styleLabel(text, palette.textPrimary, 13, 400);
  row->addWidget(text, 1);
}

}  // namespace kq
