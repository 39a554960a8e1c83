#pragma once
// One entry of a subscription in the rule editor: its host (struck through when the panel never
// delivers it), its action as a chip with a menu, and delete, by the button or by a horizontal
// drag of the row towards its start; both ask the same question first.
#include <functional>

#include <QtWidgets/QFrame>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

// "直连", "代理", "拒绝".
QString ruleEntryActionLabel(RuleEntryAction action);

class RuleEntryRow : public QFrame {
 public:
  // How far (in logical pixels) a drag towards the start must travel to ask for the deletion.
  static constexpr int kSwipeDistance = 96;

  RuleEntryRow(RuleEntry entry, std::function<void(RuleEntryAction)> changeAction, std::function<void()> remove,
               QWidget* parent = nullptr);
  const RuleEntry& entry() const { return entry_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void askRemove();

  RuleEntry entry_;
  std::function<void()> remove_;
  QWidget* content_ = nullptr;
  QWidget* behind_ = nullptr;  // the delete mark a swipe uncovers
  int pressX_ = -1;
  int offset_ = 0;
};

}  // namespace kq
