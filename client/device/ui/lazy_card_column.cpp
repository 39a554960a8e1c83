#include "client/device/ui/lazy_card_column.h"

#include <algorithm>

#include <QtGui/QResizeEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace kq {
namespace {

// The card's widgets that Tab reaches, in their creation order.
QList<QWidget*> tabStops(QWidget* card) {
  QList<QWidget*> stops;
  for (QWidget* child : card->findChildren<QWidget*>())
    if (child->focusPolicy() & Qt::TabFocus) stops.push_back(child);
  return stops;
}

}  // namespace

LazyCardColumn::LazyCardColumn(int count, int spacing, int eager, Builder builder, QScrollArea* scroll, QWidget* parent)
    : QWidget(parent),
      build_(std::move(builder)),
      scroll_(scroll),
      spacing_(spacing),
      cards_(static_cast<std::size_t>(std::max(count, 0)), nullptr),
      heights_(cards_.size(), 0) {
  setObjectName(QStringLiteral("lazy_card_column"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  for (int i = 0; i < std::min(eager, count); ++i) build(i);
  place();
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { schedule(); });
}

int LazyCardColumn::builtCount() const {
  return static_cast<int>(std::count_if(cards_.begin(), cards_.end(), [](QWidget* card) { return card != nullptr; }));
}

int LazyCardColumn::totalHeight() const {
  int total = 0;
  for (std::size_t i = 0; i < cards_.size(); ++i) total += (cards_[i] ? heights_[i] : estimate_) + (i ? spacing_ : 0);
  return total;
}

QSize LazyCardColumn::sizeHint() const { return minimumSizeHint(); }

QSize LazyCardColumn::minimumSizeHint() const {
  int width = 0;
  for (QWidget* card : cards_)
    if (card) width = std::max(width, card->minimumSizeHint().width());
  return {width, totalHeight()};
}

void LazyCardColumn::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The column grows as cards come; only a new width changes what the built ones need.
  if (event->size().width() != event->oldSize().width()) {
    for (std::size_t i = 0; i < cards_.size(); ++i)
      if (cards_[i]) measure(static_cast<int>(i));
    place();
  }
  schedule();
}

void LazyCardColumn::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  schedule();
}

// Coalesced to one pass an event-loop turn: scrolling and resizing come in bursts.
void LazyCardColumn::schedule() {
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        pending_ = false;
        buildVisible();
      },
      Qt::QueuedConnection);
}

void LazyCardColumn::buildVisible() {
  QWidget* viewport = scroll_->viewport();
  if (!isVisible() || !viewport->isAncestorOf(this)) return;
  // What the viewport shows, and half a screen either side so a short scroll finds cards ready.
  const QRect shown(mapFrom(viewport, QPoint(0, 0)), viewport->size());
  const int top = shown.top() - shown.height() / 2;
  const int bottom = shown.bottom() + shown.height() / 2;
  // A built card may be shorter than the estimate and bring the next ones into view: look again.
  for (int pass = 0; pass < 8; ++pass) {
    bool more = false;
    int y = 0;
    for (std::size_t i = 0; i < cards_.size() && y <= bottom; ++i) {
      const int height = cards_[i] ? heights_[i] : estimate_;
      if (!cards_[i] && y + height >= top) {
        build(static_cast<int>(i));
        more = true;
      }
      y += (cards_[i] ? heights_[i] : estimate_) + spacing_;
    }
    if (!more) break;
    place();
  }
}

void LazyCardColumn::build(int index) {
  QWidget* card = build_(index, this);
  cards_[static_cast<std::size_t>(index)] = card;
  measure(index);
  estimate_ = heights_[static_cast<std::size_t>(index)];
  // Tab goes through the cards in their order, not in the order they were built.
  const QList<QWidget*> stops = tabStops(card);
  if (!stops.isEmpty()) {
    for (int before = index - 1; before >= 0; --before) {
      QWidget* earlier = cards_[static_cast<std::size_t>(before)];
      if (!earlier) continue;
      const QList<QWidget*> earlierStops = tabStops(earlier);
      if (earlierStops.isEmpty()) continue;
      QWidget* previous = earlierStops.back();
      for (QWidget* stop : stops) {
        setTabOrder(previous, stop);
        previous = stop;
      }
      break;
    }
  }
  if (isVisible()) card->show();
}

void LazyCardColumn::measure(int index) {
  QWidget* card = cards_[static_cast<std::size_t>(index)];
  const int w = std::max(width(), card->minimumSizeHint().width());
  const int height = card->hasHeightForWidth() ? card->heightForWidth(w) : card->sizeHint().height();
  heights_[static_cast<std::size_t>(index)] = std::max(height, card->minimumSizeHint().height());
}

void LazyCardColumn::place() {
  int y = 0;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (i) y += spacing_;
    if (cards_[i]) {
      cards_[i]->setGeometry(0, y, width(), heights_[i]);
      y += heights_[i];
    } else {
      y += estimate_;
    }
  }
  if (y != placedHeight_) {
    placedHeight_ = y;
    updateGeometry();
  }
}

}  // namespace kq
