/*
 * Shows the locally kept connection history as a table, as cards or as an empty state, depending
 * on the records and the window's width. The page does not edit its list in place: deleting and
 * clearing go to the settings service, and the settings listener queues a rebuild that reads the
 * records again and replaces the whole scroll content. Changes of width class, locale or layout
 * direction take the same queued path. Saves run as detached coroutines, which hold the page
 * through a QPointer because it may be destroyed while they wait.
 */
#include "client/connection/ui/connection_history_page.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/connection_history_texts.h"
#include "client/connection/ui/connection_history_detail.h"
#include "client/connection/ui/swipe_to_delete.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The text is shown literally, even if a translation or value looks like markup. Labels made here
// stay on one line unless the caller turns wrapping on.
QLabel* plain(const QString& text, QWidget* parent, const QString& key = {}) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

QFrame* line(QWidget* parent) {
  auto* rule = new QFrame(parent);
  rule->setObjectName(QStringLiteral("connection_history_rule"));
  rule->setFixedHeight(1);
  return rule;
}

// A label and its value that do not break apart when the line wraps.
QString pair(std::string_view label, const std::string& value) {
  QString text = q(label) + QStringLiteral(": ") + QString::fromStdString(value);
  // Both the space after the colon and those inside the value become no-break spaces: "Upload: 1.5
  // MB" has two, and moves to the next line as one block.
  return text.replace(u' ', QChar(0x00A0));
}

// A failed save of the history is shown; the list stays as the settings hold it.
QCoro::Task<void> applyChange(QPointer<QWidget> page, QCoro::Task<void> change) {
  // The exception is stored and dealt with after the handler. It is not rethrown, so a failed save
  // ends this task normally and does not reach the code that spawned it.
  std::exception_ptr failure;
  try {
    co_await std::move(change);
  } catch (...) {
    failure = std::current_exception();
  }
  // The page is checked after the wait: if it was destroyed while the save ran, the pointer is
  // null and the failure is not shown.
  if (failure && page) showErrorWithDiagnosticCode(page, presentError(failure, std::string("connection-history")).message);
}

}  // namespace

// The scroll area must exist before the first rebuild, which reads its scroll bar and fills it.
// That rebuild may run before the page has its final width; resizeEvent queues another if the
// width class turns out different.
ConnectionHistoryPage::ConnectionHistoryPage(SettingsService& settings, QWidget* parent, Clock& clock)
    : QWidget(parent), settings_(settings), clock_(clock) {
  setObjectName(QStringLiteral("connection_history_page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = verticalScrollArea(QStringLiteral("connection_history_scroll"), this);
  layout->addWidget(scroll_);
  // The callback holds a bare this, so the listener must be removed before the page is gone.
  listener_ = settings_.addListener([this] { scheduleRebuild(); });
  rebuild();
}

// Without the removal, the next settings change would call into a destroyed page. The service is
// used here, so it must outlive the page.
ConnectionHistoryPage::~ConnectionHistoryPage() { settings_.removeListener(listener_); }

// The whole window's width is measured, not the page's own, so the width classes do not depend on
// how much of the window the page gets.
int ConnectionHistoryPage::windowWidth() const { return window()->width(); }

void ConnectionHistoryPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int width = windowWidth();
  // narrow_ and widePadding_ hold what the last rebuild used. Only a width that changes one of
  // them needs new content; within a class the layouts stretch by themselves.
  if ((width < kNarrowBelow) != narrow_ || (width >= kWidePaddingFrom) != widePadding_) scheduleRebuild();
}

void ConnectionHistoryPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts and the direction of the chevrons are fixed when the content is built, so both changes
  // need a rebuild.
  if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LayoutDirectionChange) scheduleRebuild();
}

// Merges requests: five calls before the event loop runs again give one rebuild. The queue also
// lets a click or swipe handler return before the rebuild deletes the widget it came from. With
// the page as context object, a pending call is dropped if the page is destroyed first.
void ConnectionHistoryPage::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the rebuild, so that a change reported during it can queue another one.
        rebuildPending_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

// Builds the new content completely and only then swaps it in. The records are a snapshot local to
// this call, so handlers that need one later must copy it.
void ConnectionHistoryPage::rebuild() {
  const std::vector<HeldHistoryRecord> records = connectionHistoryRecords(settings_);
  const AppLocalizations& t = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  // Both flags are updated first, as the margins, the choice between cards and table and the style
  // sheet below rely on them.
  narrow_ = windowWidth() < kNarrowBelow;
  widePadding_ = windowWidth() >= kWidePaddingFrom;
  // Read before the swap, because setWidget puts the scroll bar back to zero.
  const int scrolled = scroll_->verticalScrollBar()->value();

  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("connection_history_content"));
  // The eight values fill %1 to %8 in order in a single arg call, which takes strings, hence the
  // converted font size: 24 when narrow, otherwise 28.
  content->setStyleSheet(
      QStringLiteral("#connection_history_content { background: %1; }\n"
                     "QLabel { color: %2; background: transparent; }\n"
                     "#connection_history_title { font-size: %3px; font-weight: 700; }\n"
                     "#connection_history_note { color: %4; font-size: 13px; }\n"
                     "#connection_history_clear { color: %5; background: transparent; border: none; font-size: 14px; "
                     "padding: 8px 10px; min-height: 32px; }\n"
                     "#connection_history_clear:hover { background: %6; border-radius: 10px; }\n"
                     "#connection_history_empty, #connection_history_desktop_table, QFrame[card=\"true\"] { "
                     "background: %7; border: 1px solid %8; }\n"
                     "#connection_history_empty { border-radius: 16px; }\n"
                     "#connection_history_desktop_table { border-radius: 16px; }\n"
                     "QFrame[card=\"true\"] { border-radius: 14px; }\n"
                     "#connection_history_empty_text { font-size: 16px; font-weight: 600; }\n"
                     "#connection_history_rule { background: %8; border: none; }\n"
                     "QLabel[role=\"head\"] { color: %4; font-size: 12px; font-weight: 600; }\n"
                     "QLabel[role=\"cell\"] { font-size: 13px; }\n"
                     "QLabel[role=\"node\"] { font-size: 14px; font-weight: 600; }\n"
                     "QLabel[role=\"meta\"] { color: %4; font-size: 12px; }\n")
          .arg(cssColor(palette.background), cssColor(palette.textPrimary), QString::number(narrow_ ? 24 : 28),
               cssColor(palette.textSecondary), cssColor(palette.danger), cssColor(palette.danger, 0.1),
               cssColor(palette.card), cssColor(palette.border)));
  auto* column = new QVBoxLayout(content);
  const int side = widePadding_ ? 24 : 16;
  // The larger bottom margin of the narrow layout lets the last card scroll well clear of the
  // lower edge.
  column->setContentsMargins(side, 16, side, narrow_ ? 110 : 24);
  column->setSpacing(12);

  auto* titleRow = new QHBoxLayout();
  QLabel* title = plain(q(t.connectionHistory()), content, QStringLiteral("connection_history_title"));
  titleRow->addWidget(title, 1);
  // With no records there is nothing to clear, so the button is left out rather than disabled.
  if (!records.empty()) {
    auto* clear = new QPushButton(q(t.clearAll()), content);
    clear->setObjectName(QStringLiteral("connection_history_clear"));
    clear->setIcon(glyphIcon(Glyph::trash, toQColor(palette.danger), 18));
    clear->setCursor(Qt::PointingHandCursor);
    connect(clear, &QPushButton::clicked, this, [this] { confirmClear(); });
    titleRow->addWidget(clear);
  }
  column->addLayout(titleRow);
  QLabel* note = plain(q(t.onlyLocalRecordsAreCountedActual()), content, QStringLiteral("connection_history_note"));
  note->setWordWrap(true);
  column->addWidget(note);
  column->addSpacing(4);
  if (records.empty()) {
    column->addWidget(buildEmptyState(content));
  } else if (narrow_) {
    column->addWidget(buildCards(records, content));
  } else {
    column->addWidget(buildTable(records, content));
  }
  column->addStretch(1);
  scroll_->setWidget(content);  // the previous content goes with it
  // The scroll bar clamps the value: if the page stood at 500 and a deletion leaves a range up to
  // 320, it ends at 320.
  scroll_->verticalScrollBar()->setValue(scrolled);
}

QWidget* ConnectionHistoryPage::buildEmptyState(QWidget* parent) {
  const std::string text(AppLocalizations::of(locale()).noLocalConnectionRecordsYet());
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("connection_history_empty"));
  // The box carries the text as its accessible name, so the empty state can be announced as a
  // whole.
  box->setAccessibleName(QString::fromStdString(text));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 36, 24, 36);
  column->setSpacing(14);
  auto* tile = new QLabel(box);
  tile->setObjectName(QStringLiteral("connection_history_empty_icon"));
  // The pixmap is made for the current device pixel ratio, so that it stays sharp on scaled
  // displays.
  tile->setPixmap(tintedGlyph(Glyph::history, toQColor(AppPalette::of().textSecondary), 48, 24, 0.12,
                              devicePixelRatioF(), 12));
  column->addWidget(tile, 0, Qt::AlignHCenter);
  QLabel* label = plain(QString::fromStdString(text), box, QStringLiteral("connection_history_empty_text"));
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  column->addWidget(label);
  return box;
}

// Each row is a separate layout, so the columns line up only because head and rows share the same
// margins, spacing and stretch factors.
QWidget* ConnectionHistoryPage::buildTable(const std::vector<HeldHistoryRecord>& records, QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  auto* table = new QFrame(parent);
  table->setObjectName(QStringLiteral("connection_history_desktop_table"));
  auto* column = new QVBoxLayout(table);
  // One pixel on each side keeps the rows from covering the table's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  // One factor for each of the four columns; cells indexes this array by label, so a row must not
  // have more than four. A row 968 px wide loses 32 to margins and 36 to spacing, and the
  // remaining 900 split into 200, 300, 200 and 200.
  constexpr int kStretch[] = {2, 3, 2, 2};
  auto cells = [&](QHBoxLayout* row, const std::vector<QLabel*>& labels) {
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    for (std::size_t i = 0; i < labels.size(); ++i) row->addWidget(labels[i], kStretch[i]);
  };
  auto* head = new QHBoxLayout();
  std::vector<QLabel*> heads;
  for (std::string_view name : {t.date(), t.node(), t.upload(), t.download()}) {
    QLabel* label = plain(q(name), table);
    label->setProperty("role", QStringLiteral("head"));
    // Ignoring the text's width keeps a long translated heading from widening its column away from
    // the cells below.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    heads.push_back(label);
  }
  cells(head, heads);
  column->addLayout(head);
  column->addWidget(line(table));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TrafficLogRecord& record = records[i].record;
    auto* rowWidget = new QWidget();
    auto* row = new QHBoxLayout(rowWidget);
    std::vector<QLabel*> labels;
    // The order must match the headings above: date, node, upload, download. The node is index 1,
    // which selects its bolder role below.
    const std::string values[] = {formatHistoryDate(record.date), record.node, formatHistorySize(record.uploadMb),
                                  formatHistorySize(record.downloadMb)};
    for (std::size_t c = 0; c < 4; ++c) {
      auto* label = new PlainTextLabel(QString::fromStdString(values[c]), 2, rowWidget);
      label->setProperty("role", c == 1 ? QStringLiteral("node") : QStringLiteral("cell"));
      labels.push_back(label);
    }
    cells(row, labels);
    PressableSurface::Options options;
    // record refers into the vector that dies with the rebuild; capturing it by value copies the
    // whole record for the later tap.
    options.onTap = [this, record] { openDetail(record); };
    options.cornerRadius = 0;
    auto* surface = new PressableSurface(rowWidget, options, table, clock_);
    // Rows are numbered from 1 by their position on screen, not by the index used for deletion.
    surface->setObjectName(QStringLiteral("connection_history_row_%1").arg(i + 1));
    surface->setAccessibleName(QString::fromStdString(record.node));
    column->addWidget(surface);
    // A rule goes between rows but not after the last: three records give two, besides the one
    // under the head.
    if (i + 1 < records.size()) column->addWidget(line(table));
  }
  return table;
}

// Unlike the table, the cards offer deletion: SwipeToDelete wraps each card and takes both the
// delete and the tap handler.
QWidget* ConnectionHistoryPage::buildCards(const std::vector<HeldHistoryRecord>& records, QWidget* parent) {
  const AppLocalizations& t = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  auto* list = new QWidget(parent);
  list->setObjectName(QStringLiteral("connection_history_cards"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  for (const HeldHistoryRecord& held : records) {
    const TrafficLogRecord& record = held.record;
    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("connection_history_mobile_card_") + QString::fromStdString(record.node));
    card->setProperty("card", true);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 10, 12);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* name = new PlainTextLabel(QString::fromStdString(record.node), 2, card);
    name->setProperty("role", QStringLiteral("node"));
    texts->addWidget(name);
    QLabel* date = plain(pair(t.date(), formatHistoryDate(record.date)), card);
    date->setProperty("role", QStringLiteral("meta"));
    texts->addWidget(date);
    // The ordinary spaces between the two pairs are the only place where this line can wrap, so
    // upload and download each stay whole.
    QLabel* volume = plain(pair(t.upload(), formatHistorySize(record.uploadMb)) + QStringLiteral("   ") +
                               pair(t.download(), formatHistorySize(record.downloadMb)),
                           card);
    volume->setProperty("role", QStringLiteral("meta"));
    volume->setWordWrap(true);
    texts->addWidget(volume);
    // A session without a positive duration gets no such line, as in the detail view.
    if (record.durationSeconds > 0) {
      QLabel* duration = plain(pair(t.duration(), formatHistoryDuration(record.durationSeconds)), card);
      duration->setProperty("role", QStringLiteral("meta"));
      texts->addWidget(duration);
    }
    row->addLayout(texts, 1);
    auto* chevron = new QLabel(card);
    // The last argument follows the layout direction, so the arrow is right for right-to-left
    // languages too.
    chevron->setPixmap(glyphPixmap(Glyph::chevron, toQColor(palette.textMuted), 18, devicePixelRatioF(),
                                   layoutDirection() == Qt::RightToLeft));
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    // The index for deletion comes with the record instead of being counted in this loop, so the
    // order on screen need not match the stored one. It belongs to this snapshot; the next rebuild
    // reads new ones.
    const std::size_t index = held.index;
    auto* swipe = new SwipeToDelete(
        card, [this, index] { deleteAt(index); }, [this, record] { openDetail(record); }, list);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.date.time_since_epoch()).count();
    // The index keeps the names apart when two sessions have the same date to the millisecond.
    swipe->setObjectName(QStringLiteral("connection_history_swipe_%1_%2").arg(ms).arg(index));
    column->addWidget(swipe);
  }
  return list;
}

// The record is copied into the coroutine's own parameter, so the reference is needed only during
// this call. narrow_ is read now: a view that is already open keeps its form when the window is
// resized.
void ConnectionHistoryPage::openDetail(const TrafficLogRecord& record) {
  spawnDetached(showConnectionHistoryDetail(this, record, narrow_, clock_), "connection history detail");
}

// Starts the save and leaves the list alone; the card goes away when the settings listener
// triggers a rebuild.
void ConnectionHistoryPage::deleteAt(std::size_t index) {
  spawnDetached(applyChange(this, settings_.deleteConnectionHistoryAt(index)), "connection history delete");
}

// Asks first and clears only after a yes. The question and the clearing run in a detached
// coroutine, so this method returns while the dialog is still open.
void ConnectionHistoryPage::confirmClear() {
  const AppLocalizations& t = AppLocalizations::of(locale());
  QPointer<QWidget> page = this;
  QCoro::Task<std::optional<bool>> asked = showConfirmDialog(this, q(t.clearAll()), q(t.clearAllConnectionHistory()),
                                                             Glyph::trash, q(t.confirm()), q(t.cancelButton2()), true);
  // The lambda captures nothing on purpose: captures live in the lambda object, which is gone when
  // this method returns, while parameters are kept in the coroutine's frame. The settings are a
  // reference and must outlive the wait.
  auto clear = [](QPointer<QWidget> page, SettingsService& settings,
                  QCoro::Task<std::optional<bool>> asked) -> QCoro::Task<void> {
    const std::optional<bool> answer = co_await std::move(asked);
    // A dialog dismissed without an answer counts as no. If the page was destroyed meanwhile,
    // nothing is cleared even after a yes.
    if (!answer.value_or(false) || !page) co_return;
    co_await applyChange(page, settings.clearConnectionHistory());
  };
  spawnDetached(clear(page, settings_, std::move(asked)), "connection history clear");
}

}  // namespace kq
