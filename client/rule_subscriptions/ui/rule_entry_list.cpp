#include "client/rule_subscriptions/ui/rule_entry_list.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include <QtCore/QEvent>
#include <QtWidgets/QScrollBar>

#include "client/rule_subscriptions/ui/rule_entry_row.h"

namespace kq {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// A row's controls that Tab stops at, in their order.
QList<QWidget*> tabStops(QWidget* row) {
  QList<QWidget*> stops = row->findChildren<QWidget*>();
  stops.removeIf([](QWidget* w) { return !(w->focusPolicy() & Qt::TabFocus); });
  return stops;
}

}  // namespace

RuleEntryList::RuleEntryList(Entries entries, Bind bind, QWidget* parent)
    : QAbstractScrollArea(parent), entries_(std::move(entries)), bind_(std::move(bind)) {
  viewport()->setObjectName(QStringLiteral("rule_sub_editor_rows"));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The wheel's step of a plain scroll area: smooth within a row pitch.
  verticalScrollBar()->setSingleStep(20);
}

void RuleEntryList::refresh(QWidget* header, QWidget* footer) {
  header_ = header;
  footer_ = footer;
  place();
}

std::vector<RuleEntryRow*> RuleEntryList::rowsInView() const {
  return {rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(inView_)};
}

void RuleEntryList::scrollContentsBy(int, int) { place(); }

bool RuleEntryList::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) place();
  return QAbstractScrollArea::viewportEvent(event);
}

bool RuleEntryList::focusNextPrevChild(bool next) {
  if (!QAbstractScrollArea::focusNextPrevChild(next)) return false;
  QWidget* focused = focusWidget();
  if (!focused || !viewport()->isAncestorOf(focused)) return true;
  // The header and the footer wait at the viewport's edge while out of view: measure them from
  // their places in the list.
  std::int64_t top = focused->mapTo(viewport(), QPoint(0, 0)).y();
  const std::int64_t value = verticalScrollBar()->value();
  if (footer_ && (focused == footer_ || footer_->isAncestorOf(focused))) top += footerTop_ - value - footer_->y();
  if (header_ && (focused == header_ || header_->isAncestorOf(focused))) top += -value - header_->y();
  const std::int64_t bottom = top + focused->height();
  std::int64_t by = 0;
  if (top < 0) {
    by = top;
  } else if (bottom > viewport()->height()) {
    by = std::min(top, bottom - viewport()->height());
  }
  if (by == 0) return true;
  // Scrolling gives the rows other entries: the focus follows its entry to the row now showing it.
  RuleEntryRow* row = nullptr;
  for (QWidget* w = focused; w && w != viewport() && !row; w = w->parentWidget()) row = dynamic_cast<RuleEntryRow*>(w);
  const std::optional<RuleEntry> entry = row ? std::optional<RuleEntry>(row->entry()) : std::nullopt;
  const qsizetype stop = row ? tabStops(row).indexOf(focused) : -1;
  verticalScrollBar()->setValue(static_cast<int>(std::clamp<std::int64_t>(value + by, 0, INT_MAX)));
  if (!entry || stop < 0) return true;
  for (RuleEntryRow* shown : rowsInView()) {
    if (shown->entry() != *entry) continue;
    const QList<QWidget*> stops = tabStops(shown);
    if (stop < stops.size()) stops[stop]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  }
  return true;
}

RuleEntryRow* RuleEntryList::rowAt(std::size_t slot, const RuleEntry& entry) {
  if (slot == rows_.size()) addRow(entry);
  bind_(*rows_[slot], entry);
  return rows_[slot];
}

void RuleEntryList::addRow(const RuleEntry& entry) {
  auto* row = new RuleEntryRow(entry, {}, {}, viewport());
  // Measured before it is first shown: its style decides its height.
  row->ensurePolished();
  rows_.push_back(row);
}

void RuleEntryList::place() {
  // Setting the scroll range may move the scroll bar, which asks for this layout again.
  if (placing_) return;
  placing_ = true;
  const PickedRuleEntries& entries = entries_();
  const int width = viewport()->width();
  const int viewHeight = viewport()->height();
  // Heights below are in the list's own pixels, from the header's top: far past what a widget's
  // coordinates hold, so only what is in view becomes a widget's place.
  std::int64_t y = 0;
  int headerHeight = 0;
  if (header_) {
    headerHeight = header_->hasHeightForWidth() ? header_->heightForWidth(width) : header_->sizeHint().height();
    y = headerHeight + kSpacing;
  }
  const std::int64_t rowsTop = y;
  // Every row is one line of the same fonts, so one row's height is every row's.
  if (rows_.empty() && !entries.empty()) addRow(entries.front());
  const int rowHeight = rows_.empty() ? 0 : rows_.front()->sizeHint().height();
  const std::int64_t pitch = rowHeight + kSpacing;
  const auto count = static_cast<std::int64_t>(entries.size());
  y += count * pitch;
  footerTop_ = y;
  QSize footerHint;
  if (footer_) {
    footerHint = footer_->sizeHint();
    y += footerHint.height();
  } else if (count > 0) {
    y -= kSpacing;
  }
  const std::int64_t height = y + kBottomRoom;
  // The scroll bar counts in int: some forty million entries at the row pitch.
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, static_cast<int>(std::clamp<std::int64_t>(height - viewHeight, 0, INT_MAX)));
  bar->setPageStep(viewHeight);
  const std::int64_t top = bar->value();
  const std::int64_t bottom = top + viewHeight;
  // Out of view, the header and the footer wait just past the viewport's edge: shown, so focus and
  // names stay theirs, but at a place a widget can hold.
  const auto inView = [&](std::int64_t at, int extent) {
    return static_cast<int>(std::clamp<std::int64_t>(at - top, -extent, viewHeight));
  };
  if (header_) {
    header_->setGeometry(0, inView(0, headerHeight), width, headerHeight);
    header_->show();
  }
  if (footer_) {
    footer_->setGeometry((width - footerHint.width()) / 2, inView(footerTop_, footerHint.height()), footerHint.width(),
                         footerHint.height());
    footer_->show();
  }

  // Row i covers [rowsTop + i * pitch, + rowHeight): the first in view ends below the top, the last
  // starts above the bottom.
  const std::int64_t first = count ? std::clamp<std::int64_t>(floorDiv(top - rowsTop - rowHeight, pitch) + 1, 0, count) : 0;
  const std::int64_t last =
      count ? std::clamp<std::int64_t>(floorDiv(bottom - rowsTop - 1, pitch) + 1, first, count) : 0;
  inView_ = static_cast<std::size_t>(last - first);
  for (std::int64_t i = first; i < last; ++i) {
    RuleEntryRow* row = rowAt(static_cast<std::size_t>(i - first), entries[static_cast<std::size_t>(i)]);
    row->setGeometry(0, static_cast<int>(rowsTop + i * pitch - top), width, rowHeight);
    row->show();
  }
  for (std::size_t slot = inView_; slot < rows_.size(); ++slot) rows_[slot]->release();
  // Rows are made as the view first needs them, often after the footer: Tab still reaches the
  // footer after the last row.
  if (footer_ && inView_ > 0) {
    const QList<QWidget*> stops = tabStops(rows_[inView_ - 1]);
    if (!stops.isEmpty()) QWidget::setTabOrder(stops.back(), footer_);
  }
  placing_ = false;
}

}  // namespace kq
