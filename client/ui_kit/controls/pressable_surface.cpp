/*
 * Turns mouse, keyboard and accessibility input into the caller's tap and long-press callbacks,
 * and paints the feedback behind the child. A callback runs only if active() holds at that moment,
 * so disabling the surface or giving no onTap silences every route. A mouse press is tracked by
 * pressed_, longPress_ and longPressFired_, which let it end as a tap or a long press but not
 * both. Hover goes through setHovered into the tint_ animation, whose value paintEvent reads.
 */
#include "client/ui_kit/controls/pressable_surface.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

constexpr auto kTintChange = std::chrono::milliseconds(200);
constexpr auto kLongPress = std::chrono::milliseconds(500);

// A button to assistive tools: without it the surface is a plain pane they cannot press.
class PressableSurfaceAccessible : public QAccessibleWidget {
 public:
  explicit PressableSurfaceAccessible(PressableSurface* surface) : QAccessibleWidget(surface, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (!surface()->active()) state.disabled = true;
    return state;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // Offered only while a press would do something, the same condition activate() checks when
    // doAction gets there.
    if (surface()->active()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      surface()->activate();
    } else {
      QAccessibleWidget::doAction(name);
    }
  }

 private:
  // The cast holds because the constructor takes nothing but a PressableSurface.
  PressableSurface* surface() const { return static_cast<PressableSurface*>(widget()); }
};

// Surfaces declare no meta-object of their own, so the factory is asked under their base's name
// and looks at the object itself.
QAccessibleInterface* pressableSurfaceAccessible(const QString&, QObject* object) {
  // Null for other objects lets Qt go on to its remaining factories.
  auto* surface = dynamic_cast<PressableSurface*>(object);
  return surface ? new PressableSurfaceAccessible(surface) : nullptr;
}

}  // namespace

PressableSurface::PressableSurface(QWidget* child, Options options, QWidget* parent, Clock& clock)
    : QWidget(parent), options_(std::move(options)), clock_(clock) {
  // A static initializer runs once, so the factory is installed with the first surface and not
  // again for later ones.
  static const bool accessible = [] {
    QAccessible::installFactory(pressableSurfaceAccessible);
    return true;
  }();
  (void)accessible;
  setAttribute(Qt::WA_Hover);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) {
    child->setParent(this);
    // Presses on the child fall through to the surface; otherwise a child that handles the mouse
    // would swallow them.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(child);
  }
  if (options_.minimumSize > 0) setMinimumSize(options_.minimumSize, options_.minimumSize);
  if (!options_.semanticLabel.isEmpty()) setAccessibleName(options_.semanticLabel);
  if (options_.cursor) setCursor(*options_.cursor);
  dim_ = new QGraphicsOpacityEffect(this);
  setGraphicsEffect(dim_);
  tint_ = new QVariantAnimation(this);
  tint_->setStartValue(0.0);
  tint_->setEndValue(1.0);
  connect(tint_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // Needs dim_, so it can run only after the effect exists.
  applyEnabled();
}

void PressableSurface::setSurfaceEnabled(bool enabled) {
  options_.enabled = enabled;
  // Cleared here because leaveEvent does nothing while disabled, and the hover would otherwise
  // outlast the pointer.
  if (!enabled) setHovered(false);
  applyEnabled();
}

void PressableSurface::applyEnabled() {
  // Opacity follows the enabled flag alone: an enabled surface without onTap stays undimmed,
  // though it takes no focus. A cursor given in the options is never replaced.
  dim_->setOpacity(options_.enabled ? 1.0 : options_.disabledOpacity);
  setFocusPolicy(active() ? Qt::StrongFocus : Qt::NoFocus);
  if (!options_.cursor) setCursor(active() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void PressableSurface::activate() {
  if (active()) options_.onTap();
}

void PressableSurface::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  tint_->stop();
  tint_->setDuration(static_cast<int>(animationDuration(kTintChange).count()));
  // Backward plays the same range from 1 down to 0, so fading out needs no second animation.
  tint_->setDirection(hovered ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
  tint_->start();
  update();
}

void PressableSurface::paintEvent(QPaintEvent*) {
  if (!options_.feedback || !active()) return;
  // Outside an animation hovered_ decides, so a surface not yet hovered counts as 0. Pressed and
  // half faded in gives 0.12 + 0.06 * 0.5 = 0.15; fully hovered it is 0.18.
  const double hover = tint_->state() == QAbstractAnimation::Running ? tint_->currentValue().toDouble()
                                                                      : (hovered_ ? 1.0 : 0.0);
  const double opacity = (pressed_ ? 0.12 : 0.0) + 0.06 * hover;
  if (opacity <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), options_.cornerRadius, options_.cornerRadius);
  p.fillPath(shape, toQColor(AppPalette::of().textPrimary, opacity));
}

void PressableSurface::enterEvent(QEnterEvent*) {
  if (options_.enabled) setHovered(true);
}

void PressableSurface::leaveEvent(QEvent*) {
  if (options_.enabled) setHovered(false);
}

void PressableSurface::mousePressEvent(QMouseEvent* event) {
  if (!active() || event->button() != Qt::LeftButton) return;
  pressed_ = true;
  longPressFired_ = false;
  // The state is checked again after 500 ms, as the surface may have been released or disabled
  // meanwhile. The flag is set before the callback so that the coming release is not taken for a
  // tap; without onLongPress it stays false, and a long hold still ends as a tap.
  longPress_ = clock_.singleShot(kLongPress, [this] {
    if (!pressed_ || !active() || !options_.onLongPress) return;
    longPressFired_ = true;
    options_.onLongPress();
  });
  update();
}

void PressableSurface::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_) return;
  pressed_ = false;
  longPress_.cancel();
  update();
  // Letting go outside the surface cancels the tap. The callback comes last, once the press state
  // is settled, so nothing here touches the surface after it.
  if (active() && !longPressFired_ && rect().contains(event->position().toPoint())) options_.onTap();
}

void PressableSurface::keyPressEvent(QKeyEvent* event) {
  if (active() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    activate();
    return;
  }
  // Other keys, and these keys while inactive, go to the base class, which ignores them so that a
  // parent can respond.
  QWidget::keyPressEvent(event);
}

}  // namespace kq
