/*
 * Draws a page of rule subscriptions and runs the user's actions on them: refresh, add, import,
 * toggle, reorder, delete and copy. The store holds the records, while this widget keeps only view
 * state such as loading, refreshing, importing, the open id and the current notice. Each operation
 * is a detached coroutine that changes the store or a flag and then calls rebuild(), which draws
 * the list or the open record's detail from that state. Because the widget can be destroyed while
 * a coroutine is suspended, a QPointer to it is taken first and checked after an await, before
 * members are touched again. Operations that change rules go on to reload them into the running
 * core.
 */
#include "client/rule_subscriptions/ui/rule_sub_list.h"

#include <QtCore/QFile>
#include <QtCore/QLocale>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_capabilities.h"
#include "client/rule_subscriptions/ui/airport_default_rules_card.h"
#include "client/rule_subscriptions/ui/rule_file_import_texts.h"
#include "client/rule_subscriptions/ui/rule_file_picker.h"
#include "client/rule_subscriptions/ui/rule_import_dialog.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/rule_subscriptions/ui/rule_sub_detail.h"
#include "client/rule_subscriptions/ui/rule_sub_list_texts.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/pull_to_refresh_area.h"
#include "client/ui_kit/controls/retired_widget.h"
#include "client/ui_kit/controls/vertical_scroll.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {
namespace {

QString listText(const std::string& text) { return QString::fromStdString(text); }
// The length is passed along because a string_view need not end in a zero byte. The bytes are read
// as UTF-8.
QString listText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* icon(Glyph glyph, Color color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The pixmap is drawn at the parent's device pixel ratio so that it stays sharp on scaled
  // screens. Without a parent the ratio falls back to 1.0.
  label->setPixmap(glyphPixmap(glyph, toQColor(color), size, parent ? parent->devicePixelRatioF() : 1.0));
  return label;
}

// Room in pixels kept free at the foot of the list for the floating buttons. At their minimum
// sizes three buttons of 44 with two gaps of 10 take 152, which leaves 18 to spare. Another
// button, or a taller one, needs a larger value here.
constexpr int kFloatingRoom = 170;
constexpr const char* kDiagLabelZh = "诊断码";

// The drag handle of a row: a press starts the drag at once, the release drops the row where the
// pointer stands. Rows move by their handle only.
class RowDragHandle : public QLabel {
 public:
  RowDragHandle(std::function<void(QPoint globalDrop)> onDrop, QWidget* parent)
      : QLabel(QStringLiteral("≡"), parent), onDrop_(std::move(onDrop)) {
    setObjectName(QStringLiteral("rule_row_drag_handle"));
    setCursor(Qt::OpenHandCursor);
    QFont font = this->font();
    font.setPixelSize(20);
    setFont(font);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Neither handler here calls the base class or ignores the event, so it stays accepted and
    // does not travel on to the row. Otherwise letting go of the handle could also count as a tap
    // and open the record.
    dragging_ = event->button() == Qt::LeftButton;
    if (dragging_) setCursor(Qt::ClosedHandCursor);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release counts only after a left press on this handle. Qt keeps sending mouse events to
    // the pressed widget, so the release arrives here even when the pointer is over another row.
    if (!dragging_) return;
    dragging_ = false;
    setCursor(Qt::OpenHandCursor);
    // Called last, after the drag state is reset: the drop can start a reorder, which rebuilds the
    // list and retires the row this handle sits in.
    onDrop_(event->globalPosition().toPoint());
  }

 private:
  std::function<void(QPoint)> onDrop_;
  bool dragging_ = false;
};

// A row's surface answers a tap anywhere that is not one of its controls.
class TappableRow : public QWidget {
 public:
  TappableRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Labels leave mouse events unhandled, so a tap on the row's text arrives here, while buttons
    // and the switch consume their own. The rect check drops a press that slid off the row before
    // the release. The callback comes last because opening a record rebuilds the page and retires
    // this row.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

// The parts must carry a store, which is dereferenced unchecked; a missing clock falls back to the
// system one. The clock and store initialisers read parts_, so that member has to be declared
// before both of them in the class.
RuleSubList::RuleSubList(RuleSubListParts parts, QWidget* parent)
    : QWidget(parent),
      parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : Clock::system()),
      store_(*parts_.store) {
  setObjectName(QStringLiteral("rule_subscription_list"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);

  buttons_ = new QWidget(this);
  buttons_->setObjectName(QStringLiteral("rule_subscription_fabs"));
  auto* column = new QVBoxLayout(buttons_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  const AppPalette palette = AppPalette::of();
  refreshButton_ = new QPushButton(buttons_);
  refreshButton_->setObjectName(QStringLiteral("rule_subscription_refresh"));
  refreshButton_->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.textPrimary), 18));
  refreshButton_->setToolTip(listText(zhOrEn("刷新", "Refresh")));
  // The button shows only an icon, so the tooltip text doubles as the name that assistive tools
  // announce.
  refreshButton_->setAccessibleName(refreshButton_->toolTip());
  setThemeRole(refreshButton_, kRoleOutlined);
  importButton_ = new QPushButton(buttons_);
  importButton_->setObjectName(QStringLiteral("rule_subscription_file_import"));
  importButton_->setToolTip(listText(zhOrEn("从本地文件导入分流规则", "Import routing rules from a file")));
  setThemeRole(importButton_, kRoleOutlined);
  addButton_ = new QPushButton(listText(zhOrEn("添加订阅", "Add Subscription")), buttons_);
  addButton_->setObjectName(QStringLiteral("rule_subscription_add"));
  addButton_->setIcon(glyphIcon(Glyph::add, QColor(Qt::white), 18));
  for (QPushButton* b : {refreshButton_, importButton_, addButton_}) {
    b->setMinimumHeight(44);
    column->addWidget(b, 0, Qt::AlignRight);
  }
  // The same coroutine serves this button and the pull gesture. Its own refreshing_ check makes a
  // second request during a running refresh do nothing.
  QObject::connect(refreshButton_, &QPushButton::clicked, this, [this] { start(pullRefresh(), "rule list refresh"); });
  QObject::connect(importButton_, &QPushButton::clicked, this, [this] { start(importFile(), "rule file import"); });
  QObject::connect(addButton_, &QPushButton::clicked, this, [this] { start(addSubscription(), "rule subscription add"); });

  // The page is built once before the load starts, so there is content to show while the store is
  // still working. A QCoro task runs at once up to its first suspension, so initialLoad() can
  // already reach its own rebuild() inside the next call.
  rebuild();
  start(initialLoad(), "rule list load");
}

RuleSubList::~RuleSubList() {
  // A handler is still registered here if the page goes away while a detail is open. Removing it
  // keeps the host from holding a callback for a page that no longer exists.
  if (backHandler_ && parts_.removeBackHandler) parts_.removeBackHandler(*backHandler_);
}

// Every coroutine of this page is launched here from a signal or callback that cannot await it.
// The label names the task for spawnDetached.
void RuleSubList::start(QCoro::Task<void> task, const char* what) { spawnDetached(std::move(task), what); }

// The language is looked up from this widget at each call, so the widget must still be alive. Text
// that is already on the page changes only with the next rebuild().
std::string RuleSubList::zhOrEn(const char* zh, const char* en) const { return isChineseUi(this) ? zh : en; }

// The exception's own text goes to the log only. The user sees the fixed sentence in the interface
// language, together with a diagnostic code.
void RuleSubList::showFailure(const std::exception_ptr& error, const char* logLine, const char* zh, const char* en) {
  appLog(std::string(logLine) + errorText(error));
  showErrorWithDiagnosticCode(this, zhOrEn(zh, en), clock_);
}

// --- what the page shows ---

void RuleSubList::rebuild() {
  // The row pointers belong to the content that may be retired below, so they are dropped first.
  // Only buildList() fills them again, and they stay empty while a detail or the loading card
  // shows.
  rows_.clear();
  const bool detail = open_.has_value();
  // The shown detail is kept only when it belongs to the record that is open now. Opening another
  // record, or going back to the list, takes the other branch and builds new content.
  if (detail && content_ && detail_ && detail_->subscriptionId() == *open_) {
    // The shown detail draws the record again and keeps its editor's loaded pages.
    detail_->redraw();
  } else {
    retireWidget(content_);
    detail_ = nullptr;
    content_ = detail ? buildDetail(*open_) : buildList();
    layout_->addWidget(content_, 1);
  }
  // The floating buttons belong to the list and are hidden while a detail is open.
  buttons_->setVisible(!detail);
  importButton_->setEnabled(!importing_);
  importButton_->setText(listText(importing_ ? zhOrEn("正在导入", "Importing") : zhOrEn("从文件导入", "Import File")));
  importButton_->setIcon(importing_ ? QIcon() : glyphIcon(Glyph::download, toQColor(AppPalette::of().textPrimary), 18));
  refreshButton_->setEnabled(!refreshing_);
  // Placed last because the import button's text changes with its state, and with it the width of
  // the column.
  placeButtons();
}

void RuleSubList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeButtons();
}

void RuleSubList::placeButtons() {
  placeFloatingRuleButtons(this, buttons_);
}

// The list scrolls in an area pulled past its top, or F5, to refresh.
QWidget* RuleSubList::pullableArea(QWidget* page) {
  // A new area is made for each build, and its callback leads to the same refresh as the button.
  auto* area = new PullToRefreshArea([this] { start(pullRefresh(), "rule list refresh"); }, clock_);
  return verticalScrollArea(area, QStringLiteral("rule_subscription_scroll"), page);
}

QWidget* RuleSubList::buildList() {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 12, 16, 0);
  column->setSpacing(10);
  // While the first load runs only a centred spinner card shows, and the method returns before it
  // reads anything from the store. A notice set in this time therefore appears with the first
  // build after loading_ is cleared.
  if (loading_) {
    auto* box = new QWidget;
    auto* inner = new QHBoxLayout(box);
    inner->addWidget(new BackgroundAwareSpinner(box));
    inner->addWidget(plainRuleLabel(listText(texts.checkoutLoading()), box));
    auto* card = new RuleSectionCard(box, {20, 16, 20, 16}, 12);
    card->setObjectName(QStringLiteral("rule_subscription_loading"));
    column->addStretch(1);
    column->addWidget(card, 0, Qt::AlignCenter);
    column->addStretch(1);
    return pullableArea(page);
  }
  // Both lists are read afresh at each build: the user's own records, which become draggable rows,
  // and the default groups, which go into one card. Which of the two are empty decides the layout
  // further down.
  const std::vector<RuleSubscription> subscriptions = store_.scopeList(store_.currentScope());
  const std::vector<RuleSubscription> defaults = store_.currentScopeEntries();
  if (const auto summary = store_.currentQuotaSummary()) column->addWidget(buildQuotaCard(*summary));
  // The mode is asked for only when the page is built, and only if the host supplied the callback.
  // A change of mode shows with the next rebuild().
  if (parts_.globalRouteMode && parts_.globalRouteMode()) {
    column->addWidget(buildNotice(QStringLiteral("当前为全局模式，订阅中的直连/代理规则不会生效（拒绝规则仍生效）"), false,
                                  "rule_subscription_global_notice"));
  }
  if (notice_) column->addWidget(buildNotice(listText(*notice_), true, "rule_subscription_failure_notice"));
  if (!defaults.empty()) {
    AirportDefaultRulesCardParts card;
    card.groups = defaults;
    card.chinese = isChineseUi(this);
    card.open = [this](const RuleSubscription& group) { openSubscription(group); };
    card.toggle = [this](const RuleSubscription& group, bool on) { start(toggle(group, on), "rule toggle"); };
    card.copy = [this](const RuleSubscription& group) { start(copyDefaultGroup(group), "rule group copy"); };
    // The card is made anew with each build and gets the set of groups being copied as it stands
    // now. That is why copyDefaultGroup() rebuilds whenever it changes the set.
    card.copying = copying_;
    card.expanded = defaultsExpanded_;
    // The expanded state is kept on the page because the card does not survive a rebuild. Nothing
    // is rebuilt here, as the card that reports the change is already on screen.
    card.expandedChanged = [this](bool expanded) { defaultsExpanded_ = expanded; };
    column->addWidget(new AirportDefaultRulesCard(std::move(card)));
  }
  // Three cases: with no records at all the empty state fills the page; with default groups only,
  // blank space keeps the floating buttons off the card; with own records the rows carry that
  // space as their bottom margin.
  if (subscriptions.empty() && defaults.empty()) {
    column->addWidget(buildEmptyState(), 1);
  } else if (subscriptions.empty()) {
    column->addSpacing(kFloatingRoom);
  } else {
    if (!defaults.empty()) {
      auto* heading = new QWidget;
      heading->setObjectName(QStringLiteral("rule_subscription_own_heading"));
      auto* row = new QHBoxLayout(heading);
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(plainRuleLabel(listText(texts.myRulesAutomaticallySyncedToThe()), heading, 13, QFont::DemiBold), 1);
      row->addWidget(plainRuleLabel(QStringLiteral("拖动 ≡ 调整优先级"), heading, 12));
      column->addWidget(heading);
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("rule_subscription_rows"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 4, 0, kFloatingRoom);
    rows->setSpacing(8);
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
      QWidget* row = buildRow(subscriptions[i], i);
      // The position in rows_ equals the record's index in the scope list. Dropping a row relies
      // on this match when it turns a pointer position into an index for reorder().
      rows_.push_back(row);
      rows->addWidget(row);
    }
    column->addWidget(list);
  }
  column->addStretch(0);
  return pullableArea(page);
}

QWidget* RuleSubList::buildQuotaCard(const RuleSubscriptionQuotaSummary& summary) {
  const AppPalette palette = AppPalette::of();
  const RuleQuotaView view = ruleQuotaView(summary);
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* line = new QHBoxLayout;
  line->addWidget(icon(view.warning ? Glyph::warningMark : Glyph::gauge, view.warning ? palette.danger : palette.textSecondary,
                       18, box));
  QLabel* text = plainRuleLabel(listText(view.line), box, 13);
  text->setObjectName(QStringLiteral("rule_quota_line"));
  line->addWidget(text, 1);
  column->addLayout(line);
  auto* bar = new QProgressBar(box);
  bar->setObjectName(QStringLiteral("rule_quota_bar"));
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  bar->setRange(0, 1000);
  // The ratio is mapped to thousandths and cut to a whole number, so 0.4256 becomes 425. It has to
  // lie between 0 and 1, because QProgressBar ignores a value outside its range and would keep the
  // old one.
  bar->setValue(static_cast<int>(view.ratio * 1000));
  bar->setProperty("warning", view.warning);
  bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 2px; background: %1; }"
                                    "QProgressBar::chunk { border-radius: 2px; background: %2; }")
                         .arg(toQColor(palette.border).name(QColor::HexArgb),
                              toQColor(view.warning ? palette.danger : palette.brand).name(QColor::HexArgb)));
  column->addWidget(bar);
  // The extra line about disabled rules appears only when the summary yields one.
  if (view.disabledLine) {
    QLabel* disabled = plainRuleLabel(listText(*view.disabledLine), box, 12);
    disabled->setObjectName(QStringLiteral("rule_quota_disabled"));
    tintRuleText(disabled, palette.textSecondary);
    column->addWidget(disabled);
  }
  auto* card = new RuleSectionCard(box, {14, 12, 14, 12}, 12);
  card->setObjectName(QStringLiteral("rule_quota_card"));
  return card;
}

// The key serves as object name, as style sheet selector and as prefix of the label's name, so it
// must be plain Latin-1 text that is valid after a # in a selector.
QWidget* RuleSubList::buildNotice(const QString& text, bool error, const char* key) {
  const AppPalette palette = AppPalette::of();
  auto* box = new QFrame;
  box->setObjectName(QString::fromLatin1(key));
  QColor fill = toQColor(error ? palette.danger : palette.warning);
  fill.setAlphaF(0.12);
  // The style is bound to this frame's name because QLabel is itself a QFrame: a bare QFrame rule
  // would paint the tint again behind the icon and the text. HexArgb keeps the alpha set above,
  // which the default colour name leaves out.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 10px; }")
                         .arg(QString::fromLatin1(key), fill.name(QColor::HexArgb)));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  row->addWidget(icon(error ? Glyph::errorMark : Glyph::globe, error ? palette.danger : palette.warning, 18, box), 0,
                 Qt::AlignTop);
  QLabel* label = plainRuleLabel(text, box, 13);
  label->setObjectName(QString::fromLatin1(key) + QStringLiteral("_text"));
  label->setWordWrap(true);
  if (error) tintRuleText(label, palette.danger);
  row->addWidget(label, 1);
  return box;
}

QWidget* RuleSubList::buildEmptyState() {
  const AppPalette palette = AppPalette::of();
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("rule_subscription_empty"));
  auto* column = new QVBoxLayout(box);
  // The bottom margin is 24 + 170 = 194 pixels, so the hint ends above the floating buttons. With
  // one part of stretch above and two below, the block sits in the upper part of what remains.
  column->setContentsMargins(24, 24, 24, 24 + kFloatingRoom);
  column->addStretch(1);
  column->addWidget(icon(Glyph::rules, palette.textMuted, 48, box), 0, Qt::AlignHCenter);
  column->addWidget(plainRuleLabel(QStringLiteral("还没有订阅任何规则集"), box, 16, QFont::DemiBold), 0, Qt::AlignHCenter);
  DirectionalLabel* hint = plainRuleLabel(QStringLiteral("可以直接导入本地规则文件，或添加公开 HTTPS 规则源。\n本地文件会先在本机生效，再安全同步到云端。"),
                       box, 14);
  hint->setTextAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  tintRuleText(hint, palette.textSecondary);
  column->addWidget(hint);
  column->addStretch(2);
  return box;
}

// Builds one row from a copy of its record. The callbacks capture that copy, since the vector it
// came from is gone once buildList() returns. The index is the row's place in the list at this
// build and goes stale with the next one, which makes new rows.
QWidget* RuleSubList::buildRow(const RuleSubscription& record, std::size_t index) {
  const AppPalette palette = AppPalette::of();
  QPointer<RuleSubList> self(this);
  auto* surface = new TappableRow([self, record] {
    if (self) self->openSubscription(record);
  }, nullptr);
  auto* row = new QHBoxLayout(surface);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new RowDragHandle(
      [self, from = index](QPoint drop) {
        if (!self) return;
        // The drop lands before the first row whose middle lies below the pointer.
        std::size_t to = self->rows_.size();
        for (std::size_t i = 0; i < self->rows_.size(); ++i) {
          QWidget* other = self->rows_[i];
          const int middle = other->mapToGlobal(QPoint(0, other->height() / 2)).y();
          if (drop.y() < middle) {
            to = i;
            break;
          }
        }
        // Slot numbers count the list with the dragged row still in it, so two of them leave it in
        // place. For row 1, slot 1 means before itself and slot 2 means before its next neighbour,
        // so neither starts a save.
        if (to != from && to != from + 1) self->start(self->reorder(from, to), "rule list reorder");
      },
      surface));

  auto* text = new QWidget(surface);
  auto* lines = new QVBoxLayout(text);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  auto* titleLine = new QHBoxLayout;
  auto* title = new PlainTextLabel(listText(ruleSubscriptionTitle(record)), 1, text);
  title->setObjectName(QStringLiteral("rule_row_title"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(14);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  titleLine->addWidget(title, 1);
  if (record.truncated) {
    QLabel* mark = icon(Glyph::warningMark, palette.warning, 14, text);
    mark->setObjectName(QStringLiteral("rule_row_truncated"));
    titleLine->addWidget(mark);
  }
  // The mark needs both an entry for this id and a true value. pullRefresh() fills the map and a
  // timer empties it again.
  if (const auto it = recentlyUpdated_.find(record.id); it != recentlyUpdated_.end() && it->second) {
    QLabel* mark = icon(Glyph::successMark, palette.success, 14, text);
    mark->setObjectName(QStringLiteral("rule_row_updated"));
    titleLine->addWidget(mark);
  }
  lines->addLayout(titleLine);
  const std::string subtitle = ruleRowSubtitle(record, store_.localDraftSyncState(record.id), isChineseUi(this));
  if (!subtitle.empty()) {
    auto* sub = new PlainTextLabel(listText(subtitle), 1, text);
    sub->setObjectName(QStringLiteral("rule_row_subtitle"));
    // A URL reads best in monospace; a default group's subtitle is a description in words.
    QFont font = record.source == RuleSubscriptionSource::airportDefault ? sub->font()
                                                                         : QFont(QStringLiteral("monospace"));
    font.setPixelSize(13);
    sub->setFont(font);
    tintRuleText(sub, palette.textSecondary);
    lines->addWidget(sub);
  }
  auto* statsLine = new QHBoxLayout;
  QLabel* stats = plainRuleLabel(listText(ruleRowStats(record)), text, 12);
  stats->setObjectName(QStringLiteral("rule_row_stats"));
  tintRuleText(stats, palette.textSecondary);
  statsLine->addWidget(stats);
  // An error takes the rest of the line and is cut to one line. Without one, a stretch holds the
  // statistics at the leading edge.
  if (const auto error = ruleRowError(record)) {
    statsLine->addSpacing(8);
    statsLine->addWidget(icon(Glyph::errorMark, palette.danger, 13, text));
    auto* errorText = new PlainTextLabel(listText(*error), 1, text);
    errorText->setObjectName(QStringLiteral("rule_row_error"));
    tintRuleText(errorText, palette.danger);
    statsLine->addWidget(errorText, 1);
  } else {
    statsLine->addStretch(1);
  }
  lines->addLayout(statsLine);
  row->addWidget(text, 1);

  // The id keeps the names of the row's controls distinct: for id 42 the card is sub-42, its
  // switch sub-42-switch and its delete button sub-42-delete.
  const QString key = QStringLiteral("sub-") + listText(record.id);
  auto* toggle = new QCheckBox(surface);
  toggle->setObjectName(key + QStringLiteral("-switch"));
  setThemeRole(toggle, kRoleSwitch);
  toggle->setAccessibleName(listText(ruleSubscriptionTitle(record)));
  // The state is set before the signal is connected. The other way round, drawing an enabled
  // record would emit toggled and start a store operation at every rebuild.
  toggle->setChecked(record.enabled);
  toggle->setEnabled(isRuleSubscriptionToggleable(record));
  // Toggled, not clicked: an assistive tool's toggle action switches the box without a click.
  QObject::connect(toggle, &QCheckBox::toggled, this,
                   [this, record](bool checked) { start(this->toggle(record, checked), "rule toggle"); });
  row->addWidget(toggle);
  if (isRuleSubscriptionDeletable(record)) {
    auto* remove = new QToolButton(surface);
    remove->setObjectName(key + QStringLiteral("-delete"));
    remove->setIcon(glyphIcon(Glyph::trash, toQColor(palette.danger), 18));
    remove->setToolTip(QStringLiteral("删除"));
    // Named by its row: assistive tools tell the rows' delete buttons apart by it.
    remove->setAccessibleName(QStringLiteral("删除 ") + listText(ruleSubscriptionTitle(record)));
    makeCompactRuleButton(remove);
    remove->setFixedHeight(32);
    QObject::connect(remove, &QToolButton::clicked, this,
                     [this, record] { start(deleteSubscription(record), "rule subscription delete"); });
    row->addWidget(remove);
  }
  auto* card = new RuleSectionCard(surface, {12, 10, 12, 10}, 12);
  card->setObjectName(key);
  return card;
}

// The open record's detail, embedded under the way back to the list.
QWidget* RuleSubList::buildDetail(const std::string& id) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("rule_sub_detail_page"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(0);
  auto* back = new QPushButton(listText(zhOrEn("返回列表", "Back to list")), page);
  back->setObjectName(QStringLiteral("rule_sub_detail_back"));
  setThemeRole(back, kRoleText);
  QObject::connect(back, &QPushButton::clicked, this, [this] { closeOpenSubscription(); });
  // Leading, not left, so that the button moves to the other side in right-to-left layouts.
  column->addWidget(back, 0, Qt::AlignLeading);
  QPointer<RuleSubList> self(this);
  RuleSubDetailParts detail;
  detail.store = &store_;
  detail.subscriptionId = id;
  detail.embedded = true;
  detail.close = [self] {
    if (self) self->closeOpenSubscription();
  };
  detail.changed = [self] {
    // This arrives while the detail is open, so rebuild() normally finds the same id and has the
    // detail redraw itself instead of replacing it.
    if (self) self->rebuild();
  };
  detail.deleted = [self] {
    if (self) self->start(self->reloadLocalRules(), "rule reload after delete");
  };
  detail.globalRouteMode = parts_.globalRouteMode;
  detail.addBackHandler = parts_.addBackHandler;
  detail.removeBackHandler = parts_.removeBackHandler;
  detail.core = parts_.core;
  detail.pickRuleFile = parts_.pickRuleFile;
  detail.runner = parts_.runner;
  detail.clock = &clock_;
  detail_ = new RuleSubDetail(std::move(detail), page);
  column->addWidget(detail_, 1);
  return page;
}

// --- operations ---

QCoro::Task<void> RuleSubList::initialLoad() {
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  const bool zh = isChineseUi(this);
  try {
    auto refreshing = store.refresh(false);
    (void)co_await std::move(refreshing);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog("[RuleSubList] initial load failed: " + errorText(error));
    if (self) {
      notice_ = formatErrorWithDiagnostic(error, "rule-subscription-initial-load",
                                          zh ? "刷新失败,请稍后重试" : "Refresh failed. Please retry.",
                                          zh ? kDiagLabelZh : "Diagnostic code", "rule-subscription-initial-load");
      rebuild();
    }
  }
  if (!self) co_return;
  loading_ = false;
  rebuild();
}

QCoro::Task<void> RuleSubList::pullRefresh() {
  // The flag is set before the first suspension and everything runs on the UI thread, so a second
  // pull or click cannot slip in between this check and the assignment.
  if (refreshing_) co_return;
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  refreshing_ = true;
  // The notice of an earlier failure is cleared as the new attempt starts, so it does not stand
  // beside fresh results.
  notice_.reset();
  rebuild();
  try {
    auto refreshing = store.refreshUpstream(std::vector<std::string>{});
    auto [list, updated] = co_await std::move(refreshing);
    if (!self) co_return;
    // The marks are temporary: the timer set below clears the whole map after kUpdateMarkTime and
    // draws the rows without them.
    recentlyUpdated_ = std::move(updated);
    rebuild();
    markTimers_.push_back(clock_.singleShot(kUpdateMarkTime, [self] {
      if (!self) return;
      self->recentlyUpdated_.clear();
      self->rebuild();
    }));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self) co_return;
    appLog("[RuleSubList] refresh failed: " + errorText(error));
    const bool zh = isChineseUi(this);
    notice_ = formatErrorWithDiagnostic(error, "rule-subscription-refresh",
                                        zh ? "刷新失败,请稍后重试" : "Refresh failed. Please retry.",
                                        zh ? kDiagLabelZh : "Diagnostic code", "rule-subscription-refresh");
    // The same text, diagnostic code included, is kept as the notice on the page and also shown at
    // once as a message.
    showErrorWithDiagnosticCode(this, *notice_, clock_);
  }
  if (!self) co_return;
  // Reached after success and after a handled failure, so the refresh button becomes usable again
  // either way.
  refreshing_ = false;
  rebuild();
}

void RuleSubList::openSubscription(const RuleSubscription& record) {
  // Only the id is kept, not the record. The detail looks the record up in the store and so does
  // not show a stale copy.
  open_ = record.id;
  rebuild();
  // At most one handler is registered, even when a record is opened while another one is already
  // open.
  if (!backHandler_ && parts_.addBackHandler) {
    QPointer<RuleSubList> self(this);
    backHandler_ = parts_.addBackHandler([self] { return self && self->closeOpenSubscription(); });
  }
}

// Used by the back button, by the detail's close callback and as the host's back handler. The
// result tells the host whether there was a detail to close; with nothing open it is false and the
// page stays as it is.
bool RuleSubList::closeOpenSubscription() {
  if (!open_) return false;
  open_.reset();
  rebuild();
  if (backHandler_ && parts_.removeBackHandler) parts_.removeBackHandler(*backHandler_);
  backHandler_.reset();
  return true;
}

QCoro::Task<void> RuleSubList::addSubscription() {
  QPointer<RuleSubList> self(this);
  // Operations supplied by the host take precedence over those made from the store.
  RuleSubAddOps ops = parts_.addOps ? *parts_.addOps : RuleSubAddOps::of(store_);
  QCoro::Task<std::optional<RuleSubscription>> shown = showRuleSubAddDialog(this, std::move(ops), clock_);
  const std::optional<RuleSubscription> added = co_await std::move(shown);
  // An empty result means the dialog ended without adding anything, so there is nothing to draw or
  // reload.
  if (!added || !self) co_return;
  rebuild();
  showSuccessSnackBar(this, "已添加 \"" + added->name + "\",共 " + formatCompactCount(added->entryCount) + " 条规则",
                      clock_);
  co_await reloadLocalRules();
}

// The record is taken by value, so the coroutine frame owns its copy. The caller's copy lives in a
// signal handler of a row, and the rebuild below retires that row while the operation is still
// under way.
QCoro::Task<void> RuleSubList::toggle(RuleSubscription record, bool enabled) {
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  try {
    // Default groups are switched by their group id, other records by their own id.
    if (record.source == RuleSubscriptionSource::airportDefault) {
      QCoro::Task<void> running = store.setDefaultGroupEnabled(enabled, defaultGroupIdOf(record));
      // The store call has already run up to its first suspension when this draws, so a change the
      // store makes at once shows without waiting for the rest of the operation.
      rebuild();
      co_await std::move(running);
    } else {
      QCoro::Task<RuleSubscription> running = store.setEnabled(enabled, record.id);
      rebuild();
      (void)co_await std::move(running);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self) co_return;
    // The switch was moved by the user before the store answered. Building the rows again sets it
    // to what the store holds after the failure.
    rebuild();
    showFailure(error, "[RuleSubList] toggle failed: ", "切换失败,请稍后重试", "Toggle failed. Please retry.");
    co_return;
  }
  if (!self) co_return;
  rebuild();
  co_await reloadLocalRules();
}

// The new index is a slot in the list before the row is taken out. With a, b and c, dragging a
// below c arrives as 0 and 3, and dragging c to the top as 2 and 0.
QCoro::Task<void> RuleSubList::reorder(std::size_t oldIndex, std::size_t newIndex) {
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  std::vector<std::string> ids;
  for (const auto& r : store.scopeList(store.currentScope())) ids.push_back(r.id);
  ids = reorderedIds(std::move(ids), oldIndex, newIndex);
  rebuild();
  try {
    QCoro::Task<void> saving = store.reorder(std::move(ids));
    co_await std::move(saving);
    if (self) co_await reloadLocalRules();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self) co_return;
    showFailure(error, "[RuleSubList] reorder failed: ", "排序未完全保存,请稍后重试",
                "Reorder was not fully saved. Please retry.");
  }
  // Drawn after success and failure alike, so the rows show the order the store ended up with.
  if (self) rebuild();
}

QCoro::Task<void> RuleSubList::deleteSubscription(RuleSubscription record) {
  // Checked again here, so the rule holds for any caller and not only for the rows that offer a
  // delete button.
  if (!isRuleSubscriptionDeletable(record)) co_return;
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  const QString message = QStringLiteral("将删除 \"%1\"，此操作无法恢复。").arg(listText(ruleSubscriptionTitle(record)));
  // The message is captured by value, so the builder does not depend on this coroutine's locals.
  // The buttons refer to the dialog that they sit in.
  AppDialogBuilder builder = [message](AppDialog& dialog) -> QWidget* {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 22, 24, 18);
    auto* title = plainRuleLabel(QStringLiteral("删除规则订阅?"), body, 18, QFont::DemiBold);
    title->setObjectName(QStringLiteral("rule_sub_delete_title"));
    column->addWidget(title);
    auto* text = plainRuleLabel(message, body, 14);
    text->setObjectName(QStringLiteral("rule_sub_delete_message"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new AppDialogButton(QStringLiteral("取消"), [&dialog] { dialog.closeWith(false); }, false, false, body);
    cancel->setObjectName(QStringLiteral("rule_sub_delete_cancel"));
    auto* confirm = new AppDialogButton(QStringLiteral("删除"), [&dialog] { dialog.closeWith(true); }, true, true, body);
    confirm->setObjectName(QStringLiteral("rule_sub_delete_confirm"));
    row->addWidget(cancel);
    row->addWidget(confirm);
    column->addLayout(row);
    body->setMinimumWidth(360);
    return new AppDialogFrame(body, &dialog);
  };
  QCoro::Task<std::optional<bool>> asked = showAppDialog<bool>(this, std::move(builder));
  const std::optional<bool> answer = co_await std::move(asked);
  // Only an explicit confirmation deletes. A dialog closed without an answer yields an empty
  // optional, which counts as no.
  if (!answer.value_or(false) || !self) co_return;
  try {
    QCoro::Task<void> removing = store.removeSubscription(record.id);
    co_await std::move(removing);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog("[RuleSubList] delete failed: " + errorText(error));
    if (self) showErrorWithDiagnosticCode(this, zhOrEn("删除失败,请稍后重试", "Delete failed. Please retry."), clock_);
    // The rules did not change, so the method ends here without the success message or the reload.
    co_return;
  }
  if (!self) co_return;
  rebuild();
  showSuccessSnackBar(this, "已删除", clock_);
  co_await reloadLocalRules();
}

QCoro::Task<void> RuleSubList::copyDefaultGroup(RuleSubscription record) {
  const std::string key = defaultGroupIdOf(record);
  // Groups are tracked by key, so different groups can be copied at the same time while a second
  // request for the same group does nothing.
  if (copying_.contains(key)) co_return;
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  copying_.insert(key);
  rebuild();
  try {
    QCoro::Task<RuleSubscription> forking = store.forkDefaultGroup(key);
    RuleSubscription copy = co_await std::move(forking);
    if (self) {
      // The key is removed before the new group is opened, so that no build from here on shows the
      // group as still being copied.
      copying_.erase(key);
      rebuild();
      showSuccessSnackBar(this, "已复制为可编辑规则组", clock_);
      openSubscription(copy);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self) {
      showFailure(error, "[RuleSubList] copy default group failed: ", "复制失败,请稍后重试", "Copy failed. Please retry.");
    }
  }
  if (!self) co_return;
  // This serves the failure path, where the key is still in the set. After success the erase finds
  // nothing, and the rebuild only has the opened copy's detail redraw itself.
  copying_.erase(key);
  rebuild();
}

// Last step of the operations that change rules, so that a running core takes them up without
// waiting for the next connection. The two texts cover the cases where the rules are saved but do
// not apply yet.
QCoro::Task<void> RuleSubList::reloadLocalRules() {
  // Named, not braced in the await: g++ 12 destroys such temporaries twice.
  RuleReloadTexts texts{"[RuleSubList]", std::nullopt, "规则已保存，将在下次连接时生效",
                        "规则已保存；当前平台需重新连接后生效"};
  QCoro::Task<void> reload = reloadRulesIntoRunningCore(this, parts_.core, std::move(texts), clock_);
  co_await std::move(reload);
}

// --- rule file import as a new group ---

QCoro::Task<void> RuleSubList::importFile() {
  if (importing_) co_return;
  QPointer<RuleSubList> self(this);
  RuleSubscriptions& store = store_;
  // The runner and the clock are held as local references because some steps run without checking
  // the page again, such as the release of the parse result. A runner passed in by the host must
  // therefore outlive the page.
  RuleWorkRunner& runner = parts_.runner ? *parts_.runner : threadRuleWorkRunner();
  Clock& clock = clock_;
  importing_ = true;
  rebuild();
  try {
    std::optional<std::string> path;
    // Without a picker from the host the path stays empty, and the import ends without a message.
    if (parts_.pickRuleFile) path = co_await parts_.pickRuleFile(this);
    if (path && self) {
      QCoro::Task<std::string> reading = readRuleFile(*path);
      std::string bytes = co_await std::move(reading);
      std::optional<RuleEntryAction> action;
      if (self) {
        QCoro::Task<std::optional<RuleEntryAction>> choosing =
            chooseRuleImportDefaultAction(this, QStringLiteral("文件中已写明 DIRECT / PROXY / REJECT 的规则不受此选项影响。"));
        action = co_await std::move(choosing);
      }
      if (action && self) {
        QCoro::Task<RuleFileImportResult> parsing = parseRuleFileBytes(runner, std::move(bytes), *action);
        RuleFileImportResult result = co_await std::move(parsing);
        if (!self) co_return;
        // The order of the checks decides the message. Conflicts come first and stop the import
        // even if other entries are usable; then a file without rules; then one whose rules can
        // only work on this device, which cannot form a cloud group.
        if (!result.conflictingLines.empty()) {
          showErrorWithDiagnosticCode(this,
                                      "文件中同一规则存在不同动作，请先消除 " +
                                          std::to_string(result.conflictingLines.size()) + " 处冲突",
                                      clock);
        } else if (result.entries.empty()) {
          showWarningToast(this, result.emptyImportMessage(), clock);
        } else if (result.uploadable.empty()) {
          showWarningToast(this, "文件里的规则只能在本机生效，无法新建云端规则组" + sampleListText(result.localOnlySamples),
                           clock);
        } else {
          QCoro::Task<std::optional<std::string>> asking = askGroupName(result, suggestedRuleGroupName(*path));
          const std::optional<std::string> name = co_await std::move(asking);
          if (name && self) {
            // Counted now, because the entries are moved out of the result just below and the
            // success message needs the number.
            const std::size_t total = result.entries.size();
            // The store takes a list; a large file's list is made on a worker, not the UI thread.
            auto entries = std::make_shared<std::vector<RuleEntry>>();
            QCoro::Task<void> listing =
                runner.run("rule-import-list",
                           [entries, parsed = std::make_shared<RuleFileEntries>(std::move(result.entries))]() mutable {
                             *entries = parsed->toEntries();
                             // Drops the closure's hold on the parsed form here, so that its
                             // memory can be freed on the worker and not on the UI thread. The
                             // closure is mutable for this line.
                             parsed.reset();
                           });
            co_await std::move(listing);
            if (!self) co_return;
            QCoro::Task<RuleSubscriptions::RuleFileImportOutcome> importing =
                store.importRuleFile(ruleGroupActionFor(*action), std::move(*entries), *name);
            RuleSubscriptions::RuleFileImportOutcome outcome = co_await std::move(importing);
            if (self) {
              // The new row shows before the upload starts its work: built once, with the import
              // button back, since each build makes every row and card anew.
              importing_ = false;
              rebuild();
              showSuccessSnackBar(
                  this, ruleFileImportSuccessText(outcome.appliedCount, outcome.localOnlyCount, total),
                  clock);
              // The local import is already announced. The cloud result arrives later and is
              // watched separately, so this coroutine does not wait for the upload.
              watchImportSync(outcome.cloudSync);
            }
            // Done even when the page is gone, since it needs only the runner and the result. What
            // is left of a large parse goes to the worker instead of being destroyed here.
            QCoro::Task<void> releasing = releaseOnWorker(runner, std::move(result));
            co_await std::move(releasing);
            if (!self) co_return;
            co_await reloadLocalRules();
          }
        }
      }
    }
  } catch (const FormatException& e) {
    if (self) showErrorWithDiagnosticCode(this, e.message(), clock);
  } catch (...) {
    appLog("[RuleSubList] file import failed: " + errorText(std::current_exception()));
    if (self) showErrorWithDiagnosticCode(this, "无法读取或导入规则文件", clock);
  }
  // After a successful import the flag is already down and the page drawn, so a second build is
  // skipped. Cancelled and failed imports still have the flag set and are tidied up here.
  if (!self || !importing_) co_return;
  importing_ = false;
  rebuild();
}

// The result is taken by reference and used by the dialog, so the caller must keep it alive until
// this task ends. importFile() does so by holding it in its own frame while it awaits the name.
QCoro::Task<std::optional<std::string>> RuleSubList::askGroupName(const RuleFileImportResult& result,
                                                                std::string suggested) {
  AppDialogBuilder builder = [&result, suggested](AppDialog& dialog) -> QWidget* {
    auto* leading = new QWidget;
    auto* column = new QVBoxLayout(leading);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainRuleLabel(QStringLiteral("规则组名称"), leading, 13));
    auto* field = new QLineEdit(QString::fromStdString(suggested), leading);
    field->setObjectName(QStringLiteral("rule_group_name_field"));
    field->setAccessibleName(QStringLiteral("规则组名称"));
    auto* count = plainRuleLabel(QString(), leading, 12);
    count->setObjectName(QStringLiteral("rule_group_name_count"));
    auto counter = [field, count] {
      // QString::size() counts UTF-16 units, so a name of three Latin letters shows 3 before the
      // slash, while one emoji outside the basic plane counts as 2.
      count->setText(QStringLiteral("%1/%2").arg(field->text().size()).arg(kRuleGroupNameMaxLength));
    };
    // Called once by hand because textChanged does not fire for the suggested name that the field
    // starts with.
    counter();
    // With the count label as context, Qt drops the connection when the label is destroyed, so the
    // lambda cannot run on a dead label.
    QObject::connect(field, &QLineEdit::textChanged, count, counter);
    column->addWidget(field);
    column->addWidget(count, 0, Qt::AlignRight);
    std::vector<RuleImportDialogAction> actions{
        {QStringLiteral("rule_group_name_cancel"), QStringLiteral("取消"), false, [&dialog] { dialog.reject(); }},
        {QStringLiteral("rule_group_name_confirm"), QStringLiteral("本地生效并同步"), true, [&dialog, field] {
           // An empty or overlong name keeps the dialog open.
           if (const auto name = acceptedRuleGroupName(field->text())) dialog.closeWith(QString::fromStdString(*name));
         }}};
    return buildRuleImportDialog(dialog, QStringLiteral("确认导入规则文件"), result,
                                 "确认后先写入本机并应用，云端同步失败时会保留并重试。", std::move(actions), leading);
  };
  QCoro::Task<std::optional<QString>> asked = showAppDialog<QString>(this, std::move(builder));
  const std::optional<QString> name = co_await std::move(asked);
  if (!name) co_return std::nullopt;
  co_return name->toStdString();
}

void RuleSubList::watchImportSync(SharedTask<RuleSubscriptionOperationOutcome> completion) {
  QPointer<RuleSubList> self(this);
  Clock& clock = clock_;
  spawnDetached(
      [](QPointer<RuleSubList> self, SharedTask<RuleSubscriptionOperationOutcome> completion,
         Clock& clock) -> QCoro::Task<void> {
        const RuleSubscriptionOperationOutcome outcome = co_await completion.get();
        if (!self) co_return;
        // An outcome without a subscription means that the cloud step did not complete. The rules
        // imported locally stay in place, so this is a warning and not an error, and the rows need
        // no redraw.
        if (!outcome.subscription) {
          showWarningToast(self, "规则已在本地生效；云端同步未完成，记录已保留，将在下次同步时重试", clock);
          co_return;
        }
        self->rebuild();
        showSuccessSnackBar(self, "规则文件已同步到云端", clock);
      }(self, std::move(completion), clock),
      "rule file sync watch");
}

}  // namespace kq
