#include "client/rule_subscriptions/ui/rule_entry_list.h"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "client/rule_subscriptions/ui/rule_entry_row.h"

namespace kq {
namespace {

int floorDiv(int a, int b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

RuleEntryList::RuleEntryList(QScrollArea* scroll, Entries entries, Bind bind)
    : scroll_(scroll), entries_(std::move(entries)), bind_(std::move(bind)) {
  setObjectName(QStringLiteral("rule_sub_editor_rows"));
  // The list sets its own height (all entries at one row pitch) and follows the viewport's width.
  scroll_->setWidgetResizable(false);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(this);
  scroll_->viewport()->installEventFilter(this);
  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
}

void RuleEntryList::refresh(QWidget* header, QWidget* footer) {
  header_ = header;
  footer_ = footer;
  place();
}

std::vector<RuleEntryRow*> RuleEntryList::rowsInView() const {
  return {rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(inView_)};
}

bool RuleEntryList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

RuleEntryRow* RuleEntryList::rowAt(std::size_t slot, const RuleEntry& entry) {
  if (slot == rows_.size()) addRow(entry);
  bind_(*rows_[slot], entry);
  return rows_[slot];
}

void RuleEntryList::addRow(const RuleEntry& entry) {
  auto* row = new RuleEntryRow(entry, {}, {}, this);
  // Measured before it is first shown: its style decides its height.
  row->ensurePolished();
  rows_.push_back(row);
}

void RuleEntryList::place() {
  // Resizing the list moves the scroll bar, which asks for this layout again.
  if (placing_) return;
  placing_ = true;
  const PickedRuleEntries& entries = entries_();
  const int width = scroll_->viewport()->width();
  int y = 0;
  if (header_) {
    const int height = header_->hasHeightForWidth() ? header_->heightForWidth(width) : header_->sizeHint().height();
    header_->setGeometry(0, 0, width, height);
    header_->show();
    y = height + kSpacing;
  }
  const int rowsTop = y;
  // Every row is one line of the same fonts, so one row's height is every row's.
  if (rows_.empty() && !entries.empty()) addRow(entries.front());
  const int rowHeight = rows_.empty() ? 0 : rows_.front()->sizeHint().height();
  const int pitch = rowHeight + kSpacing;
  const int count = static_cast<int>(entries.size());
  y += count * pitch;
  if (footer_) {
    const QSize hint = footer_->sizeHint();
    footer_->setGeometry((width - hint.width()) / 2, y, hint.width(), hint.height());
    footer_->show();
    y += hint.height();
  } else if (count > 0) {
    y -= kSpacing;
  }
  resize(width, y + kBottomRoom);

  const int top = scroll_->verticalScrollBar()->value();
  const int bottom = top + scroll_->viewport()->height();
  // Row i covers [rowsTop + i * pitch, + rowHeight): the first in view ends below the top, the last
  // starts above the bottom.
  const int first = count ? std::clamp(floorDiv(top - rowsTop - rowHeight, pitch) + 1, 0, count) : 0;
  const int last = count ? std::clamp(floorDiv(bottom - rowsTop - 1, pitch) + 1, first, count) : 0;
  inView_ = static_cast<std::size_t>(last - first);
  for (int i = first; i < last; ++i) {
    RuleEntryRow* row = rowAt(static_cast<std::size_t>(i - first), entries[static_cast<std::size_t>(i)]);
    row->setGeometry(0, rowsTop + i * pitch, width, rowHeight);
    row->show();
  }
  for (std::size_t slot = inView_; slot < rows_.size(); ++slot) rows_[slot]->release();
  placing_ = false;
}

}  // namespace kq
