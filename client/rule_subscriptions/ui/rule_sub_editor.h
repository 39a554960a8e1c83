#pragma once
// The editor of one subscription's entries: pages from the panel with the queued edits laid over
// them, a search by host, and add, change and delete applied locally at once (undone when the
// store refuses), queued for the panel and pushed into a running connection. Shown inside the
// detail page or as a page of its own. After each wait it checks it is still shown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/rule_subscriptions/rule_file_parser.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/ui/rule_entry_list.h"
#include "client/rule_subscriptions/ui/running_core_rules.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kq {

class BackgroundAwareSpinner;
class RuleEntryRow;
class RuleWorkRunner;

struct RuleSubEditorParts {
  RuleSubscriptions* store = nullptr;
  RuleSubscription subscription;
  bool embedded = false;
  std::function<void()> onChanged;  // after every change in force locally
  std::optional<RuleEntryAction> action;  // only entries of this action
  RunningCoreRules core;
  std::function<void()> close;  // the full page's back button
  // The rule file the user chose to merge (its path), none when cancelled.
  std::function<QCoro::Task<std::optional<std::string>>(QWidget* context)> pickRuleFile;
  RuleWorkRunner* runner = nullptr;  // the file parse's; the thread runner when unset
  Clock* clock = nullptr;
};

class RuleSubEditor : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kSearchDebounce{300};
  static constexpr int kLoadAhead = 200;  // logical pixels before the end that load the next page

  explicit RuleSubEditor(RuleSubEditorParts parts, QWidget* parent = nullptr);
  ~RuleSubEditor() override;

  QCoro::Task<void> loadNextPage();
  QCoro::Task<void> addEntry();
  QCoro::Task<void> changeEntryAction(RuleEntry entry, RuleEntryAction action);
  QCoro::Task<void> deleteEntry(RuleEntry entry);
  // A rule file merged into the subscription: new hosts added, loaded hosts of another action
  // changed, nothing removed; sent in batches of kImportBatch.
  QCoro::Task<void> importRuleFile();
  static constexpr std::size_t kImportBatch = 1000;
  // The loaded entries with the queued edits, the page's action and the search applied; valid
  // until the next change of the entries, the queued edits or the query.
  const PickedRuleEntries& visibleEntries();

  const std::vector<RuleEntry>& entries() const { return entries_; }
  bool loading() const { return loading_; }
  bool done() const { return done_; }
  const std::optional<std::string>& errorText() const { return error_; }
  std::uint64_t revision() const { return revision_; }
  const std::string& query() const { return query_; }

 private:
  void start(QCoro::Task<void> task, const char* what);
  void resizeEvent(QResizeEvent* event) override;
  void placeButtons();
  void rebuild();
  void bindRow(RuleEntryRow& row, const RuleEntry& entry);
  void onScroll(int value);
  void onSearchEdited();
  void changed();
  void watchCloudSync(SharedTask<RuleSubscriptionOperationOutcome> sync);
  QCoro::Task<void> reloadLocalRules();
  // Sends an edit already shown in the list; a refusal is logged, undone by `undo` and told with
  // the store's own wording or `fallback`.
  QCoro::Task<void> sendEdit(QCoro::Task<RuleEntryUpdateResult> updating, const char* what, std::function<void()> undo,
                             std::string fallback);
  std::optional<std::size_t> indexOf(const RuleEntry& entry) const;
  QCoro::Task<bool> confirmMerge(const RuleFileImportResult& result);
  std::string zhOrEn(const char* zh, const char* en) const;

  RuleSubEditorParts parts_;
  Clock& clock_;
  RuleSubscriptions& store_;
  std::vector<RuleEntry> entries_;
  std::optional<std::string> cursor_;
  bool loading_ = false;
  bool done_ = false;
  std::optional<std::string> error_;
  std::string query_;
  std::uint64_t revision_ = 0;
  // The overlay keys every loaded entry, far too slow for each change of the search: it is made
  // again only when the loaded entries (revision_) or the store's queued edits changed.
  const std::vector<RuleEntry>& overlaidEntries();
  struct Overlaid {
    std::uint64_t revision = 0;
    std::uint64_t queueRevision = 0;
    std::vector<RuleEntry> entries;
  };
  std::optional<Overlaid> overlaid_;
  std::uint64_t overlayCount_ = 0;  // overlays made, so the search's cache knows its base
  struct Visible {
    std::uint64_t overlay = 0;
    std::string query;
    PickedRuleEntries entries;  // from the overlay
  };
  std::optional<Visible> visible_;
  TimerHandle debounce_;
  QLineEdit* search_ = nullptr;
  QWidget* banner_ = nullptr;
  RuleEntryList* list_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* more_ = nullptr;
  QWidget* buttons_ = nullptr;  // floats over the list, outside the layout
  BackgroundAwareSpinner* spinner_ = nullptr;  // only while a page loads
};

}  // namespace kq
