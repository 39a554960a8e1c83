#pragma once
// The sessions this device recorded: a table on wide windows, cards that swipe away on narrow
// ones (below 600 px), a detail view per session, and "Clear All". It holds no state of its own:
// every change of the settings' history rebuilds it from the stored list.
#include <vector>

#include <QtWidgets/QWidget>

#include "client/connection/connection_history.h"
#include "client/foundation/async/clock.h"

class QScrollArea;

namespace kq {

class SettingsService;

class ConnectionHistoryPage : public QWidget {
 public:
  static constexpr int kNarrowBelow = 600;
  static constexpr int kWidePaddingFrom = 768;

  explicit ConnectionHistoryPage(SettingsService& settings, QWidget* parent = nullptr, Clock& clock = Clock::system());
  ~ConnectionHistoryPage() override;

  bool narrow() const { return narrow_; }
  // Opens the clear confirmation; clears when confirmed.
  void confirmClear();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Rebuilds on the next turn of the event loop, once however often it is asked: a change may be
  // announced from inside a handler of the card or row that the rebuild replaces.
  void scheduleRebuild();
  void rebuild();
  QWidget* buildEmptyState(QWidget* parent);
  QWidget* buildTable(const std::vector<HeldHistoryRecord>& records, QWidget* parent);
  QWidget* buildCards(const std::vector<HeldHistoryRecord>& records, QWidget* parent);
  void openDetail(const TrafficLogRecord& record);
  void deleteAt(std::size_t index);
  int windowWidth() const;

  SettingsService& settings_;
  Clock& clock_;
  int listener_ = 0;
  QScrollArea* scroll_ = nullptr;
  bool narrow_ = false;
  bool widePadding_ = false;
  bool rebuildPending_ = false;
};

}  // namespace kq
