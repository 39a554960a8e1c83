#pragma once
// The rule editor's list, a scroll area of its own: it keeps row widgets only for the entries in
// view and gives them other entries as the list scrolls or changes, so a subscription of twenty
// thousand loaded entries costs what a screenful does. Its scroll position counts pixels of all its
// entries at one row pitch, but no widget is that tall: a widget stops at 16,777,215 px, about
// 246,000 rows, and the entries past that could not be reached. Above the rows an optional header,
// below them an optional footer and room for the floating buttons.
#include <cstdint>
#include <functional>
#include <vector>

#include <QtWidgets/QAbstractScrollArea>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

class RuleEntryRow;

// Entries picked from a list by position, in its order: a search's matches without copies of
// them. Read it only while the list it picks from is unchanged.
class PickedRuleEntries {
 public:
  PickedRuleEntries() = default;
  PickedRuleEntries(const std::vector<RuleEntry>& from, std::vector<std::uint32_t> positions)
      : from_(&from), positions_(std::move(positions)) {}
  std::size_t size() const { return positions_.size(); }
  bool empty() const { return positions_.empty(); }
  const RuleEntry& operator[](std::size_t i) const { return (*from_)[positions_[i]]; }
  const RuleEntry& at(std::size_t i) const { return from_->at(positions_.at(i)); }
  const RuleEntry& front() const { return at(0); }

 private:
  const std::vector<RuleEntry>* from_ = nullptr;
  std::vector<std::uint32_t> positions_;
};

class RuleEntryList : public QAbstractScrollArea {
 public:
  static constexpr int kSpacing = 6;      // between rows, and around the header and the footer
  static constexpr int kBottomRoom = 96;  // below everything: room for the floating buttons

  // `entries` gives the entries to show (read again at every layout); `bind` puts one in a row.
  using Entries = std::function<const PickedRuleEntries&()>;
  using Bind = std::function<void(RuleEntryRow& row, const RuleEntry& entry)>;
  RuleEntryList(Entries entries, Bind bind, QWidget* parent);

  // Lays the list out again after its entries changed. `header` and `footer` are children of this
  // list's viewport or null; the ones not given here are the caller's to hide.
  void refresh(QWidget* header, QWidget* footer);
  // The rows on screen, top first.
  std::vector<RuleEntryRow*> rowsInView() const;

 protected:
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;
  // Tabbing to a row or the footer scrolls it fully into view.
  bool focusNextPrevChild(bool next) override;

 private:
  void place();
  RuleEntryRow* rowAt(std::size_t slot, const RuleEntry& entry);
  void addRow(const RuleEntry& entry);

  Entries entries_;
  Bind bind_;
  QWidget* header_ = nullptr;
  QWidget* footer_ = nullptr;
  std::vector<RuleEntryRow*> rows_;  // the first `inView_` show entries, the rest are hidden
  std::size_t inView_ = 0;
  std::int64_t footerTop_ = 0;  // in the list's own pixels, as the scroll bar counts
  bool placing_ = false;
};

}  // namespace kq
