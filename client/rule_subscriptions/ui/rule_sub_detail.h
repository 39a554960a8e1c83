#pragma once
// One rule subscription of the current airport (a user's subscription or an airport default
// group): its record, its entries counted by action and what the record allows (edit, convert into
// an editable copy, refresh from upstream, delete). Pushed as a page of its own, or embedded in the
// list page, where the editor can take its body. It holds only the id and reads the store's record
// at every redraw. After each wait it checks it is still shown.
#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/ui/rule_sub_detail_texts.h"
#include "client/rule_subscriptions/ui/rule_sub_editor.h"
#include "client/rule_subscriptions/ui/running_core_rules.h"
#include "client/ui_kit/theme/palettes.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace kq {

class RuleWorkRunner;
class SubPageHeader;

struct RuleSubDetailParts {
  RuleSubscriptions* store = nullptr;
  std::string subscriptionId;
  bool embedded = false;
  // Takes the page away: the pushed page's back action, and after a delete in either form.
  std::function<void()> close;
  std::function<void()> changed;  // the editor changed entries, or the record was deleted
  std::function<void()> deleted;
  std::function<bool()> globalRouteMode;
  // The shell's back handlers: the embedded page adds one while its editor is shown.
  std::function<int(std::function<bool()>)> addBackHandler;
  std::function<void(int)> removeBackHandler;
  // What the editor needs.
  RunningCoreRules core;
  std::function<QCoro::Task<std::optional<std::string>>(QWidget* context)> pickRuleFile;
  RuleWorkRunner* runner = nullptr;
  Clock* clock = nullptr;
};

// A label column 84 px wide, the value as selectable plain text and, when copyable, a copy button.
class RuleInfoRow : public QWidget {
 public:
  RuleInfoRow(const RuleInfoRowText& row, std::function<void(std::string)> copy, QWidget* parent = nullptr);
};

// One action's count on a card of radius 16; tappable (with a chevron) only with a callback.
class RuleBucketTile : public QWidget {
 public:
  RuleBucketTile(std::int64_t count, const QString& label, Color color, std::function<void()> onTap,
                 QWidget* parent = nullptr);
  bool tappable() const { return static_cast<bool>(onTap_); }

 protected:
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void drawChevron();

  std::function<void()> onTap_;
  QLabel* chevron_ = nullptr;
};

class RuleSubDetail : public QWidget {
 public:
  explicit RuleSubDetail(RuleSubDetailParts parts, QWidget* parent = nullptr);
  ~RuleSubDetail() override;

  const std::string& subscriptionId() const { return parts_.subscriptionId; }
  bool refreshing() const { return refreshing_; }
  bool converting() const { return converting_; }
  bool editing() const { return editing_; }
  const std::optional<RuleEntryAction>& editorBucket() const { return editorBucket_; }
  RuleSubEditor* editor() const { return editor_; }

  // Reads the record again and draws it; the shown editor keeps its loaded pages.
  void redraw();
  void openEditor(std::optional<RuleEntryAction> bucket);
  bool closeEmbeddedEditor();
  QCoro::Task<void> deleteSubscription();
  QCoro::Task<void> refresh();
  QCoro::Task<void> convertToEditable();
  void copyValue(const std::string& text);

 private:
  void start(QCoro::Task<void> task, const char* what);
  void closeEditor();
  QWidget* buildBody(const std::optional<RuleSubscription>& record);
  QWidget* buildDetailList(const RuleSubscription& record);
  QWidget* buildBuckets(const RuleSubscription& record);
  QWidget* buildErrorCard(const QString& title, const std::string& text, const char* key);
  QWidget* buildActions(const RuleSubscription& record);
  void showFailure(const std::exception_ptr& error, const char* logLine, const char* zh, const char* en);

  RuleSubDetailParts parts_;
  Clock& clock_;
  RuleSubscriptions& store_;
  QStackedLayout* pages_;
  QWidget* frame_;
  QVBoxLayout* frameLayout_;
  SubPageHeader* header_ = nullptr;
  QPointer<QWidget> body_;
  QPointer<RuleSubEditor> editor_;
  bool refreshing_ = false;
  bool converting_ = false;
  bool editing_ = false;
  std::optional<RuleEntryAction> editorBucket_;
  std::optional<int> backHandler_;
};

}  // namespace kq
