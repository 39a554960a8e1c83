/*
 * Shows the panel's notices as a scrolling list of cards and records a new notice as viewed once
 * its card comes into view. The first show starts a load, which draws any stored notices at once
 * and then fetches, unless the cache still counts as fresh. Each change of state goes through one
 * rebuild that swaps the whole content widget for a spinner, an error, the list or an empty state.
 * Viewed ids only restyle the existing cards. Loads carry a generation number, so a late answer
 * can't overwrite a newer load.
 */
#include "client/support/ui/announcement_page.h"

#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/error_panel.h"
#include "client/foundation/ui/glyphs.h"
#include "client/shop/load_failure_text.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/colors.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Works on an existing card, so a change of viewed state needs no rebuild. The style sheet selects
// the frame by object name because QLabel is a QFrame too: a plain QFrame rule would draw the
// border around the labels inside the card as well.
void AnnouncementPage::styleCard(const Card& parts, bool isNew) {
  const AppPalette palette = AppPalette::of();
  parts.frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                                .arg(parts.frame->objectName(), cssColor(palette.card),
                                     isNew ? cssColor(palette.accent, 0.6) : cssColor(palette.border)));
  const Color tint = isNew ? palette.accent : palette.textMuted;
  parts.tile->setPixmap(tintedGlyph(Glyph::infoMark, toQColor(tint), parts.tileSide, parts.tileSide / 2, 0.12,
                                    parts.tile->devicePixelRatioF(), 10));
  parts.badge->setVisible(isNew);
}

AnnouncementPage::AnnouncementPage(AnnouncementPageParts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("announcement_page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 0);
  // The keyboard's refresh, as the list's refresh button.
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, this, [this] { startLoad(); });
  rebuild();
}

// A suspended load holds its own copy of this shared flag, and reads it after resuming, before it
// touches any member of the page.
AnnouncementPage::~AnnouncementPage() { *life_ = false; }

void AnnouncementPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show loads. Coming back to the page later keeps what it already holds.
  if (started_) return;
  started_ = true;
  startLoad();
}

void AnnouncementPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = isCompactWidth(width());
  const bool wide = width() >= 900;
  // A rebuild recreates every card, so it runs only when a breakpoint is crossed: going from 899
  // to 900 pixels changes the padding from 16 to 24, while going from 900 to 1000 leaves the wide
  // layout alone.
  if (compact == compact_ && wide == wide_) return;
  compact_ = compact;
  wide_ = wide;
  rebuild();
}

void AnnouncementPage::startLoad() { spawnDetached(loadNotices(), "[AnnouncementPage] load"); }

QCoro::Task<void> AnnouncementPage::loadNotices() {
  auto life = life_;
  SessionDataCache& cache = *parts_.cache;
  // With two loads under way, the first holds 1 and the second 2. When the first answers, 1 no
  // longer matches the counter and its result is dropped, whether it is a list or a failure.
  const std::int64_t generation = ++loadGeneration_;
  errorText_.reset();
  // A stored list that is empty counts as nothing stored, so it leads to a fetch even when the
  // cache is fresh.
  if (std::optional<std::vector<NoticeItem>> stored = cache.storedNotices(); stored && !stored->empty()) {
    notices_ = std::move(*stored);
    loading_ = false;
    rebuild();
    refreshViewed(notices_, generation);
    if (cache.freshNotices()) co_return;
  }
  // The spinner appears only when there is nothing to show. During a refresh the old notices stay
  // on screen.
  if (notices_.empty()) {
    loading_ = true;
    rebuild();
  }
  std::exception_ptr failure;
  try {
    QCoro::Task<std::vector<NoticeItem>> fetch = parts_.notices->fetchNotices();
    std::vector<NoticeItem> fetched = co_await std::move(fetch);
    if (*life && generation == loadGeneration_) {
      // On a first load loading_ is still true here, so this rebuild draws the spinner again and
      // there are no cards to restyle. The list appears with the rebuild at the end, by which time
      // the viewed ids are known.
      notices_ = fetched;
      cache.setNotices(std::move(fetched));
      rebuild();
      refreshViewed(notices_, generation);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is carried out of the catch block so that this one check covers both outcomes
  // before any member is read.
  if (!*life || generation != loadGeneration_) co_return;
  // A failed refresh over existing notices shows no error; the error state is for an empty page
  // only.
  if (failure && notices_.empty()) {
    const AppLocalizations& texts = AppLocalizations::of(locale());
    const bool chinese = texts.localeName().substr(0, 2) == "zh";
    errorText_ = formatErrorWithDiagnostic(failure, kStage, describeLoadFailure(failure, texts),
                                           chinese ? "诊断码" : "Diagnostic code", kStage);
  }
  loading_ = false;
  rebuild();
}

// Replaces the whole set from the notice service rather than adding to it, then restyles the
// cards, which also queues a pass over the visible ones.
void AnnouncementPage::refreshViewed(const std::vector<NoticeItem>& list, std::int64_t generation) {
  std::set<std::int64_t> viewed;
  for (const NoticeItem& notice : list)
    if (parts_.notices->isViewed(notice.id)) viewed.insert(notice.id);
  if (!*life_ || generation != loadGeneration_) return;
  viewedIds_ = std::move(viewed);
  restyleCards();
}

// A notice without a creation time is never new. It gets no badge, and the viewed pass skips it,
// so it is never recorded either.
bool AnnouncementPage::isNew(const NoticeItem& notice) const {
  return notice.createdAt.has_value() && viewedIds_.count(notice.id) == 0;
}

// The card list and list_ point into the old content, so they are cleared before it goes. Deletion
// is deferred because the call may come from a button inside that content, as with retry or
// refresh, whose click handler is still running. Hiding it first keeps the old and new content
// from showing together.
void AnnouncementPage::rebuild() {
  cards_.clear();
  list_ = nullptr;
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  const AppLocalizations& texts = AppLocalizations::of(locale());
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  const int padding = wide_ ? 24 : 16;
  layout->setContentsMargins(padding, padding, padding, 0);
  if (loading_) {
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("announcement_loading"));
    auto* centre = new QVBoxLayout(content_);
    auto* spinner = new BackgroundAwareSpinner(content_);
    spinner->setColor(toQColor(AppPalette::of().accent));
    centre->addWidget(spinner, 0, Qt::AlignCenter);
  } else if (errorText_) {
    content_ = ErrorPanel::general(q(*errorText_), q(texts.retryButton()), [this] { startLoad(); },
                                   QStringLiteral("announcement_retry_button"), this);
    content_->setObjectName(QStringLiteral("announcement_error_state"));
  } else if (!notices_.empty()) {
    content_ = buildList();
  } else {
    content_ = ErrorPanel::announcements(q(texts.noAnnouncements()), q(texts.refresh()), [this] { startLoad(); }, this);
    content_->setObjectName(QStringLiteral("announcement_empty_state"));
  }
  layout->addWidget(content_, 1);
  content_->show();
  if (list_) markViewedAfterFrame();
}

// Cards are appended in the order of notices_, and later passes pair the two by index, so a notice
// must not be skipped here without changing those passes.
QWidget* AnnouncementPage::buildList() {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  const AppPalette palette = AppPalette::of();
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("announcement_content"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(compact_ ? 16 : 20);
  auto* head = new QHBoxLayout;
  auto* title = new QLabel(q(texts.systemAnnouncements()), box);
  title->setObjectName(QStringLiteral("announcement_title"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(compact_ ? 20 : 24);
  titleFont.setBold(true);
  title->setFont(titleFont);
  head->addWidget(title, 1);
  // The pull-to-refresh of a pointer: the same load.
  auto* refresh = new QToolButton(box);
  refresh->setObjectName(QStringLiteral("announcement_list_refresh"));
  refresh->setAutoRaise(true);
  refresh->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.textSecondary), 18));
  refresh->setToolTip(q(texts.refresh()));
  refresh->setAccessibleName(q(texts.refresh()));
  connect(refresh, &QToolButton::clicked, this, [this] { startLoad(); });
  head->addWidget(refresh);
  column->addLayout(head);

  list_ = new QScrollArea(box);
  list_->setObjectName(QStringLiteral("announcement_list"));
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* cards = new QWidget(list_);
  auto* stack = new QVBoxLayout(cards);
  stack->setContentsMargins(0, 0, 0, compact_ ? 100 : 24);
  stack->setSpacing(compact_ ? 8 : 12);
  const int inner = compact_ ? 14 : 20;
  for (std::size_t i = 0; i < notices_.size(); ++i) {
    const NoticeItem& notice = notices_[i];
    auto* card = new QFrame(cards);
    card->setObjectName(QStringLiteral("announcement_notice_%1").arg(i + 1));
    auto* body = new QVBoxLayout(card);
    body->setContentsMargins(inner, inner, inner, inner);
    body->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // The badge is filled in further down, once its title line exists. It must be set before
    // styleCard, which dereferences it.
    Card parts{card, new QLabel(card), nullptr, compact_ ? 36 : 42};
    parts.tile->setFixedSize(parts.tileSide, parts.tileSide);
    row->addWidget(parts.tile, 0, Qt::AlignTop);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    auto* name = new PlainTextLabel(q(notice.title), 1, card);
    name->setObjectName(QStringLiteral("announcement_notice_title"));
    QFont nameFont = name->font();
    nameFont.setPixelSize(16);
    nameFont.setBold(true);
    name->setFont(nameFont);
    titleLine->addWidget(name, 1);
    parts.badge = new QLabel(QStringLiteral("NEW"), card);
    parts.badge->setObjectName(QStringLiteral("announcement_new_badge"));
    parts.badge->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: bold;").arg(cssColor(palette.danger)));
    titleLine->addWidget(parts.badge);
    heading->addLayout(titleLine);
    auto* dateLine = new QHBoxLayout;
    dateLine->setSpacing(6);
    auto* clock = new QLabel(card);
    clock->setPixmap(glyphPixmap(Glyph::timer, toQColor(palette.textMuted), 14, devicePixelRatioF()));
    dateLine->addWidget(clock);
    auto* date = new QLabel(q(noticeDateText(notice.createdAt)), card);
    date->setObjectName(QStringLiteral("announcement_notice_date"));
    date->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette.textSecondary)));
    dateLine->addWidget(date, 1);
    heading->addLayout(dateLine);
    row->addLayout(heading, 1);
    body->addLayout(row);
    NoticeContent::Style style;
    style.fontPixels = 16;
    style.textColor = toQColor(palette.textPrimary);
    style.linkColor = toQColor(palette.accent);
    style.dark = relativeLuminance(palette.background) < 0.179;
    auto* content = new NoticeContent(notice.content, style, *parts_.launcher, parts_.fetchImage,
                                      NoticeImageHosts::build(), card);
    content->setObjectName(QStringLiteral("announcement_notice_content"));
    body->addWidget(content);
    styleCard(parts, isNew(notice));
    stack->addWidget(card);
    cards_.push_back(parts);
  }
  stack->addStretch(1);
  list_->setWidget(cards);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { markViewedAfterFrame(); });
  column->addWidget(list_, 1);
  return box;
}

// The loop checks both sizes because cards_ is empty while the spinner shows, even if notices_ is
// already filled.
void AnnouncementPage::restyleCards() {
  for (std::size_t i = 0; i < cards_.size() && i < notices_.size(); ++i) styleCard(cards_[i], isNew(notices_[i]));
  markViewedAfterFrame();
}

// The zero timer waits for control to return to the event loop, so the pass doesn't measure cards
// in the middle of a rebuild. A burst of scroll changes shares one pending pass, and destroying
// the page cancels it.
void AnnouncementPage::markViewedAfterFrame() {
  if (markPending_) return;
  markPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the pass, since a pass that marks something queues another through
    // restyleCards. That one finds nothing new unless more cards have come into view, and the
    // chain ends.
    markPending_ = false;
    markVisibleViewed();
  });
}

void AnnouncementPage::markVisibleViewed() {
  if (!list_) return;
  const QRect view = list_->viewport()->rect();
  bool changed = false;
  for (std::size_t i = 0; i < cards_.size() && i < notices_.size(); ++i) {
    const NoticeItem& notice = notices_[i];
    if (!isNew(notice)) continue;
    // Only a card scrolled into view counts as shown.
    QWidget* card = cards_[i].frame;
    // The card's position is taken relative to the viewport, so scrolling is accounted for, and
    // any overlap counts. In a viewport 600 pixels high, a card starting at 590 is marked and one
    // starting at 610 is not. While the page is hidden its cards are not visible, so nothing is
    // marked.
    const QRect at(card->mapTo(list_->viewport(), QPoint(0, 0)), card->size());
    if (!card->isVisible() || !view.intersects(at)) continue;
    parts_.notices->markViewed(notice.id);
    // Recorded locally too, so isNew turns false for this card without asking the service again.
    viewedIds_.insert(notice.id);
    changed = true;
  }
  if (changed) restyleCards();
}

}  // namespace kq
