#pragma once
// The rule subscriptions page of the current airport and account: the quota, the notices, the
// airport's default groups and the user's subscriptions in priority order. Every rebuild reads the
// store, so the page holds no copy of its own; every change that alters the rules in force is
// pushed into a running connection. After each wait the page checks it is still shown.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/rule_subscriptions/rule_file_parser.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/ui/rule_sub_add_dialog.h"
#include "client/rule_subscriptions/ui/running_core_rules.h"

class QPushButton;
class QVBoxLayout;

namespace kq {

class RuleSubDetail;
class RuleWorkRunner;

struct RuleSubListParts {
  RuleSubscriptions* store = nullptr;
  RunningCoreRules core;
  std::function<bool()> globalRouteMode;
  // The shell's back handlers: the page adds one while a detail is open.
  std::function<int(std::function<bool()>)> addBackHandler;
  std::function<void(int)> removeBackHandler;
  // The rule file the user chose (its path), none when cancelled.
  std::function<QCoro::Task<std::optional<std::string>>(QWidget* context)> pickRuleFile;
  RuleWorkRunner* runner = nullptr;
  // The add dialog's panel side; the store's when unset.
  std::optional<RuleSubAddOps> addOps;
  Clock* clock = nullptr;
};

class RuleSubList : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kUpdateMarkTime{4000};

  explicit RuleSubList(RuleSubListParts parts, QWidget* parent = nullptr);
  ~RuleSubList() override;

  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  bool importing() const { return importing_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<std::string>& openSubscriptionId() const { return open_; }
  const std::map<std::string, bool>& recentlyUpdated() const { return recentlyUpdated_; }
  const std::set<std::string>& copying() const { return copying_; }

  QCoro::Task<void> initialLoad();
  QCoro::Task<void> pullRefresh();
  QCoro::Task<void> addSubscription();
  QCoro::Task<void> toggle(RuleSubscription record, bool enabled);
  QCoro::Task<void> reorder(std::size_t oldIndex, std::size_t newIndex);
  QCoro::Task<void> deleteSubscription(RuleSubscription record);
  QCoro::Task<void> copyDefaultGroup(RuleSubscription record);
  QCoro::Task<void> reloadLocalRules();
  QCoro::Task<void> importFile();
  void openSubscription(const RuleSubscription& record);
  bool closeOpenSubscription();
  void rebuild();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void start(QCoro::Task<void> task, const char* what);
  QWidget* buildList();
  QWidget* pullableArea(QWidget* page);
  QWidget* buildDetail(const std::string& id);
  QWidget* buildQuotaCard(const RuleSubscriptionQuotaSummary& summary);
  QWidget* buildNotice(const QString& text, bool error, const char* key);
  QWidget* buildEmptyState();
  QWidget* buildRow(const RuleSubscription& record, std::size_t index);
  void placeButtons();
  QCoro::Task<std::optional<std::string>> askGroupName(const RuleFileImportResult& result, std::string suggested);
  void watchImportSync(SharedTask<RuleSubscriptionOperationOutcome> completion);
  // Logs the failure and shows the page's text for it.
  void showFailure(const std::exception_ptr& error, const char* logLine, const char* zh, const char* en);
  std::string zhOrEn(const char* zh, const char* en) const;

  RuleSubListParts parts_;
  Clock& clock_;
  RuleSubscriptions& store_;
  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  QPointer<RuleSubDetail> detail_;
  QWidget* buttons_;
  QPushButton* importButton_;
  QPushButton* addButton_;
  QPushButton* refreshButton_;
  std::vector<QWidget*> rows_;
  bool loading_ = true;
  bool refreshing_ = false;
  bool importing_ = false;
  std::optional<std::string> notice_;
  std::map<std::string, bool> recentlyUpdated_;
  std::set<std::string> copying_;
  bool defaultsExpanded_ = true;
  std::optional<std::string> open_;
  std::optional<int> backHandler_;
  std::vector<TimerHandle> markTimers_;
};

}  // namespace kq
