/*
 * Runs the entry editor of one rule subscription: it pages entries in from the store, filters them
 * by host and action, and lets the user add, change, delete or import them. Edits go into entries_
 * first and are drawn at once, then sent; sendEdit puts a single edit back if the store refuses
 * it. What the list shows is derived in two cached steps, entries_ with the store's pending
 * mutations laid over it, then the filter. Each write to entries_ must be followed by changed(),
 * which outdates those caches and any page still being fetched. The work runs in coroutines that
 * may outlast the widget, so they check a QPointer after waiting.
 */
#include "client/rule_subscriptions/ui/rule_sub_editor.h"

#include <map>

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/rule_subscriptions/rule_entry_batch.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/ui/add_rule_entry_dialog.h"
#include "client/rule_subscriptions/ui/rule_entry_row.h"
#include "client/rule_subscriptions/ui/rule_file_picker.h"
#include "client/rule_subscriptions/ui/rule_import_dialog.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/directional_line_edit.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

QString editorText(const std::string& text) { return QString::fromStdString(text); }

// Brings the search text into the same lower-case form as the entry keys, so a plain find in
// visibleEntries ignores case.
std::string lowerTrimmed(const QString& text) { return toLowerAscii(trimmed(text.toStdString())); }

// A refusal the store words for the user (an entry nobody can use) is shown as it is.
std::string failureMessage(const std::exception_ptr& error, const std::string& fallback) {
  // Rethrowing is the way to choose by exception type; the pointer must not be null, as
  // std::rethrow_exception has no defined result for that.
  try {
    std::rethrow_exception(error);
  } catch (const FormatException& e) {
    return e.message();
  } catch (...) {
  }
  return fallback;
}

}  // namespace

// parts.store must be set, since it is dereferenced here and kept as a reference that has to
// outlive the editor. The clock may be missing, in which case the system clock is used.
RuleSubEditor::RuleSubEditor(RuleSubEditorParts parts, QWidget* parent)
    : QWidget(parent),
      parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : Clock::system()),
      store_(*parts_.store) {
  setObjectName(QStringLiteral("rule_sub_editor"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(parts_.embedded ? 0 : 16, 8, parts_.embedded ? 0 : 16, 0);
  column->setSpacing(8);
  if (!parts_.embedded) {
    auto* bar = new QHBoxLayout;
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("rule_sub_editor_back"));
    back->setAutoRaise(true);
    back->setIcon(glyphIcon(Glyph::back, toQColor(AppPalette::of().textPrimary), 20,
                            layoutDirection() == Qt::RightToLeft));
    QObject::connect(back, &QToolButton::clicked, this, [this] {
      if (parts_.close) parts_.close();
    });
    bar->addWidget(back);
    auto* title = new PlainTextLabel(editorText(parts_.subscription.name), 1, this);
    title->setObjectName(QStringLiteral("rule_sub_editor_title"));
    bar->addWidget(title, 1);
    column->addLayout(bar);
  }
  banner_ = new QWidget(this);
  column->addWidget(banner_);
  search_ = new DirectionalLineEdit(this);
  search_->setObjectName(QStringLiteral("rule_sub_editor_search"));
  search_->setPlaceholderText(QStringLiteral("搜索 host…"));
  search_->addAction(glyphIcon(Glyph::search, toQColor(AppPalette::of().textSecondary), 16), QLineEdit::LeadingPosition);
  QObject::connect(search_, &QLineEdit::textChanged, this, [this] { onSearchEdited(); });
  column->addWidget(search_);
  // The list holds no entries of its own: it asks visibleEntries for them and calls bindRow to
  // fill a row, so a change shows up once rebuild refreshes the list.
  list_ = new RuleEntryList(
      [this]() -> const PickedRuleEntries& { return visibleEntries(); },
      [this](RuleEntryRow& row, const RuleEntry& entry) { bindRow(row, entry); }, this);
  list_->setObjectName(QStringLiteral("rule_sub_editor_scroll"));
  list_->setFrameShape(QFrame::NoFrame);
  QObject::connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { onScroll(v); });
  column->addWidget(list_, 1);
  errorLabel_ = plainRuleLabel(QString(), list_->viewport());
  errorLabel_->setObjectName(QStringLiteral("rule_sub_editor_error"));
  errorLabel_->setWordWrap(true);
  errorLabel_->hide();

  // The buttons float over the list's end rather than taking a strip of the page below it.
  buttons_ = new QWidget(this);
  buttons_->setObjectName(QStringLiteral("rule_sub_editor_fabs"));
  auto* stack = new QVBoxLayout(buttons_);
  stack->setContentsMargins(0, 0, 0, 0);
  auto* import = new QToolButton(buttons_);
  import->setObjectName(QStringLiteral("import-rule-file"));
  import->setIcon(glyphIcon(Glyph::download, toQColor(AppPalette::of().textPrimary), 18));
  import->setToolTip(QStringLiteral("导入规则文件"));
  import->setAccessibleName(import->toolTip());
  QObject::connect(import, &QToolButton::clicked, this, [this] { start(importRuleFile(), "rule file merge"); });
  stack->addWidget(import, 0, Qt::AlignTrailing);
  auto* add = new QPushButton(glyphIcon(Glyph::add, QColor(Qt::white), 16), QStringLiteral("添加规则"), buttons_);
  add->setObjectName(QStringLiteral("add-rule-entry"));
  QObject::connect(add, &QPushButton::clicked, this, [this] { start(addEntry(), "rule entry add"); });
  stack->addWidget(add, 0, Qt::AlignTrailing);

  rebuild();
  // A QCoro task starts running when it is called, so loading_ is already set and the button made
  // by rebuild has given way to the spinner before the first wait.
  start(loadNextPage(), "rule entry page");
}

RuleSubEditor::~RuleSubEditor() = default;

std::string RuleSubEditor::zhOrEn(const char* zh, const char* en) const { return isChineseUi(this) ? zh : en; }

// Nobody awaits the task, so it can still be running when the editor is gone. A coroutine passed
// here must not touch members after a wait without checking that the editor still exists.
void RuleSubEditor::start(QCoro::Task<void> task, const char* what) { spawnDetached(std::move(task), what); }

void RuleSubEditor::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The buttons are in no layout of the page, so each resize has to place them again.
  placeButtons();
}

void RuleSubEditor::placeButtons() {
  placeFloatingRuleButtons(this, buttons_);
}

// Call this after each write to entries_. The new revision makes overlaidEntries recompute, and
// makes loadNextPage throw away a page it asked for before the edit; rebuild alone would keep
// showing the cached entries.
void RuleSubEditor::changed() {
  ++revision_;
  rebuild();
}

const std::vector<RuleEntry>& RuleSubEditor::overlaidEntries() {
  const std::uint64_t queue = store_.pendingMutationRevision();
  // Two revisions are compared because the pending queue can move while entries_ stays the same.
  // If the cache was made at revision 4 and queue 9, a queue of 10 is enough to lay the mutations
  // over again.
  if (!overlaid_ || overlaid_->revision != revision_ || overlaid_->queueRevision != queue) {
    overlaid_ = Overlaid{revision_, queue, store_.overlayPendingMutations(parts_.subscription.id, entries_)};
    // Gives visibleEntries a single number to compare in place of both revisions.
    ++overlayCount_;
  }
  return overlaid_->entries;
}

const PickedRuleEntries& RuleSubEditor::visibleEntries() {
  // This has to come before the cache check, because it may raise overlayCount_ and so outdate
  // visible_.
  const std::vector<RuleEntry>& all = overlaidEntries();
  if (visible_ && visible_->overlay == overlayCount_ && visible_->query == query_) return visible_->entries;
  std::vector<std::uint32_t> shown;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RuleEntry& e = all[i];
    // Without a fixed action entries of every action pass, and an empty query matches every host.
    if (parts_.action && e.action() != *parts_.action) continue;
    // The key is the host lower-cased already, as the query is.
    if (!query_.empty() && e.key().find(query_) == std::string::npos) continue;
    // Positions in the overlaid list are kept rather than entries, so they mean something only for
    // the overlay they were computed from.
    shown.push_back(static_cast<std::uint32_t>(i));
  }
  visible_ = Visible{overlayCount_, query_, PickedRuleEntries(all, std::move(shown))};
  return visible_->entries;
}

// Brings the banner, error, spinner and button in line with the current state, then refreshes the
// list. It leaves revision_ alone, so loadNextPage can call it to show that loading has begun
// without making its own page look outdated.
void RuleSubEditor::rebuild() {
  // The pending banner.
  delete banner_->layout();
  // The old layout and label go first: Qt does not install a second layout on a widget that
  // already has one, so the new line would not be laid out.
  for (QWidget* child : banner_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  const std::size_t pending = store_.pendingMutationCount(parts_.subscription.id);
  banner_->setVisible(pending > 0);
  if (pending > 0) {
    auto* line = new QHBoxLayout(banner_);
    line->setContentsMargins(0, 0, 0, 0);
    QLabel* text = plainRuleLabel(editorText(std::to_string(pending) +
                                    zhOrEn(" 项更改已保存在本机，等待云端同步；下方包含待同步规则。",
                                           " changes saved locally, awaiting cloud sync. Pending rules are shown below.")),
                                  banner_);
    text->setObjectName(QStringLiteral("rule-entry-pending-sync"));
    text->setWordWrap(true);
    line->addWidget(text);
  }

  // The list shows the header and footer it is given; the others are hidden here.
  if (error_) {
    QPalette danger = errorLabel_->palette();
    danger.setColor(QPalette::WindowText, toQColor(AppPalette::of().danger));
    errorLabel_->setPalette(danger);
    errorLabel_->setText(editorText(*error_));
  } else {
    errorLabel_->hide();
  }
  // The spinner turns while it exists, so it lives only while a page loads; the button only while
  // more pages remain.
  if (loading_ && !spinner_) {
    spinner_ = new BackgroundAwareSpinner(list_->viewport());
  } else if (!loading_ && spinner_) {
    delete spinner_;
    spinner_ = nullptr;
  }
  // A failed load leaves both flags false, so the same button that fetches further pages also
  // serves as the retry.
  const bool more = !loading_ && !done_;
  if (more && !more_) {
    more_ = new QPushButton(editorText(zhOrEn("加载更多 / 重试", "Load more / Retry")), list_->viewport());
    more_->setObjectName(QStringLiteral("rule_sub_editor_more"));
    QObject::connect(more_, &QPushButton::clicked, this, [this] { start(loadNextPage(), "rule entry page"); });
  } else if (!more && more_) {
    // Its own click may be what ends it.
    more_->hide();
    more_->deleteLater();
    more_ = nullptr;
  }
  // The error is the header; the footer is the spinner while loading, else the button, and null
  // once the last page is in.
  list_->refresh(error_ ? errorLabel_ : nullptr, spinner_ ? static_cast<QWidget*>(spinner_) : more_);
}

void RuleSubEditor::bindRow(RuleEntryRow& row, const RuleEntry& entry) {
  // The entry is captured by value, so a click acts on the entry the row was bound to and not on a
  // position that edits may have shifted. The QPointer makes a late callback do nothing once the
  // editor is gone.
  QPointer<RuleSubEditor> self(this);
  row.bind(
      entry,
      [self, entry](RuleEntryAction action) {
        if (self) self->start(self->changeEntryAction(entry, action), "rule entry action");
      },
      [self, entry] {
        if (self) self->start(self->deleteEntry(entry), "rule entry delete");
      });
}

void RuleSubEditor::onScroll(int value) {
  if (loading_ || done_) return;
  // Loading starts kLoadAhead before the end: with a maximum of 1000 and a distance of 300 it
  // would start at 700. A list too short to scroll sends no value change, and there the button in
  // the footer fetches the next page.
  if (value >= list_->verticalScrollBar()->maximum() - kLoadAhead) start(loadNextPage(), "rule entry page");
}

void RuleSubEditor::onSearchEdited() {
  QPointer<RuleSubEditor> self(this);
  // The field is read when the timer fires, not when the key is pressed, so the latest text is
  // used. A plain rebuild is enough because visibleEntries compares the query itself.
  debounce_ = clock_.singleShot(kSearchDebounce, [self] {
    if (!self) return;
    self->query_ = lowerTrimmed(self->search_->text());
    self->rebuild();
  });
}

// Fetches the page at cursor_ and merges it into entries_. Only one load runs at a time, and the
// cursor moves only on success, so a retry after a failure asks for the same page again.
QCoro::Task<void> RuleSubEditor::loadNextPage() {
  if (loading_ || done_) co_return;
  QPointer<RuleSubEditor> self(this);
  RuleSubscriptions& store = store_;
  // Copied into the coroutine, because the log line after a failure uses it before checking
  // whether the editor still exists.
  const std::string id = parts_.subscription.id;
  // Taken before the request, so that any changed() during the wait shows up as a difference when
  // the page arrives.
  const std::uint64_t revision = revision_;
  loading_ = true;
  error_.reset();
  rebuild();
  std::exception_ptr failure;
  try {
    QCoro::Task<RuleEntryPage> fetching = store.listEntriesPage(id, cursor_, parts_.action);
    RuleEntryPage page = co_await std::move(fetching);
    if (!self) co_return;
    if (revision_ != revision) {
      // Edits made meanwhile: this page may predate them; ask again.
      loading_ = false;
      rebuild();
      // loading_ had to be cleared first, or this call would return at once. cursor_ has not
      // moved, so the same page is fetched again, as often as edits keep arriving in between.
      co_await loadNextPage();
      co_return;
    }
    // Entries are unique by host key; a later one replaces an earlier one in its place. Loaded
    // entries a DIRECT and b PROXY with a page of b REJECT and c DIRECT become a DIRECT, b REJECT,
    // c DIRECT.
    std::vector<RuleEntry> merged;
    std::map<std::string, std::size_t> index;
    for (const auto* source : {&entries_, &page.entries}) {
      for (const RuleEntry& e : *source) {
        const std::string key = ruleEntryKey(e.host());
        if (const auto it = index.find(key); it != index.end()) {
          merged[it->second] = e;
        } else {
          index.emplace(key, merged.size());
          merged.push_back(e);
        }
      }
    }
    // Pending edits are laid over the merged entries here as well, so that entries_ holds what the
    // rows show. Edits look their entry up in entries_ by equality and would miss it if the two
    // differed.
    entries_ = store.overlayPendingMutations(id, merged);
    cursor_ = page.nextCursor;
    done_ = !page.nextCursor;
    loading_ = false;
    changed();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  appLog("[RuleSubEditor] list_rule_entries failed for id=" + id + ": " + kq::errorText(failure));
  if (!self) co_return;
  const std::string text = formatErrorWithDiagnostic(failure, "rule-subscription-entries-load",
                                                     zhOrEn("加载规则失败,请稍后重试", "Failed to load rules. Please retry."),
                                                     zhOrEn("诊断码", "Diagnostic code"), "rule-subscription-entries-load");
  error_ = text;
  loading_ = false;
  // What was loaded before the failure stays on screen, with the pending edits applied to it.
  entries_ = store.overlayPendingMutations(id, entries_);
  changed();
  showErrorWithDiagnosticCode(this, text, clock_);
}

// Compares whole entries, not just hosts, so an entry whose action has changed since is not found.
// The position holds only until entries_ changes again.
std::optional<std::size_t> RuleSubEditor::indexOf(const RuleEntry& entry) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i] == entry) return i;
  return std::nullopt;
}

QCoro::Task<void> RuleSubEditor::addEntry() {
  QPointer<RuleSubEditor> self(this);
  RuleSubscriptions& store = store_;
  const std::string id = parts_.subscription.id;
  QCoro::Task<std::optional<RuleEntry>> asking = showAddRuleEntryDialog(this);
  const std::optional<RuleEntry> added = co_await std::move(asking);
  // No entry means the dialog ended without one, and nothing is changed.
  if (!self || !added) co_return;
  const std::string key = ruleEntryKey(added->host());
  // Both hosts go through ruleEntryKey, so spellings with the same key count as one rule. Only
  // loaded entries are searched; a match on a later page is not noticed here.
  const auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const RuleEntry& e) { return ruleEntryKey(e.host()) == key; });
  if (existing != entries_.end()) {
    if (existing->action() == added->action()) {
      showInfoToast(this, "规则已存在", clock_);
      co_return;
    }
    // Copied before the question is asked, since a page load or another edit may change entries_
    // during the wait and invalidate the iterator.
    const RuleEntry found = *existing;
    const std::string message = found.host() + " 已存在于" + ruleEntryActionLabel(found.action()).toStdString() +
                                ",是否改为" + ruleEntryActionLabel(added->action()).toStdString() + "?";
    QCoro::Task<std::optional<bool>> confirming = showConfirmDialog(
        this, QStringLiteral("规则已存在"), editorText(message), Glyph::infoMark, QStringLiteral("改为当前动作"), QStringLiteral("取消"));
    const std::optional<bool> yes = co_await std::move(confirming);
    // A dialog closed without an answer gives no value and counts as a no.
    if (self && yes.value_or(false)) co_await changeEntryAction(found, added->action());
    co_return;
  }
  // Put at the front so the new rule is visible at the top before the store has answered.
  entries_.insert(entries_.begin(), *added);
  changed();
  const RuleEntry shown = *added;
  QCoro::Task<void> sending = sendEdit(
      store.updateEntries(id, {shown}), "add entry",
      [this, shown] {
        // Looked up again by value, because other edits may have moved the entry since it was
        // inserted at 0. If it is gone, there is nothing to take back.
        if (const auto at = indexOf(shown)) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
      },
      zhOrEn("添加失败,请稍后重试", "Add failed. Please retry."));
  co_await std::move(sending);
}

// The entry is taken by value: a coroutine keeps only a reference to a reference argument, and the
// row or caller that owned it may be gone after the first wait.
QCoro::Task<void> RuleSubEditor::changeEntryAction(RuleEntry entry, RuleEntryAction action) {
  if (entry.action() == action) co_return;
  RuleSubscriptions& store = store_;
  const std::string id = parts_.subscription.id;
  const RuleEntry updated(entry.host(), action);
  const std::optional<std::size_t> at = indexOf(entry);
  // An entry missing from entries_ is still sent to the store; only the immediate change on screen
  // and its undo are skipped.
  if (at) {
    entries_[*at] = updated;
    changed();
  }
  QCoro::Task<void> sending = sendEdit(
      store.updateEntries(id, {}, {updated}), "change action",
      [this, at, entry] {
        if (at && *at < entries_.size()) entries_[*at] = entry;
      },
      zhOrEn("动作变更失败,请稍后重试", "Action change failed. Please retry."));
  co_await std::move(sending);
}

QCoro::Task<void> RuleSubEditor::deleteEntry(RuleEntry entry) {
  const std::optional<std::size_t> at = indexOf(entry);
  // Unlike a change of action, deleting an entry that is not in entries_ ends here and sends
  // nothing.
  if (!at) co_return;
  RuleSubscriptions& store = store_;
  const std::string id = parts_.subscription.id;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
  changed();
  QCoro::Task<void> sending = sendEdit(
      store.updateEntries(id, {}, {}, {entry.host()}), "delete entry",
      [this, at = *at, entry] {
        // The old position is capped at the current size, since the list may have shrunk
        // meanwhile: an entry removed from 5 goes back at 3, the end, if only 3 are left.
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(at, entries_.size())), entry);
      },
      zhOrEn("删除失败,请稍后重试", "Delete failed. Please retry."));
  co_await std::move(sending);
}

// The dialog builder refers to the result without copying it, so the caller has to keep it alive
// until this returns; importRuleFile holds it in its own frame. Closing the dialog without a
// choice counts as a no.
QCoro::Task<bool> RuleSubEditor::confirmMerge(const RuleFileImportResult& result) {
  AppDialogBuilder builder = [&result](AppDialog& dialog) -> QWidget* {
    std::vector<RuleImportDialogAction> actions{
        {QStringLiteral("rule_merge_cancel"), QStringLiteral("取消"), false, [&dialog] { dialog.closeWith(false); }},
        {QStringLiteral("rule_merge_confirm"), QStringLiteral("本地生效并同步"), true, [&dialog] { dialog.closeWith(true); }}};
    return buildRuleImportDialog(dialog, QStringLiteral("确认合并规则文件"), result,
                                 "本次为合并导入，不会删除文件中未出现的现有规则。", std::move(actions));
  };
  QCoro::Task<std::optional<bool>> asked = showAppDialog<bool>(this, std::move(builder));
  const std::optional<bool> yes = co_await std::move(asked);
  co_return yes.value_or(false);
}

// Picks, reads and parses a file, asks for confirmation, merges the result into entries_ and sends
// it in batches. Up to the confirmation nothing is changed, so each early return leaves the rules
// as they were.
QCoro::Task<void> RuleSubEditor::importRuleFile() {
  QPointer<RuleSubEditor> self(this);
  // Held as a local reference because the batches go on being sent after the editor is gone, when
  // store_ can no longer be read.
  RuleSubscriptions& store = store_;
  RuleWorkRunner& runner = parts_.runner ? *parts_.runner : threadRuleWorkRunner();
  Clock& clock = clock_;
  const std::string id = parts_.subscription.id;
  try {
    std::optional<std::string> path;
    // Without a picker the path stays empty and the import ends without a message.
    if (parts_.pickRuleFile) path = co_await parts_.pickRuleFile(this);
    if (!path || !self) co_return;
    QCoro::Task<std::string> reading = readRuleFile(*path);
    std::string bytes = co_await std::move(reading);
    if (!self) co_return;
    std::optional<RuleEntryAction> action = parts_.action;
    // An editor limited to one action uses that as the file's default; only one showing all
    // actions has to ask.
    if (!action) {
      QCoro::Task<std::optional<RuleEntryAction>> choosing =
          chooseRuleImportDefaultAction(this, QStringLiteral("文件中已经写明 DIRECT / PROXY / REJECT 的规则不受此选项影响。"));
      action = co_await std::move(choosing);
    }
    if (!action || !self) co_return;
    QCoro::Task<RuleFileImportResult> parsing = parseRuleFileBytes(runner, std::move(bytes), *action);
    const RuleFileImportResult result = co_await std::move(parsing);
    if (!self) co_return;
    // Conflicts refuse the whole file, since choosing one of two actions for the same rule would
    // be a guess.
    if (!result.conflictingLines.empty()) {
      showErrorWithDiagnosticCode(this,
                                  "文件中同一规则存在不同动作，请先消除 " + std::to_string(result.conflictingLines.size()) +
                                      " 处冲突",
                                  clock);
      co_return;
    }
    if (result.entries.empty()) {
      showWarningToast(this, result.emptyImportMessage(), clock);
      co_return;
    }
    QCoro::Task<bool> confirming = confirmMerge(result);
    const bool yes = co_await std::move(confirming);
    if (!yes || !self) co_return;

    // Sorted against the loaded entries: entries on pages not loaded yet count as new.
    std::map<std::string, std::size_t> loaded;
    for (std::size_t i = 0; i < entries_.size(); ++i) loaded.emplace(ruleEntryKey(entries_[i].host()), i);
    std::vector<RuleEntry> additions;
    std::vector<std::pair<std::size_t, RuleEntry>> updates;
    for (const RuleEntry& entry : result.entries) {
      const auto found = loaded.find(ruleEntryKey(entry.host()));
      if (found == loaded.end()) {
        additions.push_back(entry);
      } else if (entries_[found->second].action() != entry.action()) {
        // An entry already present with the same action goes into neither list and is not sent.
        updates.emplace_back(found->second, entry);
      }
    }
    if (additions.empty() && updates.empty()) {
      showInfoToast(this, "这些规则已经存在", clock);
      co_return;
    }
    // Updates go first: their positions were taken before the insertion below, which shifts every
    // entry back by the number of additions.
    for (const auto& [at, entry] : updates) entries_[at] = entry;
    // Reversed, so the order matches adding them one at a time at the front: a then b in the file
    // shows as b, a.
    entries_.insert(entries_.begin(), additions.rbegin(), additions.rend());
    changed();

    std::size_t merged = 0, skipped = 0, localOnly = 0;
    const std::size_t longest = std::max(additions.size(), updates.size());
    // Both lists advance by the same offset, so one request can carry up to kImportBatch additions
    // and as many updates. With batches of 3, 5 additions and 2 updates make two requests: 3 and
    // 2, then 2 and none. The slice caps both ends at the list size, so the shorter list just
    // yields empty ranges.
    for (std::size_t offset = 0; offset < longest; offset += kImportBatch) {
      const auto slice = [offset](const auto& list) {
        const std::size_t from = std::min(offset, list.size());
        const std::size_t to = std::min(offset + kImportBatch, list.size());
        return std::pair(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
      };
      const auto [addFrom, addTo] = slice(additions);
      const auto [updateFrom, updateTo] = slice(updates);
      std::vector<RuleEntry> add(addFrom, addTo);
      std::vector<RuleEntry> update;
      for (auto it = updateFrom; it != updateTo; ++it) update.push_back(it->second);
      // Copied because add and update are moved into the store call, while the report is matched
      // against the batch afterwards.
      std::vector<RuleEntry> batch = add;
      batch.insert(batch.end(), update.begin(), update.end());
      QCoro::Task<RuleEntryUpdateResult> updating = store.updateEntries(id, std::move(add), std::move(update));
      RuleEntryUpdateResult sent = co_await std::move(updating);
      const std::size_t applied = appliedEntries(sent.report, batch).size();
      merged += applied;
      skipped += batch.size() - applied;
      // Applied entries that were not queued for the cloud stay on this device: 10 applied and 7
      // queued add 3. The minimum keeps the unsigned subtraction from wrapping if more were queued
      // than applied.
      localOnly += applied - std::min(applied, sent.queuedCount);
      // A closed editor only skips watching the sync; the loop carries on so that the remaining
      // batches still reach the store.
      if (self) watchCloudSync(sent.cloudSync);
    }
    if (!self) co_return;
    if (parts_.onChanged) parts_.onChanged();
    // Started once after the last batch and not awaited, so the summary below does not wait for
    // the reload.
    start(reloadLocalRules(), "rule reload after merge");
    std::string text = "已在本机合并 " + std::to_string(merged) + " 条规则";
    if (localOnly >= 1) text += "，其中 " + std::to_string(localOnly) + " 条仅本机生效、不会同步到云端";
    if (skipped >= 1) text += "，跳过 " + std::to_string(skipped) + " 条本机不支持的规则";
    showSuccessSnackBar(this, text, clock);
  } catch (const FormatException& e) {
    if (self) showErrorWithDiagnosticCode(this, e.message(), clock);
  } catch (...) {
    appLog("[RuleSubEditor] file import failed: " + kq::errorText(std::current_exception()));
    if (self) showErrorWithDiagnosticCode(this, "无法读取或导入规则文件", clock);
  }
}

// Shared ending of the single edits. The caller has already changed entries_ and called changed();
// undo only has to restore entries_, as changed() is called here. It may capture the editor as a
// plain pointer because it runs only after the check that the editor still exists.
QCoro::Task<void> RuleSubEditor::sendEdit(QCoro::Task<RuleEntryUpdateResult> updating, const char* what,
                                         std::function<void()> undo, std::string fallback) {
  QPointer<RuleSubEditor> self(this);
  const std::string id = parts_.subscription.id;
  std::exception_ptr failure;
  try {
    RuleEntryUpdateResult result = co_await std::move(updating);
    if (!self) co_return;
    if (parts_.onChanged) parts_.onChanged();
    // The store has accepted the edit at this point, while its cloud sync may still be under way,
    // so that is followed separately and does not hold up the reload.
    watchCloudSync(result.cloudSync);
    co_await reloadLocalRules();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  appLog(std::string("[RuleSubEditor] ") + what + " failed for id=" + id + ": " + kq::errorText(failure));
  if (!self) co_return;
  undo();
  changed();
  showErrorWithDiagnosticCode(this, failureMessage(failure, fallback), clock_);
}

void RuleSubEditor::watchCloudSync(SharedTask<RuleSubscriptionOperationOutcome> sync) {
  // The lambda captures nothing on purpose: its closure dies when this function returns, and
  // captures would die with it, while parameters are copied into the coroutine and last until it
  // ends.
  auto watching = [](QPointer<RuleSubEditor> self, SharedTask<RuleSubscriptionOperationOutcome> sync,
                     Clock* clock) -> QCoro::Task<void> {
    const RuleSubscriptionOperationOutcome outcome = co_await sync;
    if (!self) co_return;
    // Called for success and failure alike, so that the pending banner and the overlay follow the
    // queue. An outcome without a subscription gets the warning, but the entries are not rolled
    // back.
    self->changed();
    if (!outcome.subscription) showWarningToast(self, "本地规则可继续使用，云端同步失败，将保留并等待重试", *clock);
  };
  start(watching(this, std::move(sync), &clock_), "rule entry cloud sync");
}

// Runs only after the store has returned from an update: sendEdit awaits it for each edit, and
// importRuleFile starts it once for the whole file.
QCoro::Task<void> RuleSubEditor::reloadLocalRules() {
  // Named, not braced in the await: g++ 12 destroys such temporaries twice.
  RuleReloadTexts texts{"[RuleSubEditor]", "规则已保存到本机，将在下次连接时生效", "规则已保存到本机，将在下次连接时生效",
                        "规则已保存到本机；当前平台需重新连接后生效"};
  QCoro::Task<void> reload = reloadRulesIntoRunningCore(this, parts_.core, std::move(texts), clock_);
  co_await std::move(reload);
}

}  // namespace kq
