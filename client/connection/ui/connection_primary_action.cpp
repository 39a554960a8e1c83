#include "client/connection/ui/connection_primary_action.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QStyle>
#include <QtWidgets/QLabel>

#include "client/connection/ui/home_style.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/card_shadow.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

constexpr int kRadius = 20;
constexpr int kPadding = 22;
constexpr int kKnob = 24;
constexpr QSize kTrack{48, 28};
constexpr auto kKnobSlide = std::chrono::milliseconds(150);

}  // namespace

ConnectionPrimaryAction::ConnectionPrimaryAction(std::function<void()> onToggle, QWidget* parent)
    : QAbstractButton(parent), onToggle_(std::move(onToggle)) {
  setObjectName(QStringLiteral("connection_primary_action"));
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(ConnectButtonFace::kHeight);
  knob_ = new QVariantAnimation(this);
  knob_->setEasingCurve(easeOutCubicCurve());
  connect(knob_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    knobAt_ = value.toDouble();
    update();
  });
  retryIcon_ = new QLabel(this);
  retryIcon_->setObjectName(QStringLiteral("cleanup_retry_icon"));
  retryIcon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  retryIcon_->hide();
  spinner_ = new BackgroundAwareSpinner(this);
  spinner_->setObjectName(QStringLiteral("connection_primary_action_spinner"));
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  spinner_->hide();
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (face_.enabled && onToggle_) onToggle_();
  });
}

void ConnectionPrimaryAction::setFace(const ConnectButtonFace& face) {
  if (!shown_.update(this, face)) return;
  const bool first = !faceSet_;
  const bool knobMoves = first || face.knobOn != face_.knobOn;
  face_ = face;
  faceSet_ = true;
  setFixedWidth(face_.width);
  setText(qs(face_.label));
  setAccessibleName(qs(face_.label));
  setEnabled(face_.enabled);
  if (!face_.enabled) setHovered(false);
  setCursor(face_.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);

  const qreal target = face_.knobOn ? 1.0 : 0.0;
  const auto slide = animationDuration(kKnobSlide);
  if (knobMoves) {
    knob_->stop();
    if (first || slide.count() == 0) {
      knobAt_ = target;
    } else {
      knob_->setDuration(static_cast<int>(slide.count()));
      knob_->setStartValue(knobAt_);
      knob_->setEndValue(target);
      knob_->start();
    }
  }
  retryIcon_->setPixmap(glyphPixmap(Glyph::refresh, toQColor(face_.colors.brand), 22, devicePixelRatioF()));
  retryIcon_->setVisible(face_.trailing == ConnectButtonTrailing::retryIcon);
  spinner_->setColor(toQColor(face_.colors.brand));
  spinner_->setVisible(face_.trailing == ConnectButtonTrailing::spinner);
  placeTrailing();
  applyShadow();
  update();
}

QSize ConnectionPrimaryAction::sizeHint() const { return {face_.width, ConnectButtonFace::kHeight}; }

void ConnectionPrimaryAction::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  applyShadow();
  update();
}

// The desktop card shadow, or while hovered the brand-coloured glow in its place.
void ConnectionPrimaryAction::applyShadow() {
  if (hovered_ && face_.enabled) {
    kq::applyShadow(this, BoxShadow{colorWithOpacity(face_.colors.brand, 0.14), 0, 9, 26, 0});
  } else {
    applyCardShadow(this);
  }
}

void ConnectionPrimaryAction::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  if (face_.enabled) setHovered(true);
}

void ConnectionPrimaryAction::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  setHovered(false);
}

void ConnectionPrimaryAction::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  placeTrailing();
}

// The trailing element at the end of the bar (the left in right-to-left layouts).
QRect ConnectionPrimaryAction::trailingRect(QSize size) const {
  const QRect r(width() - kPadding + 4 - size.width(), (height() - size.height()) / 2, size.width(), size.height());
  return QStyle::visualRect(layoutDirection(), rect(), r);
}

void ConnectionPrimaryAction::placeTrailing() {
  retryIcon_->setGeometry(trailingRect({22, 22}));
  spinner_->setGeometry(trailingRect({20, 20}));
}

void ConnectionPrimaryAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ConnectButtonFaceColors& c = face_.colors;
  const QRectF bar = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(bar, kRadius, kRadius);
  p.fillPath(shape, toQColor(c.face));
  if (isDown()) p.fillPath(shape, toQColor(c.text, 0.06));
  p.setPen(QPen(toQColor(c.ring), 1));
  p.drawPath(shape);

  const QSize trailing = face_.trailing == ConnectButtonTrailing::knob ? kTrack : QSize(22, 22);
  const QRect end = trailingRect(trailing);
  if (face_.trailing == ConnectButtonTrailing::knob) {
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(c.track));
    p.drawRoundedRect(QRectF(end), kTrack.height() / 2.0, kTrack.height() / 2.0);
    // The knob's travel, mirrored with the layout.
    const qreal travel = end.width() - kKnob - 4;
    const qreal along = layoutDirection() == Qt::RightToLeft ? 1.0 - knobAt_ : knobAt_;
    p.setBrush(toQColor(c.knob));
    p.drawEllipse(QRectF(end.left() + 2 + travel * along, end.top() + (end.height() - kKnob) / 2.0, kKnob, kKnob));
  }

  // The label: up to two lines between the start padding and the trailing element.
  QFont font = this->font();
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(toQColor(c.label));
  const int textWidth = width() - 2 * kPadding - trailing.width() - 12;
  QRect textRect(kPadding, 0, textWidth, height());
  textRect = QStyle::visualRect(layoutDirection(), rect(), textRect);
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextWordWrap,
             elideToLines(text(), font, textWidth, 2));
}

}  // namespace kq
