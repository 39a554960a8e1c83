/*
 * Turns the result of parsing a rule file into summary text and puts it into dialogs. The result
 * becomes groups of capped samples, the groups become plain lines, and the view joins those lines
 * into one label behind a toggle. The view keeps the lines without direction marks, so it can
 * build the text again when the layout turns. The import dialog wraps that view with a title, an
 * optional leading widget and buttons; the default action question is a separate dialog that
 * answers with an enumerator cast to an int.
 */
#include "client/rule_subscriptions/ui/rule_import_dialog.h"

#include <string_view>

#include <QtCore/QEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

constexpr std::size_t kSamples = 20;
// Each group gives at most a title, 20 samples and a remainder, 22 lines, so four groups stay
// within 88.
constexpr int kAllLines = 1000;  // more than the four groups' titles, samples and remainders
constexpr std::string_view kBullet = "· ";

// A line takes the direction of its first strong letter, so a bulleted Latin sample in a
// right-to-left screen would read left to right with its bullet at the end. An isolate in the
// layout's direction holds the bullet and, in an isolate of its own, the sample, which keeps its
// own order ("curl*" keeps its "*").
QString directedLine(const std::string& line, Qt::LayoutDirection direction) {
  // Group titles carry no bullet and pass unchanged; a remainder line has one and is isolated just
  // like a sample.
  if (!line.starts_with(kBullet)) return QString::fromStdString(line);
  const QChar isolate = direction == Qt::RightToLeft ? QChar(0x2067) : QChar(0x2066);
  const QChar close(0x2069);
  // In a left-to-right layout "· curl*" becomes U+2066, "· ", U+2068, "curl*", U+2069, U+2069. The
  // two closing marks end the inner and the outer isolate, so both are needed.
  return isolate + QString::fromUtf8(kBullet.data(), static_cast<qsizetype>(kBullet.size())) + QChar(0x2068) +
         QString::fromStdString(line.substr(kBullet.size())) + close + close;
}

QLabel* plain(const std::string& text, QWidget* parent, const char* key = nullptr) {
  QLabel* label = plainRuleLabel(QString::fromStdString(text), parent);
  label->setWordWrap(true);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

std::vector<std::string> firstSamples(const std::vector<std::string>& lines) {
  // The end is clamped to the list's size, since an iterator 20 past the start of a shorter list
  // would be out of range.
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), kSamples))};
}

}  // namespace

// Zero counts leave no part, so 25 local-only and 3 skipped lines give "仅本机生效 25 · 跳过注释/指令 3", and
// a result with nothing set aside gives an empty line, which the view then leaves out.
std::string ruleImportCountsLine(const RuleFileImportResult& r) {
  std::vector<std::string> parts;
  if (r.localOnlyCount > 0) parts.push_back("仅本机生效 " + std::to_string(r.localOnlyCount));
  if (r.duplicateLines > 0) parts.push_back("重复 " + std::to_string(r.duplicateLines));
  if (r.skippedLines > 0) parts.push_back("跳过注释/指令 " + std::to_string(r.skippedLines));
  if (!r.rejectedLines.empty()) parts.push_back("无法识别 " + std::to_string(r.rejectedLines.size()));
  if (r.serverFoldedCount > 0) parts.push_back("云端合并 " + std::to_string(r.serverFoldedCount));
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : " · ") + part;
  return line;
}

std::vector<RuleImportSummaryGroup> ruleImportSummaryGroups(const RuleFileImportResult& r) {
  std::vector<RuleImportSummaryGroup> groups;
  // A group exists when there are samples to show, whatever its count says: a positive count with
  // an empty sample list adds nothing here, though it still appears in the counts line.
  auto add = [&](const char* title, const std::vector<std::string>& source, std::int64_t count, bool counted) {
    if (!source.empty()) groups.push_back({title, firstSamples(source), count, counted});
  };
  // The count comes from its own field because it can exceed the number of samples: 25 rules may
  // arrive with 22 lines, of which 20 are kept.
  add("仅本机生效 · 不会同步到云端", r.serverRejectedLines, r.localOnlyCount, true);
  // Here the number is merely the size of the sample list, so the group is marked as not counted
  // and its title speaks of examples instead of a total.
  add("云端会合并 · 动作以先出现的那条为准", r.serverFoldedConflicts,
      static_cast<std::int64_t>(r.serverFoldedConflicts.size()), false);
  add("本机不支持的指令 · 已跳过", r.skippedDirectiveSamples, static_cast<std::int64_t>(r.skippedDirectiveSamples.size()),
      false);
  add("无法识别 · 已跳过", r.rejectedLines, static_cast<std::int64_t>(r.rejectedLines.size()), true);
  return groups;
}

// A counted group of 25 with 20 samples gives 22 lines: the title with "25 条", the samples, and a
// last line for the 5 not shown. An uncounted group with one sample is titled "示例 1 条" and never
// gets a remainder, as its total isn't known.
std::vector<std::string> ruleImportGroupLines(const RuleImportSummaryGroup& g) {
  const auto shown = static_cast<std::int64_t>(g.samples.size());
  std::vector<std::string> lines{g.title + "（" +
                                 (g.counted ? std::to_string(g.count) + " 条" : "示例 " + std::to_string(shown) + " 条") +
                                 "）"};
  for (const std::string& sample : g.samples) lines.push_back(std::string(kBullet) + sample);
  if (g.counted && g.count > shown)
    lines.push_back(std::string(kBullet) + "还有 " + std::to_string(g.count - shown) + " 条未展示");
  return lines;
}

// The toggle and the details are built only when there is a group to show; otherwise their
// pointers stay null, and the other methods check for that.
RuleImportSummaryView::RuleImportSummaryView(const RuleFileImportResult& result, const std::string& note, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("rule_import_summary"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  QLabel* headline = plain("可导入 " + std::to_string(result.entries.size()) + " 条", this, "rule_import_summary_headline");
  QFont bold = headline->font();
  bold.setBold(true);
  headline->setFont(bold);
  column->addWidget(headline);
  const std::string counts = ruleImportCountsLine(result);
  if (!counts.empty()) column->addWidget(plain(counts, this, "rule_import_summary_counts"));
  const std::vector<RuleImportSummaryGroup> groups = ruleImportSummaryGroups(result);
  if (!groups.empty()) {
    // Starts without text or parent: the surface below receives it, and the call to setExpanded at
    // the end of the constructor gives it its first wording.
    toggle_ = plain("", nullptr);
    PressableSurface::Options options;
    options.onTap = [this] { setExpanded(!expanded_); };
    auto* toggle = new PressableSurface(toggle_, std::move(options), this);
    toggle->setObjectName(QStringLiteral("rule_import_summary_toggle"));
    column->addWidget(toggle);
    details_ = new QWidget(this);
    details_->setObjectName(QStringLiteral("rule_import_summary_details"));
    auto* lines = new QVBoxLayout(details_);
    lines->setContentsMargins(8, 0, 0, 0);
    for (const RuleImportSummaryGroup& group : groups)
      for (std::string& line : ruleImportGroupLines(group)) lines_.push_back(std::move(line));
    // Samples are the file's own lines: one without blanks still breaks at the dialog's width.
    shown_ = new PlainTextLabel(details_, kAllLines);
    shown_->setObjectName(QStringLiteral("rule_import_summary_lines"));
    // Needs both the collected lines and the label, so it comes after them.
    showLines();
    lines->addWidget(shown_);
    column->addWidget(details_);
  }
  std::string closing;
  if (result.localOnlyCount > 0) {
    // Ends in a line break so that the caller's note starts on a line of its own.
    closing = "「仅本机生效」的规则不会同步到云端；云端同步完成后，重启应用会以云端副本为准，这批规则需要重新导入。\n";
  }
  column->addWidget(plain(closing + note, this, "rule_import_summary_note"));
  // Must follow the building of the details: it hides them and writes the toggle's text, which
  // would otherwise stay empty.
  setExpanded(false);
}

// Builds the whole text anew from the unmarked lines, as the isolates chosen for one direction
// would be wrong in the other.
void RuleImportSummaryView::showLines() {
  QString text;
  for (const std::string& line : lines_)
    text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + directedLine(line, layoutDirection());
  shown_->setFullText(text);
}

void RuleImportSummaryView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The label is null when there are no groups, and also while the constructor hasn't reached it,
  // when a change event may already arrive.
  if (event->type() == QEvent::LayoutDirectionChange && shown_) showLines();
}

void RuleImportSummaryView::setExpanded(bool expanded) {
  // Recorded even without details, so expanded() reports the last request although nothing is
  // visible to open.
  expanded_ = expanded;
  if (!details_) return;
  details_->setVisible(expanded);
  toggle_->setText(expanded ? QStringLiteral("▴ 收起明细") : QStringLiteral("▾ 查看明细"));
}

QWidget* buildRuleImportDialog(AppDialog& dialog, const QString& title, const RuleFileImportResult& result,
                               const std::string& note, std::vector<RuleImportDialogAction> actions, QWidget* leading) {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("rule_import_dialog"));
  body->setFixedWidth(420);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 22, 24, 18);
  QLabel* heading = plainRuleLabel(title, body, 18, QFont::Bold);
  heading->setObjectName(QStringLiteral("rule_import_dialog_title"));
  column->addWidget(heading);
  auto* content = new QWidget;
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 0);
  if (leading) contentColumn->addWidget(leading);
  contentColumn->addWidget(new RuleImportSummaryView(result, note, content));
  // The stretch gives spare height to the scrolling content, while the title and the button row
  // keep theirs.
  column->addWidget(dialogBodyScrollArea(QStringLiteral("rule_import_dialog_body"), body, content), 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (RuleImportDialogAction& action : actions) {
    // The callback is moved out of the list, which this function owns by value; the key and the
    // label stay usable afterwards.
    auto* button = new AppDialogButton(action.label, std::move(action.onTap), action.primary, false, body);
    button->setObjectName(action.key);
    row->addWidget(button);
  }
  column->addLayout(row);
  return new AppDialogFrame(body, &dialog);
}

// The note is taken by value and copied into the builder, so neither depends on the caller's
// string while the coroutine is suspended.
QCoro::Task<std::optional<RuleEntryAction>> chooseRuleImportDefaultAction(QWidget* context, QString note) {
  AppDialogBuilder builder = [note](AppDialog& dialog) -> QWidget* {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("rule_import_action_dialog"));
    body->setMinimumWidth(380);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 22, 24, 18);
    QLabel* question = plain("无动作规则默认如何处理？", body);
    QFont font = question->font();
    font.setPixelSize(18);
    font.setBold(true);
    question->setFont(font);
    column->addWidget(question);
    QLabel* text = plain(note.toStdString(), body);
    QFont small = text->font();
    small.setPixelSize(14);
    text->setFont(small);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    const struct {
      const char* label;
      const char* key;
      // The dialog answers with an int, so the enumerators are cast on the way in and back at the
      // end; -1 marks cancel and is never passed on as an answer.
      int action;  // -1: none
      bool primary;
    } choices[] = {{"取消", "rule_import_action_cancel", -1, false},
                   {"直连", "rule_import_action_direct", int(RuleEntryAction::direct), false},
                   {"屏蔽", "rule_import_action_block", int(RuleEntryAction::block), false},
                   {"代理", "rule_import_action_proxy", int(RuleEntryAction::proxy), true}};
    for (const auto& c : choices) {
      // A copy for the callback, which outlives both the loop variable and the local table.
      const int action = c.action;
      auto* button = new AppDialogButton(QString::fromUtf8(c.label), [&dialog, action] {
        if (action < 0) dialog.reject(); else dialog.closeWith(action);
      }, c.primary, false, body);
      button->setObjectName(QString::fromLatin1(c.key));
      row->addWidget(button);
    }
    column->addLayout(row);
    return new AppDialogFrame(body, &dialog);
  };
  QCoro::Task<std::optional<int>> asked = showAppDialog<int>(context, std::move(builder));
  const std::optional<int> chosen = co_await std::move(asked);
  // Rejecting by the cancel button ends here too, so callers see a single "none" and must not take
  // it for a default action.
  if (!chosen) co_return std::nullopt;
  co_return static_cast<RuleEntryAction>(*chosen);
}

}  // namespace kq
