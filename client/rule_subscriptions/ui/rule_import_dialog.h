#pragma once
// What a parsed rule file holds, shown before anything changes (the headline, the counts of lines
// set aside, their samples behind a toggle, the closing note), and the dialog frame around it that
// the list page's group import and the editor's merge import share.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/rule_subscriptions/rule_file_parser.h"

class QLabel;

namespace kq {

class AppDialog;
class PlainTextLabel;

struct RuleImportSummaryGroup {
  std::string title;
  std::vector<std::string> samples;  // at most 20
  std::int64_t count = 0;
  bool counted = false;  // the count is exact, not the number of samples kept
  bool operator==(const RuleImportSummaryGroup&) const = default;
};

std::string ruleImportCountsLine(const RuleFileImportResult& result);
std::vector<RuleImportSummaryGroup> ruleImportSummaryGroups(const RuleFileImportResult& result);
// The group's lines as the details show them.
std::vector<std::string> ruleImportGroupLines(const RuleImportSummaryGroup& group);

class RuleImportSummaryView : public QWidget {
 public:
  RuleImportSummaryView(const RuleFileImportResult& result, const std::string& note, QWidget* parent = nullptr);
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void showLines();

  std::vector<std::string> lines_;
  QWidget* details_ = nullptr;
  QLabel* toggle_ = nullptr;
  PlainTextLabel* shown_ = nullptr;
  bool expanded_ = false;
};

struct RuleImportDialogAction {
  QString key;
  QString label;
  bool primary = false;
  std::function<void()> onTap;
};

// 420 wide, the content scrolling: the title, the leading view when given, the summary, the actions.
QWidget* buildRuleImportDialog(AppDialog& dialog, const QString& title, const RuleFileImportResult& result,
                               const std::string& note, std::vector<RuleImportDialogAction> actions,
                               QWidget* leading = nullptr);

// How a file's lines without an action are taken: "取消" (none), "直连", "屏蔽" or the filled "代理";
// `note` is the text under the question. Dismissing it gives none.
QCoro::Task<std::optional<RuleEntryAction>> chooseRuleImportDefaultAction(QWidget* context, QString note);

}  // namespace kq
