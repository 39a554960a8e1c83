/*
 * Draws a message card over a host widget and runs its life from entrance to exit. One progress
 * value from 0 to 1 drives both the opacity and the vertical offset, so entrance, exit and host
 * resizes all end in place(). The close button and the display timer both go through dismiss(),
 * which reports to onClose_ once; the toast does not delete itself, so that is left to whoever
 * supplied the callback. The foundation's toast code reaches this class through the functions that
 * installFeedbackToasts() registers.
 */
#include "client/ui_kit/controls/feedback_toast.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/notice_views.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

constexpr int kWideFrom = 960;
// Room around the card for its shadow (blur 30, 12 down).
constexpr QMargins kShadowRoom{18, 10, 18, 30};

// Filled by position, so the order must match the fields of NoticeColors.
NoticeColors noticeColorsOf(const AppPalette& p) {
  return {toQColor(p.success),     toQColor(p.danger),        toQColor(p.warning),  toQColor(p.accent),
          toQColor(p.textPrimary), toQColor(p.textSecondary), toQColor(p.textMuted)};
}

QToolButton* squareButton(QWidget* parent, const QString& key) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setFixedSize(40, 40);
  button->setIconSize(QSize(18, 18));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

FeedbackToast::FeedbackToast(QWidget* host, const QString& message, NoticeType type, std::function<void()> onClose,
                             Clock& clock)
    : QWidget(host), type_(type), message_(message), onClose_(std::move(onClose)), clock_(clock) {
  setObjectName(QStringLiteral("app_feedback_toast"));
  setAccessibleName(message);
  setProperty("severity", QString::fromLatin1(noticeTypeName(type).data()));
  const AppPalette palette = AppPalette::of();
  const SeverityBadge badge = severityBadgeFor(type, noticeColorsOf(palette));
  const bool chinese = isChineseUi(host);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(kShadowRoom);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("app_feedback_card"));
  card_->setStyleSheet(QStringLiteral("#app_feedback_card { background: %1; border: 1px solid %2; border-radius: 16px; }")
                           .arg(toQColor(palette.raised).name(QColor::HexArgb),
                                toQColor(Color(badge.color.rgba()), 0.42).name(QColor::HexArgb)));
  shadowColor_ = toQColor(kBlack, currentAppTheme()->light ? 0.16 : 0.38);
  outer->addWidget(card_);

  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(14, 12, 8, 12);
  row->setSpacing(0);
  auto* badgeLabel = new QLabel(card_);
  badgeLabel->setObjectName(QStringLiteral("app_feedback_badge"));
  badgeLabel->setFixedSize(38, 38);
  badgeLabel->setPixmap(tintedGlyph(badge.glyph, badge.color, 38, 21, 0.14, devicePixelRatioF(), 11));
  row->addWidget(badgeLabel, 0, Qt::AlignVCenter);
  row->addSpacing(12);
  text_ = new QLabel(message, card_);
  text_->setObjectName(QStringLiteral("app_feedback_message"));
  text_->setTextFormat(Qt::PlainText);  // messages may carry a server's markup; show it as written
  text_->setWordWrap(true);
  QFont font = text_->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  text_->setFont(font);
  QPalette textPalette = text_->palette();
  textPalette.setColor(QPalette::WindowText, toQColor(palette.textPrimary));
  text_->setPalette(textPalette);
  row->addWidget(text_, 1, Qt::AlignVCenter);

  // Without a reference copyButton_ stays null. place() then gives the text the spare 44 px, and
  // copy() needs no null check because only this button calls it.
  if (auto copyText = extractTraceId(message.toStdString())) {
    copyText_ = QString::fromStdString(*copyText);
    row->addSpacing(4);
    copyButton_ = squareButton(card_, QStringLiteral("app_feedback_copy_trace"));
    copyButton_->setIcon(glyphIcon(Glyph::copy, toQColor(palette.textSecondary), 18));
    copyButton_->setToolTip(QString::fromUtf8(copyDiagnosticCodeLabel(chinese).data()));
    connect(copyButton_, &QToolButton::clicked, this, &FeedbackToast::copy);
    row->addWidget(copyButton_, 0, Qt::AlignVCenter);
  }
  row->addSpacing(4);
  QToolButton* close = squareButton(card_, QStringLiteral("app_feedback_dismiss"));
  close->setIcon(glyphIcon(Glyph::close, toQColor(palette.textSecondary), 18));
  close->setToolTip(QString::fromUtf8(chinese ? "关闭" : "Close"));
  connect(close, &QToolButton::clicked, this, &FeedbackToast::dismiss);
  row->addWidget(close, 0, Qt::AlignVCenter);

  opacity_ = new QGraphicsOpacityEffect(this);
  setGraphicsEffect(opacity_);
  entrance_ = new QVariantAnimation(this);
  entrance_->setStartValue(0.0);
  entrance_->setEndValue(1.0);
  // animationDuration can return 0 for reduced motion; here and in dismiss(), duration() == 0 then
  // means to skip the animation.
  entrance_->setDuration(static_cast<int>(animationDuration(kEntrance).count()));
  entrance_->setEasingCurve(easeOutCubicCurve());
  connect(entrance_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { applyProgress(v.toDouble()); });

  host->installEventFilter(this);
  // Comes after the buttons exist, since place() counts them, and while progress_ is still 0, so
  // the toast is first shown in its lowered position.
  place();
  QWidget::show();
  raise();
  if (entrance_->duration() == 0) {
    applyProgress(1.0);
  } else {
    // Sets the opacity before the first frame; a new QGraphicsOpacityEffect starts at 0.7.
    applyProgress(0.0);
    entrance_->start();
  }
  QPointer<FeedbackToast> self(this);
  // The guard covers a clock that fires after the toast was deleted. clock_ is a reference, so the
  // clock must outlive the toast.
  timer_ = clock_.singleShot(noticeDisplayTime(type), [self] {
    if (self) self->dismiss();
  });
}

QString FeedbackToast::message() const { return message_; }

// card_ is positioned within the toast, shadow room included, so the toast's own position is
// added.
QRect FeedbackToast::cardGeometry() const { return card_->geometry().translated(geometry().topLeft()); }

void FeedbackToast::copy() {
  copyDiagnosticCode(copyText_.toStdString());
  // The clipboard is filled even during the exit, but no new countdown starts on a closing toast.
  if (closing_) return;
  copied_ = true;
  const AppPalette palette = AppPalette::of();
  const SeverityBadge badge = severityBadgeFor(type_, noticeColorsOf(palette));
  copyButton_->setIcon(glyphIcon(Glyph::check, badge.color, 18));
  copyButton_->setToolTip(QString::fromUtf8(isChineseUi(parentWidget()) ? "已复制到剪贴板" : "Copied to clipboard"));
  // The reader may want to paste it at once: 3 s more from now, whatever remained.
  QPointer<FeedbackToast> self(this);
  // Replaces the pending display timer: copied 5 s into a 6 s display, the toast closes at 8 s.
  timer_ = clock_.singleShot(kAfterCopy, [self] {
    if (self) self->dismiss();
  });
}

void FeedbackToast::dismiss() {
  // A second click can arrive during the exit; only the first call gets past here, so onClose_
  // runs once.
  if (closing_) return;
  closing_ = true;
  timer_.cancel();
  if (entrance_->duration() == 0) {
    // With no exit to play, the callback runs inside this call.
    onClose_();
    return;
  }
  // The finished signal is connected only here, so the end of the entrance does not close the
  // toast. Started backward from a stop, the animation runs its values from 1 to 0.
  entrance_->stop();
  entrance_->setEasingCurve(easeInCubicCurve());
  entrance_->setDirection(QAbstractAnimation::Backward);
  // The animation is a child: when the toast goes meanwhile, nothing more happens.
  connect(entrance_, &QVariantAnimation::finished, this, [this] { onClose_(); });
  entrance_->start();
}

// The card's shadow, 12 px down, 4 px inside the card's edges, blurred over 15 px each side. Drawn
// here rather than as a second graphics effect, which Qt cannot nest under the fade.
void FeedbackToast::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF base = QRectF(card_->geometry()).adjusted(4, 4, -4, -4).translated(0, 12);
  constexpr int kSteps = 15;
  // Outermost layer first. The weights run from 1/15 up to 1 and add up to 8, and 8 * 2/16 = 1, so
  // the layers' alphas sum to that of shadowColor_.
  for (int i = kSteps; i >= 1; --i) {
    QColor layer = shadowColor_;
    layer.setAlphaF(shadowColor_.alphaF() * 2.0 / (kSteps + 1) * (1.0 - (i - 1.0) / kSteps));
    p.setBrush(layer);
    // The largest layer reaches 11 px beyond the card's sides (15 - 4) and 23 px below it (12 + 15
    // - 4). Both fit in kShadowRoom; a shadow that outgrows it would be cut off at the widget's
    // edge.
    p.drawRoundedRect(base.adjusted(-i, -i, i, i), 16 + i, 16 + i);
  }
}

bool FeedbackToast::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // Only watches: false passes the event on to the host.
  return false;
}

// Wide windows: bottom right, 380 wide, 20 from the edges. Narrow: bottom centre, the window's
// width less 32, 88 above the bottom so the page's own bottom controls stay visible.
void FeedbackToast::place() {
  const QWidget* host = parentWidget();
  const bool wide = host->width() >= kWideFrom;
  const int side = wide ? 20 : 16;
  const int bottom = wide ? 20 : 88;
  const int cardWidth = wide ? 380 : qMax(0, host->width() - 32);
  // At most 4 lines beside the badge (38 + 12), the buttons (44 each) and the card's padding (22).
  const int textWidth = cardWidth - 22 - 50 - 44 * (copyButton_ ? 2 : 1);
  // Cut from message_ each time, not from the label, so a wider host brings words back. Must come
  // before the height is measured.
  text_->setText(elideToLines(message_, text_->font(), textWidth, 4));
  const int width = cardWidth + kShadowRoom.left() + kShadowRoom.right();
  // heightForWidth is -1 when the layout's height does not depend on its width.
  const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
  const int cardLeft = wide ? host->width() - side - cardWidth : (host->width() - cardWidth) / 2;
  const int cardBottom = host->height() - bottom;
  // 14 % of the card's height at progress 0, nothing at 1: a widget 140 high holds a card of 100
  // and starts 14 px lower.
  const int slide = qRound(0.14 * (height - kShadowRoom.top() - kShadowRoom.bottom()) * (1.0 - progress_));
  // The card, not the widget, meets the margins. In a 1200 by 800 host with a height of 140 and no
  // slide, x = 800 - 18 = 782 and y = 780 + 30 - 140 = 670, and the card spans 680 to 780.
  setGeometry(cardLeft - kShadowRoom.left(), cardBottom + kShadowRoom.bottom() - height + slide, width, height);
}

void FeedbackToast::applyProgress(double progress) {
  progress_ = progress;
  opacity_->setOpacity(progress);
  place();
}

void installFeedbackToasts() {
  NoticeViews views;
  // The host becomes the parent, so it deletes the toast if it goes first.
  views.toast = [](QWidget* host, const QString& text, NoticeType type, std::function<void()> onClose, Clock& clock) {
    return new FeedbackToast(host, text, type, std::move(onClose), clock);
  };
  views.colors = [](const QWidget*) { return noticeColorsOf(AppPalette::of()); };
  NoticeViews::install(std::move(views));
}

void showSuccessSnackBar(QWidget* context, const std::string& message, Clock& clock) {
  showAppToast(context, message, NoticeType::success, clock);
}

void showInfoToast(QWidget* context, const std::string& message, Clock& clock) {
  showAppToast(context, message, NoticeType::info, clock);
}

void showWarningToast(QWidget* context, const std::string& message, Clock& clock) {
  showAppToast(context, message, NoticeType::warning, clock);
}

}  // namespace kq
