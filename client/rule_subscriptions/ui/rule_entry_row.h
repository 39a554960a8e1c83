#pragma once
// One entry of a subscription in the rule editor: its host (struck through when the panel never
// delivers it), its action as a chip with a menu, and delete, by the button or by a horizontal
// drag of the row towards its start; both ask the same question first. A row can be given another
// entry, so a long list keeps a screenful of rows and moves entries through them.
#include <array>
#include <functional>

#include <QtWidgets/QFrame>
#include <QtWidgets/QToolButton>

#include "client/rule_subscriptions/rule_entry.h"

class QAction;
class QLabel;

namespace kq {

class PlainTextLabel;

// "直连", "代理", "拒绝".
QString ruleEntryActionLabel(RuleEntryAction action);

// The action's label and a drop-down mark on a rounded tint of the action's colour. Painted, not
// styled: a style sheet per chip costs more than the rest of its row.
class RuleEntryActionChip : public QToolButton {
 public:
  explicit RuleEntryActionChip(QWidget* parent = nullptr);
  void setAction(RuleEntryAction action);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RuleEntryAction action_ = RuleEntryAction::direct;
};

class RuleEntryRow : public QFrame {
 public:
  // How far (in logical pixels) a drag towards the start must travel to ask for the deletion.
  static constexpr int kSwipeDistance = 96;

  RuleEntryRow(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction, std::function<void()> remove,
               QWidget* parent = nullptr);
  // Shows `entry` with its callbacks in place of the one shown; a swipe in progress is dropped.
  void bind(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction, std::function<void()> remove);
  // Hidden, nameless and without callbacks until bound again: a spare row of a long list, which
  // nothing should find off screen.
  void release();
  const RuleEntry& entry() const { return entry_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showEntry();
  void askRemove();
  void settle();

  RuleEntry entry_;
  std::function<void(RuleEntryAction)> changeAction_;
  std::function<void()> remove_;
  QLabel* info_ = nullptr;
  PlainTextLabel* host_ = nullptr;
  RuleEntryActionChip* chip_ = nullptr;
  std::array<QAction*, 3> items_{};  // direct, proxy, block
  QToolButton* trash_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* behind_ = nullptr;  // the delete mark a swipe uncovers
  bool released_ = false;
  int pressX_ = -1;
  int offset_ = 0;
};

}  // namespace kq
