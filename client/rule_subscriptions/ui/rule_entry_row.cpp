#include "client/rule_subscriptions/ui/rule_entry_row.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/detached.h"
#include "client/foundation/ui/glyphs.h"
#include "client/rule_subscriptions/ui/rule_entry_delete_confirm.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

Color actionColor(RuleEntryAction action, const AppPalette& palette) {
  switch (action) {
    case RuleEntryAction::block: return palette.danger;
    case RuleEntryAction::proxy: return palette.brand;
    case RuleEntryAction::direct: break;
  }
  return palette.success;
}

QString hex(Color color, double opacity) {
  QColor c = toQColor(color);
  c.setAlphaF(opacity);
  return c.name(QColor::HexArgb);
}

}  // namespace

QString ruleEntryActionLabel(RuleEntryAction action) {
  switch (action) {
    case RuleEntryAction::block: return QStringLiteral("拒绝");
    case RuleEntryAction::proxy: return QStringLiteral("代理");
    case RuleEntryAction::direct: break;
  }
  return QStringLiteral("直连");
}

RuleEntryRow::RuleEntryRow(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction,
                           std::function<void()> remove, QWidget* parent)
    : QFrame(parent), entry_(std::move(entry)), remove_(std::move(remove)) {
  const AppPalette palette = AppPalette::of();
  setObjectName(QStringLiteral("entry_") + QString::fromUtf8(enumWire(entry_.action()).data()) + u'_' +
                QString::fromStdString(entry_.host()));
  auto* line = new QWidget;
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  if (!entry_.deliverable()) {
    auto* info = new QLabel(line);
    info->setObjectName(QStringLiteral("rule_entry_undeliverable"));
    info->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(palette.textMuted), 16, devicePixelRatioF()));
    info->setToolTip(QStringLiteral("此条目已保存,但服务端不会下发,因此对流量无效。\n目前正则规则(regexp:)属于这一类。"));
    row->addWidget(info);
  }
  auto* host = new PlainTextLabel(QString::fromStdString(entry_.host()), 1, line);
  host->setObjectName(QStringLiteral("rule_entry_host"));
  QFont font(QStringLiteral("monospace"));
  font.setPixelSize(13);
  font.setStrikeOut(!entry_.deliverable());
  host->setFont(font);
  if (!entry_.deliverable()) {
    QPalette p = host->palette();
    p.setColor(QPalette::WindowText, toQColor(palette.textMuted));
    host->setPalette(p);
  }
  row->addWidget(host, 1);

  auto* chip = new QToolButton(line);
  chip->setObjectName(QStringLiteral("rule_entry_action"));
  chip->setToolTip(QStringLiteral("修改动作"));
  chip->setText(ruleEntryActionLabel(entry_.action()) + QStringLiteral(" ▾"));
  chip->setPopupMode(QToolButton::InstantPopup);
  // Every row has a chip and a trash button: assistive tools tell them apart by the host.
  chip->setAccessibleName(QStringLiteral("修改动作 ") + QString::fromStdString(entry_.host()));
  const Color tone = actionColor(entry_.action(), palette);
  chip->setStyleSheet(QStringLiteral("QToolButton { font-size: 12pt; font-weight: 600; color: %1; background: %2;"
                                     " border: 1px solid %3; border-radius: 8px; padding: 2px 8px; }"
                                     " QToolButton::menu-indicator { image: none; }")
                          .arg(toQColor(tone).name(), hex(tone, 0.12), hex(tone, 0.4)));
  auto* menu = new QMenu(chip);
  for (const RuleEntryAction action : {RuleEntryAction::direct, RuleEntryAction::proxy, RuleEntryAction::block}) {
    QAction* item = menu->addAction(ruleEntryActionLabel(action));
    item->setCheckable(true);
    item->setChecked(action == entry_.action());
    QObject::connect(item, &QAction::triggered, this, [changeAction, action] { changeAction(action); });
  }
  chip->setMenu(menu);
  row->addWidget(chip);

  auto* trash = new QToolButton(line);
  trash->setObjectName(QStringLiteral("rule_entry_delete"));
  trash->setToolTip(QStringLiteral("删除"));
  trash->setAccessibleName(QStringLiteral("删除 ") + QString::fromStdString(entry_.host()));
  trash->setAutoRaise(true);
  trash->setIcon(glyphIcon(Glyph::trash, toQColor(palette.danger), 18));
  QObject::connect(trash, &QToolButton::clicked, this, [this] { askRemove(); });
  row->addWidget(trash);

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
}

void RuleEntryRow::askRemove() {
  QPointer<RuleEntryRow> self(this);
  auto asking = [](QPointer<RuleEntryRow> self, RuleEntry entry) -> QCoro::Task<void> {
    const bool yes = co_await confirmRuleEntryDelete(entry, self);
    if (!self) co_return;
    if (self->offset_) {
      self->offset_ = 0;
      self->behind_->hide();
      self->content_->move(0, self->content_->y());
    }
    if (yes && self->remove_) self->remove_();
  };
  spawnDetached(asking(self, entry_), "rule entry delete");
}

void RuleEntryRow::mousePressEvent(QMouseEvent* event) {
  pressX_ = event->button() == Qt::LeftButton ? event->position().toPoint().x() : -1;
  QFrame::mousePressEvent(event);
}

void RuleEntryRow::mouseMoveEvent(QMouseEvent* event) {
  if (pressX_ < 0) return QFrame::mouseMoveEvent(event);
  // Towards the start: leftwards in a left-to-right layout, rightwards in a right-to-left one.
  const int moved = event->position().toPoint().x() - pressX_;
  const int towardsStart = layoutDirection() == Qt::RightToLeft ? moved : -moved;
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
  const bool swiped = pressX_ >= 0 && offset_ >= kSwipeDistance;
  pressX_ = -1;
  if (swiped) {
    askRemove();
  } else if (offset_) {
    offset_ = 0;
    behind_->hide();
    content_->move(0, content_->y());
  }
  QFrame::mouseReleaseEvent(event);
}

}  // namespace kq
