/*
 * Shows the choice of route mode as two segments, plus an entry button for managing the rules, and
 * passes presses on to the owner's callbacks. A press never moves the selection here: the
 * highlight changes only when the owner calls RouteModeSwitch::setState with the mode to show.
 * That method hands icon, label and flags to the segments, whose paintEvent draws from them. The
 * constructors set no visible texts or colours, so setState and restyle must run before the
 * controls look complete, and both return early when shown_.update gives false.
 */
#include "client/connection/ui/route_mode_switch.h"

#include <QtCore/QLocale>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QStyle>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_card_button.h"
#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/card_shadow.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

RouteModeSegment::RouteModeSegment(const QString& key, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(key);
  // Makes Qt repaint on pointer enter and leave, which the underMouse() tint in paintEvent depends
  // on.
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(48);
}

// Selected and enabled are independent: a segment can be the current mode and still be refused,
// and is then drawn with the accent fill but dimmed ink. The refusal text replaces only the
// tooltip and the accessible name, so the label stays readable on the segment.
void RouteModeSegment::setState(Glyph icon, const QString& label, bool selected, bool enabled,
                                const QString& disabledMessage) {
  icon_ = icon;
  selected_ = selected;
  setText(label);
  setEnabled(enabled);
  setToolTip(enabled ? label : disabledMessage);
  setAccessibleName(enabled ? label : disabledMessage);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  // icon_ and selected_ are plain members, so Qt can't notice that they changed and a repaint has
  // to be asked for.
  update();
}

void RouteModeSegment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const AppPalette palette = AppPalette::of();
  const QRectF area = QRectF(rect()).adjusted(3, 3, -3, -3);
  if (selected_) {
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(palette.accent, 0.12));
    p.drawRoundedRect(area, 10, 10);
  } else if (isEnabled() && underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(palette.textPrimary, 0.04));
    p.drawRoundedRect(area, 10, 10);
  }
  QColor ink = toQColor(selected_ ? palette.accent : palette.textSecondary);
  // Scales the ink's own alpha instead of replacing it, so a colour that is already translucent
  // gets fainter still.
  if (!isEnabled()) ink.setAlphaF(ink.alphaF() * 0.55);
  QFont font = this->font();
  font.setPixelSize(14);
  font.setWeight(selected_ ? QFont::DemiBold : QFont::Medium);
  const QFontMetrics metrics(font);
  constexpr int kIcon = 18, kGap = 8;
  // The 16 leaves at least 8 px on both sides of the centred icon and label. At a width of 120 the
  // label gets 120 - 16 - 18 - 8 = 78 px and is elided beyond that.
  const int room = width() - 16 - kIcon - kGap;
  const QString label = metrics.elidedText(text(), Qt::ElideRight, room);
  const int total = kIcon + kGap + metrics.horizontalAdvance(label);
  // Measured from the elided label, so the pair is centred as drawn: a 60 px label at width 120
  // gives total 86 and start 17, with the text at 43.
  const int start = (width() - total) / 2;
  QRect iconRect(start, (height() - kIcon) / 2, kIcon, kIcon);
  QRect textRect(start + kIcon + kGap, 0, total - kIcon - kGap, height());
  // The rectangles are computed left to right and mirrored here. In the example above a
  // right-to-left layout puts the icon at 120 - 17 - 18 = 85 and the text at 17.
  iconRect = QStyle::visualRect(layoutDirection(), rect(), iconRect);
  textRect = QStyle::visualRect(layoutDirection(), rect(), textRect);
  p.drawPixmap(iconRect, glyphPixmap(icon_, ink, kIcon, devicePixelRatioF()));
  p.setFont(font);
  p.setPen(ink);
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading, label);
}

RouteModeSwitch::RouteModeSwitch(std::function<void(RouteMode)> onChanged, QWidget* parent)
    : QFrame(parent), onChanged_(std::move(onChanged)) {
  setObjectName(QStringLiteral("home_route_mode_controls"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(4);
  global_ = new RouteModeSegment(QStringLiteral("route_mode_global"), this);
  rule_ = new RouteModeSegment(QStringLiteral("route_mode_rule"), this);
  row->addWidget(global_, 1);
  row->addWidget(rule_, 1);
  // The callback is read from the member at each click, so one given later through setOnChanged
  // takes effect without reconnecting. Pressing the segment that is already selected calls it too.
  connect(global_, &QAbstractButton::clicked, this, [this] {
    if (onChanged_) onChanged_(RouteMode::global);
  });
  connect(rule_, &QAbstractButton::clicked, this, [this] {
    if (onChanged_) onChanged_(RouteMode::rule);
  });
}

void RouteModeSwitch::setState(RouteMode mode, bool ruleModeAllowed) {
  if (!shown_.update(this, {mode, ruleModeAllowed})) return;
  const AppPalette palette = AppPalette::of();
  setSheet(this, QStringLiteral("#home_route_mode_controls { background: %1; border: 1px solid %2; border-radius: 14px; }")
                    .arg(QString::fromStdString(palette.card.hex()), QString::fromStdString(palette.border.hex())));
  applyCardShadow(this);
  const AppLocalizations& texts = AppLocalizations::of(locale());
  // Global mode is enabled in every case, so the empty disabled message is never displayed.
  global_->setState(Glyph::globe, qs(texts.text(TextKey::globalMode)), mode == RouteMode::global, true, QString());
  // The reason is fixed in Chinese whatever the interface's language.
  rule_->setState(ruleModeAllowed ? Glyph::rules : Glyph::blocked, qs(texts.text(TextKey::ruleMode)),
                  mode == RouteMode::rule, ruleModeAllowed, QString::fromUtf8(kRuleBlockedMessage));
}

// Builds the button and its three labels, leaving them without text or pixmaps until restyle fills
// them in.
ManageRoutingRulesEntry::ManageRoutingRulesEntry(std::function<void()> onPress, QWidget* parent)
    : QWidget(parent), onPress_(std::move(onPress)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 6, 0, 0);
  button_ = new HomeCardButton(this);
  button_->setObjectName(QStringLiteral("home_manage_routing_rules"));
  button_->setFixedHeight(48);
  outer->addWidget(button_);
  auto* row = new QHBoxLayout(button_);
  row->setContentsMargins(14, 0, 10, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(button_);
  icon->setObjectName(QStringLiteral("home_manage_routing_rules_icon"));
  row->addWidget(icon);
  auto* label = new QLabel(button_);
  label->setObjectName(QStringLiteral("home_manage_routing_rules_label"));
  row->addWidget(label, 1);
  auto* chevron = new QLabel(button_);
  chevron->setObjectName(QStringLiteral("home_manage_routing_rules_chevron"));
  row->addWidget(chevron);
  // Comes after the three labels have been created, so they are already children of the button at
  // the time of the call.
  button_->letPointerThrough();
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (onPress_) onPress_();
  });
}

void ManageRoutingRulesEntry::restyle() {
  // The value passed is the constant true, so nothing in the entry's own state can make a later
  // call do the work again.
  if (!shown_.update(this, true)) return;
  const AppPalette palette = AppPalette::of();
  const QString text = qs(pickZhOrEn(this, "管理分流规则", "Manage routing rules"));
  button_->setLook(colorWithOpacity(palette.accent, 0.055), colorWithOpacity(palette.accent, 0.14), 12);
  button_->setToolTip(text);
  button_->setAccessibleName(text);
  // The labels are not kept as members but found by the object names given in the constructor. The
  // results are used without a null check, so a name has to be changed in both places.
  auto* label = button_->findChild<QLabel*>(QStringLiteral("home_manage_routing_rules_label"));
  label->setText(text);
  styleLabel(label, palette.textPrimary, 14, 500);
  alignToStart(label);
  // The pixmaps are rendered for the pixel ratio at this moment, and the chevron is also told
  // whether the layout runs right to left.
  const qreal ratio = devicePixelRatioF();
  button_->findChild<QLabel*>(QStringLiteral("home_manage_routing_rules_icon"))
      ->setPixmap(glyphPixmap(Glyph::rules, toQColor(palette.accent), 18, ratio));
  button_->findChild<QLabel*>(QStringLiteral("home_manage_routing_rules_chevron"))
      ->setPixmap(glyphPixmap(Glyph::chevron, toQColor(palette.textMuted), 16, ratio, layoutDirection() == Qt::RightToLeft));
}

}  // namespace kq
