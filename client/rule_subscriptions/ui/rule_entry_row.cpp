/*
 * Shows one rule entry as a card with host, action chip and trash button, and can be handed other
 * entries later. bind() replaces the callbacks and, for a different entry or a released row,
 * undoes any swipe and redraws through showEntry(); release() hides the row and drops the
 * callbacks. A menu pick goes straight to changeAction_, while the trash button and a long enough
 * swipe both pass through askRemove(), which calls the removal only after a yes. Neither path
 * edits entry_: a changed entry arrives through bind().
 */
#include "client/rule_subscriptions/ui/rule_entry_row.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "client/foundation/async/detached.h"
#include "client/foundation/ui/glyphs.h"
#include "client/rule_subscriptions/ui/rule_entry_delete_confirm.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

// The menu's order. items_[i] belongs to kMenuActions[i], and showEntry() relies on that pairing
// to tick the right item.
constexpr std::array<RuleEntryAction, 3> kMenuActions{RuleEntryAction::direct, RuleEntryAction::proxy,
                                                      RuleEntryAction::block};

// direct leaves the switch and shares the final return, so every path yields a colour.
Color actionColor(RuleEntryAction action, const AppPalette& palette) {
  switch (action) {
    case RuleEntryAction::block: return palette.danger;
    case RuleEntryAction::proxy: return palette.brand;
    case RuleEntryAction::direct: break;
  }
  return palette.success;
}

QString chipText(RuleEntryAction action) { return ruleEntryActionLabel(action) + QStringLiteral(" ▾"); }

constexpr int kChipPaddingX = 8;
constexpr int kChipPaddingY = 2;

}  // namespace

QString ruleEntryActionLabel(RuleEntryAction action) {
  switch (action) {
    case RuleEntryAction::block: return QStringLiteral("拒绝");
    case RuleEntryAction::proxy: return QStringLiteral("代理");
    case RuleEntryAction::direct: break;
  }
  return QStringLiteral("直连");
}

RuleEntryActionChip::RuleEntryActionChip(QWidget* parent) : QToolButton(parent) {
  QFont bold = font();
  bold.setPointSize(12);
  bold.setWeight(QFont::DemiBold);
  setFont(bold);
  setCursor(Qt::PointingHandCursor);
  // setAction() returns early for the action the chip already holds, so the first text has to be
  // set here.
  setText(chipText(action_));
}

void RuleEntryActionChip::setAction(RuleEntryAction action) {
  if (action == action_) return;
  action_ = action;
  setText(chipText(action));
  update();
}

// Computed from the text alone, leaving out the style's own button margins because paintEvent()
// draws the whole chip. A text 40 px wide and 16 px high gives 40 + 2 * 9 = 58 by 16 + 2 * 3 = 22.
QSize RuleEntryActionChip::sizeHint() const {
  const QFontMetrics metrics(font());
  // The one-pixel border on each side comes on top of the padding.
  return {metrics.horizontalAdvance(text()) + 2 * (kChipPaddingX + 1), metrics.height() + 2 * (kChipPaddingY + 1)};
}

void RuleEntryActionChip::paintEvent(QPaintEvent*) {
  // The palette is asked for at each paint rather than stored in the chip.
  const QColor tone = toQColor(actionColor(action_, AppPalette::of()));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Hovered, pressed or focused by the keyboard, the tint deepens so the chip reads as a button.
  const bool marked = underMouse() || isDown() || hasFocus();
  QColor fill = tone;
  fill.setAlphaF(marked ? 0.22 : 0.12);
  QColor border = tone;
  border.setAlphaF(hasFocus() ? 1.0 : 0.4);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  // A one-pixel pen is centred on the outline, so the half-pixel inset makes the border fill whole
  // pixels inside the widget instead of being blurred and cut at its edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  painter.setPen(tone);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

RuleEntryRow::RuleEntryRow(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction,
                           std::function<void()> remove, QWidget* parent)
    : QFrame(parent), entry_(std::move(entry)), changeAction_(std::move(changeAction)), remove_(std::move(remove)) {
  const AppPalette palette = AppPalette::of();
  auto* line = new QWidget;
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  info_ = new QLabel(line);
  info_->setObjectName(QStringLiteral("rule_entry_undeliverable"));
  info_->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(palette.textMuted), 16, devicePixelRatioF()));
  info_->setToolTip(QStringLiteral("此条目已保存,但服务端不会下发,因此对流量无效。\n目前正则规则(regexp:)属于这一类。"));
  row->addWidget(info_);
  host_ = new PlainTextLabel(QString(), 1, line);
  host_->setObjectName(QStringLiteral("rule_entry_host"));
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(13);
  host_->setFont(mono);
  row->addWidget(host_, 1);

  chip_ = new RuleEntryActionChip(line);
  chip_->setObjectName(QStringLiteral("rule_entry_action"));
  chip_->setToolTip(QStringLiteral("修改动作"));
  chip_->setPopupMode(QToolButton::InstantPopup);
  // QToolButton::setMenu() does not take ownership, so the chip is made the menu's parent.
  auto* menu = new QMenu(chip_);
  for (std::size_t i = 0; i < kMenuActions.size(); ++i) {
    const RuleEntryAction action = kMenuActions[i];
    items_[i] = menu->addAction(ruleEntryActionLabel(action));
    items_[i]->setCheckable(true);
    // A copy runs: the change may give this row another entry, and its callback, while it runs.
    QObject::connect(items_[i], &QAction::triggered, this, [this, action] {
      if (const auto change = changeAction_) change(action);
    });
  }
  chip_->setMenu(menu);
  row->addWidget(chip_);

  trash_ = new QToolButton(line);
  trash_->setObjectName(QStringLiteral("rule_entry_delete"));
  trash_->setToolTip(QStringLiteral("删除"));
  trash_->setAutoRaise(true);
  trash_->setIcon(glyphIcon(Glyph::trash, toQColor(palette.danger), 18));
  QObject::connect(trash_, &QToolButton::clicked, this, [this] { askRemove(); });
  row->addWidget(trash_);

  // This mark stays out of the layout, lying under the card until a swipe uncovers it;
  // resizeEvent() gives it the row's size.
  auto* mark = new QLabel(this);
  mark->setObjectName(QStringLiteral("rule_entry_swipe_background"));
  mark->setPixmap(glyphPixmap(Glyph::trash, QColor(Qt::white), 20, devicePixelRatioF()));
  mark->setAlignment(Qt::AlignVCenter | Qt::AlignTrailing);
  mark->setContentsMargins(16, 0, 16, 0);
  mark->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; }").arg(toQColor(palette.danger).name()));
  mark->hide();
  behind_ = mark;
  content_ = new RuleSectionCard(line, {12, 8, 8, 8}, 10, this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  // Must come last, as it writes to the labels, chip, menu items and trash button made above.
  showEntry();
}

// The callbacks are replaced even when the entry is the same. In that case a live row is otherwise
// left alone, so a layout pass during a swipe does not snap the card back.
void RuleEntryRow::bind(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction,
                        std::function<void()> remove) {
  changeAction_ = std::move(changeAction);
  remove_ = std::move(remove);
  if (!released_ && entry == entry_) return;
  released_ = false;
  settle();
  entry_ = std::move(entry);
  showEntry();
}

// Clearing the object name keeps a hidden row from being found under its former entry. entry_
// stays, so released_ is what makes the next bind() redraw even for an equal entry and restore the
// name. Showing the row again is up to the caller.
void RuleEntryRow::release() {
  if (released_) return;
  released_ = true;
  hide();
  setObjectName(QString());
  changeAction_ = {};
  remove_ = {};
}

void RuleEntryRow::showEntry() {
  const QString host = QString::fromStdString(entry_.host());
  setObjectName(QStringLiteral("entry_") + QString::fromUtf8(enumWire(entry_.action()).data()) + u'_' + host);
  const bool deliverable = entry_.deliverable();
  info_->setVisible(!deliverable);
  // Only a change of deliverability touches the font and colour: either change lays the row out again.
  if (host_->font().strikeOut() == deliverable) {
    // Strike-out is the opposite of deliverable, so equal values mean the label is out of date: a
    // plain font (false) with an undeliverable entry (false) gets struck out here.
    QFont font = host_->font();
    font.setStrikeOut(!deliverable);
    host_->setFont(font);
    // A default palette sets no colours of its own, so for a deliverable entry it drops the muted
    // colour and the inherited one returns.
    QPalette muted;
    if (!deliverable) muted.setColor(QPalette::WindowText, toQColor(AppPalette::of().textMuted));
    host_->setPalette(muted);
  }
  host_->setFullText(host);
  chip_->setAction(entry_.action());
  // Every row has a chip and a trash button: assistive tools tell them apart by the host.
  chip_->setAccessibleName(QStringLiteral("修改动作 ") + host);
  // setChecked() emits toggled, not triggered, so updating the ticks does not run changeAction_.
  for (std::size_t i = 0; i < kMenuActions.size(); ++i) items_[i]->setChecked(kMenuActions[i] == entry_.action());
  trash_->setAccessibleName(QStringLiteral("删除 ") + host);
}

// Ends the drag even if the card has not moved, so later mouse moves do not shift a row that now
// shows another entry.
void RuleEntryRow::settle() {
  pressX_ = -1;
  if (!offset_) return;
  offset_ = 0;
  behind_->hide();
  content_->move(0, content_->y());
}

// The row, entry and callback are passed as parameters, which the coroutine copies into its own
// frame; lambda captures would be gone once this function returns.
void RuleEntryRow::askRemove() {
  // The question is about this entry even when the row shows another one by the answer.
  auto asking = [](QPointer<RuleEntryRow> self, RuleEntry entry, std::function<void()> remove) -> QCoro::Task<void> {
    const bool yes = co_await confirmRuleEntryDelete(entry, self);
    // The row may be deleted while the question is open; then nothing more happens, even on a yes.
    if (!self) co_return;
    // If the row has moved on to another entry, bind() has already settled it, and a swipe begun
    // since then must not be undone.
    if (self->entry_ == entry) self->settle();
    // Kept last because removing the entry may rebind or delete this row.
    if (yes && remove) remove();
  };
  spawnDetached(asking(QPointer<RuleEntryRow>(this), entry_, remove_), "rule entry delete");
}

void RuleEntryRow::mousePressEvent(QMouseEvent* event) {
  // -1 stands for no drag, so other buttons never start a swipe.
  pressX_ = event->button() == Qt::LeftButton ? event->position().toPoint().x() : -1;
  QFrame::mousePressEvent(event);
}

void RuleEntryRow::mouseMoveEvent(QMouseEvent* event) {
  if (pressX_ < 0) return QFrame::mouseMoveEvent(event);
  // Towards the start: leftwards in a left-to-right layout, rightwards in a right-to-left one.
  const int moved = event->position().toPoint().x() - pressX_;
  const int towardsStart = layoutDirection() == Qt::RightToLeft ? moved : -moved;
  // Pressed at 200 and dragged to 150 in a left-to-right layout, the offset is 50 and the card
  // moves to -50. Dragged to 230 instead, -30 is held at 0 and the card stays put.
  offset_ = std::max(0, towardsStart);
  behind_->setVisible(offset_ > 0);
  content_->move(layoutDirection() == Qt::RightToLeft ? offset_ : -offset_, content_->y());
}

void RuleEntryRow::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  behind_->setGeometry(rect());
  behind_->lower();
}

void RuleEntryRow::mouseReleaseEvent(QMouseEvent* event) {
  // Read before pressX_ is reset. Reaching exactly kSwipeDistance counts as a swipe.
  const bool swiped = pressX_ >= 0 && offset_ >= kSwipeDistance;
  pressX_ = -1;
  if (swiped) {
    // The card stays aside while the question is open; askRemove() puts it back after the answer.
    askRemove();
  } else {
    settle();
  }
  QFrame::mouseReleaseEvent(event);
}

}  // namespace kq
