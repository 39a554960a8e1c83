/*
 * Wraps a child widget in a frame whose shadow changes with the theme and, when enabled, with the
 * pointer. Both kinds of change lead to animateShadow(), which works out the target from the
 * current state and moves the drawn shadow there from wherever it stands. The theme listener added
 * in the constructor is removed in the destructor.
 */
#include "client/ui_kit/controls/hover_card.h"

#include <algorithm>

#include <QtCore/QVariantAnimation>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/card_shadow.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

constexpr std::chrono::milliseconds kShadowDuration{150};

// Qt draws one shadow per widget: the widest of the list stands for it.
std::optional<BoxShadow> widest(const std::vector<BoxShadow>& shadows) {
  const auto it =
      std::max_element(shadows.begin(), shadows.end(), [](const BoxShadow& a, const BoxShadow& b) { return a.blur < b.blur; });
  if (it == shadows.end()) return std::nullopt;
  return *it;
}

}  // namespace

HoverCard::HoverCard(QWidget* child, int borderRadius, bool hoverEnabled, QWidget* parent)
    : QFrame(parent), hoverEnabled_(hoverEnabled) {
  setObjectName(QStringLiteral("hover_card"));
  setProperty("borderRadius", borderRadius);
  // Without hover the card has no pointer handling at all.
  setAttribute(Qt::WA_Hover, hoverEnabled);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // addWidget makes the card the child's parent, so the card deletes it.
  if (child) layout->addWidget(child);
  QPointer<HoverCard> self(this);
  themeListener_ = addAppThemeListener([self] {
    if (self) self->animateShadow();
  });
  // The first shadow appears without animation.
  if (const auto shadow = widest(shadows())) applyShadow(this, *shadow);
}

HoverCard::~HoverCard() { removeAppThemeListener(themeListener_); }

std::vector<BoxShadow> HoverCard::shadows() const {
  const AppTheme& theme = *currentAppTheme();
  // Hover counts only in the light theme; otherwise the target is the same with and without the
  // pointer.
  return cardShadows(theme, theme.light, theme.light && hoverEnabled_ && hovered_);
}

double HoverCard::targetBlur() const {
  const auto shadow = widest(shadows());
  return shadow ? shadow->blur : 0.0;
}

void HoverCard::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  if (hoverEnabled_) setHovered(true);
}

void HoverCard::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  if (hoverEnabled_) setHovered(false);
}

void HoverCard::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  animateShadow();
}

void HoverCard::animateShadow() {
  const std::optional<BoxShadow> target = widest(shadows());
  // No shadow to draw: the effect is removed at once, with no fade.
  if (!target) {
    if (animation_) animation_->stop();
    setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
  // Read before applyShadow sets the final values. A change halfway continues from there: if the
  // pointer leaves at blur 20 on the way from 10 to 30, the shadow goes back from 20.
  const double fromBlur = effect ? effect->blurRadius() : 0.0;
  const double fromDy = effect ? effect->yOffset() : 0.0;
  applyShadow(this, *target);
  const auto duration = animationDuration(kShadowDuration);
  if (animation_) animation_->stop();
  // With animations off, the final values set by applyShadow stay.
  if (duration.count() == 0) return;
  // The new colour at once; blur and offset travel from where they stood.
  auto* drawn = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
  drawn->setBlurRadius(fromBlur);
  drawn->setYOffset(fromDy);
  auto* animation = new QVariantAnimation(this);
  animation_ = animation;
  animation->setDuration(static_cast<int>(duration.count()));
  animation->setEasingCurve(cubicCurve(0.215, 0.61, 0.355, 1.0));
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  const double toBlur = target->blur, toDy = target->dy;
  QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this, fromBlur, fromDy, toBlur, toDy](const QVariant& v) {
    // Looked up at each step, not captured, because setGraphicsEffect deletes the effect it
    // replaces.
    auto* drawn = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
    if (!drawn) return;
    const double t = v.toDouble();
    drawn->setBlurRadius(fromBlur + (toBlur - fromBlur) * t);
    drawn->setYOffset(fromDy + (toDy - fromDy) * t);
  });
  // Frees the animation both at its end and when a later call stops it.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace kq
