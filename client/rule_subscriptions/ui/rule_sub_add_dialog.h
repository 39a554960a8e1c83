#pragma once
// The dialog that adds a rule subscription by HTTPS URL: the panel parses the source first and the
// user confirms its format, size and actions (choosing the action of rules without one); a panel
// without previews gets a one-shot import. Failures stay in the dialog with their diagnostic code.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/enum_names.h"
#include "client/rule_subscriptions/rule_subscription.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;

namespace kq {

class AppDialog;
class RuleSubscriptions;

KQ_ENUM(RuleSubAddPhase, form, previewing, previewed, legacyFallback, submitting, completed, failed);
KQ_ENUM(PreviewActionCoverage, allHaveActions, allNeedDefault, mixed);

PreviewActionCoverage previewActionCoverage(const RuleSubscriptionPreview& preview);

struct RuleSubAddOps {
  std::function<QCoro::Task<RuleSubscriptionPreview>(std::string url)> preview;
  // No preview id: the one-shot import.
  std::function<QCoro::Task<RuleSubscription>(RuleSubscriptionAction action, std::string name,
                                              std::optional<std::string> previewId, std::string url)>
      add;

  static RuleSubAddOps of(RuleSubscriptions& store);
};

class RuleSubAddDialog : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kCloseDelay{1200};

  RuleSubAddDialog(AppDialog& dialog, RuleSubAddOps ops, Clock& clock);

  RuleSubAddPhase phase() const { return phase_; }
  RuleSubscriptionAction defaultAction() const { return defaultAction_; }
  const std::optional<RuleSubscription>& added() const { return added_; }
  bool canPreview() const;

  QCoro::Task<void> runPreview();
  QCoro::Task<void> commit();

 private:
  void redraw();
  void cancel();
  void back();
  QWidget* buildBody();
  QWidget* buildPreviewView();
  QWidget* buildFallbackView();
  QWidget* buildFailureView();
  QWidget* buildProgress(const QString& line, const QString& second);
  QWidget* buildActionSelector(const QString& title, const QString& subtitle);
  void addAction(const QString& key, const QString& label, bool primary, bool enabled, std::function<void()> onTap);
  void failWith(const std::exception_ptr& error, const char* stage, const char* logLine, bool previewStep);
  void startStep(QCoro::Task<void> step);
  QString zhOrEn(const char* zh, const char* en) const;

  AppDialog& dialog_;
  RuleSubAddOps ops_;
  Clock& clock_;
  QLineEdit* url_;
  QLineEdit* name_;
  QWidget* form_;
  QLabel* title_;
  QVBoxLayout* bodyHolder_;
  QHBoxLayout* actions_;
  QPointer<QWidget> body_;
  RuleSubAddPhase phase_ = RuleSubAddPhase::form;
  RuleSubscriptionAction defaultAction_ = RuleSubscriptionAction::proxy;
  std::optional<RuleSubscriptionPreview> preview_;
  std::optional<RuleSubscription> added_;
  std::optional<std::string> errorText_;
  bool cancelled_ = false;
  TimerHandle closeTimer_;
};

// Shown with the barrier tap turned off; the added record, or none.
QCoro::Task<std::optional<RuleSubscription>> showRuleSubAddDialog(QWidget* context, RuleSubAddOps ops,
                                                                  Clock& clock = Clock::system());

}  // namespace kq
