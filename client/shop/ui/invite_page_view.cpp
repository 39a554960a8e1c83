/*
 * Draws the invite page from the state held by an InvitePage and builds its widgets anew when that
 * state changes. The constructor fills in callbacks the caller left empty, hands the parts to the
 * page, draws once and then starts the page, whose onChanged leads back to render(). The widgets
 * are not updated in place: the build methods read their values from page_ while they run. Clicks
 * go the other way, into page_, and show their effect through the next render. The QR dialog runs
 * in a coroutine of its own and holds the page only weakly.
 */
#include "client/shop/ui/invite_page_view.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/error_panel.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/qr_code_image.h"
#include "client/ui_kit/controls/section_card.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {
namespace {

constexpr int kMaxContentWidth = 1120;
constexpr int kDialogQrSize = 200;
constexpr int kDialogMaxWidth = 420;

// A string_view need not end in a null character, so the length is passed along with the pointer.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A null style skips the text style, which lets the caller give the label a theme role instead, as
// the dialog title does.
QLabel* label(const QString& text, const QString& name, const char* style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (style) setTextStyle(l, style);
  return l;
}

QPushButton* button(const QString& text, const QString& name, const QString& accessible, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAccessibleName(accessible);
  return b;
}

// A QR code label at `size` logical pixels, drawn at the screen's pixel ratio.
QLabel* qrLabel(const std::string& text, int size, QrErrorCorrection level, const QString& name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  // Without a parent there is no widget to ask for the ratio, so the code is drawn at 1.0.
  const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
  // The image is rendered in device pixels and then tagged with the ratio, so Qt shows it at its
  // logical size without scaling. With size 200 and ratio 1.5 the image is asked for at 300 pixels
  // and still fills the 200 of the fixed label. Without the tag on the next line it would count as
  // 300 wide and be cut off.
  QImage image = renderQrCode(text, static_cast<int>(size * ratio), static_cast<int>(8 * ratio), level);
  image.setDevicePixelRatio(ratio);
  l->setPixmap(QPixmap::fromImage(image));
  l->setFixedSize(size, size);
  return l;
}

}  // namespace

// Only callbacks that are unset get a default, so a caller such as a test can replace each one.
// The defaults that need the view hold it through a QPointer, because the page is shared and may
// call them after the view has gone. The layout and the onChanged handler have to exist before
// start(), since a change reported from there goes straight into render().
InvitePageView::InvitePageView(InvitePageParts parts, QWidget* parent)
    : QWidget(parent), texts_(parts.texts ? *parts.texts : AppLocalizations::of(QLocale())) {
  setObjectName(QStringLiteral("invite_page"));
  setLayoutDirection(texts_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  QPointer<InvitePageView> self = this;
  // texts_ is a reference, so this is the address of the localizations object itself and not of a
  // member of the view.
  if (!parts.texts) parts.texts = &texts_;
  // Uses the language picker as a probe: whichever of the two words comes back tells which
  // language it chose.
  if (!parts.chinese) parts.chinese = [self] { return self && pickZhOrEn(self, "zh", "en") == "zh"; };
  if (!parts.showSuccess) parts.showSuccess = [self](const std::string& text) {
    if (self) showSuccessSnackBar(self, text);
  };
  if (!parts.showError) parts.showError = [self](const std::string& text) {
    if (self) showErrorWithDiagnosticCode(self, text);
  };
  if (!parts.copyToClipboard) parts.copyToClipboard = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  };
  page_ = std::make_shared<InvitePage>(std::move(parts));
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  page_->onChanged = [this] { render(); };
  // Set before the first render so that it already uses the layout for the present width. Later
  // widths arrive through resizeEvent().
  compact_ = width() < kCompactBelow;
  render();
  page_->start();
}

// The handler is cleared first, so that a change reported during remove() or afterwards cannot
// call render() on a view being destroyed. The page itself can live on if someone else still
// shares it.
InvitePageView::~InvitePageView() {
  page_->onChanged = nullptr;
  page_->remove();
}

// Rebuilds only when the width crosses the limit, not on every resize step. Going from 700 to 600
// changes nothing, while 599 switches to the compact layout.
void InvitePageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = event->size().width() < kCompactBelow;
  if (compact != compact_) {
    compact_ = compact;
    render();
  }
}

// Replaces the whole shown widget with one built for the current state. Loading is tested first,
// so an error text left from before stays hidden while a new load runs, and the content appears
// only when neither applies.
void InvitePageView::render() {
  if (shown_) {
    outer_->removeWidget(shown_);
    // The change may come from a click on a button inside the old widget, whose signal is still
    // being delivered. deleteLater() lets that call return before the button is destroyed.
    shown_->deleteLater();
  }
  if (page_->loading()) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("invite_loading"));
    auto* layout = new QVBoxLayout(box);
    layout->addStretch();
    layout->addWidget(new BackgroundAwareSpinner(box), 0, Qt::AlignHCenter);
    layout->addStretch();
    shown_ = box;
  } else if (page_->errorText()) {
    // The retry callback holds the page weakly, so the panel does not keep it alive, and a click
    // after the page has gone does nothing.
    std::weak_ptr<InvitePage> weak = page_;
    auto* panel = ErrorPanel::general(
        qs(*page_->errorText()), qs(texts_.retryButton()),
        [weak] {
          if (auto page = weak.lock()) spawnDetached(page->loadInviteInfo(), "invite page retry");
        },
        QStringLiteral("invite_retry_button"), this);
    panel->setObjectName(QStringLiteral("invite_error_state"));
    shown_ = panel;
  } else {
    shown_ = buildContent(compact_);
  }
  outer_->addWidget(shown_);
}

// Puts the page in a scroll area, in a column that stops growing at kMaxContentWidth. The compact
// form stacks statistics, code card and steps. The wide form puts the code card on the left and
// the other two on the right. Every part is parented to the column from the start, so the nested
// layouts only arrange widgets and do not own them.
QWidget* InvitePageView::buildContent(bool compact) {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("invite_content"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  auto* centre = new QHBoxLayout(holder);
  auto* column = new QWidget(holder);
  column->setMaximumWidth(kMaxContentWidth);
  centre->addWidget(column);
  auto* body = new QVBoxLayout(column);
  body->setSpacing(16);
  body->addWidget(label(qs(texts_.inviteStatisticsTitle()), QStringLiteral("invite_title"), "headlineSmall", column));

  auto heading = [this](std::string_view text, const char* name, QWidget* parent) {
    return label(qs(text), QString::fromLatin1(name), "titleMedium", parent);
  };
  if (compact) {
    body->addWidget(buildStats(column));
    body->addWidget(heading(texts_.myInviteCodeTitle(), "invite_code_heading", column));
    body->addWidget(buildCodeCard(true, column));
    body->addWidget(heading(texts_.inviteInstructionsTitle(), "invite_steps_heading", column));
    body->addWidget(buildSteps(column));
  } else {
    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    auto* left = new QVBoxLayout();
    left->addWidget(heading(texts_.myInviteCodeTitle(), "invite_code_heading", column));
    left->addWidget(buildCodeCard(false, column));
    // The stretch takes up the spare height, so the shorter side keeps its cards at the top
    // instead of spreading them out.
    left->addStretch();
    auto* right = new QVBoxLayout();
    right->addWidget(buildStats(column));
    right->addWidget(heading(texts_.inviteInstructionsTitle(), "invite_steps_heading", column));
    right->addWidget(buildSteps(column));
    right->addStretch();
    // Stretch factors of 3 and 2 give the code card about three fifths of the width: of 1000
    // pixels after spacing, 600 go left and 400 right, as far as the minimum sizes allow.
    row->addLayout(left, 3);
    row->addLayout(right, 2);
    body->addLayout(row);
  }
  body->addStretch();
  scroll->setWidget(holder);
  return scroll;
}

QWidget* InvitePageView::buildStats(QWidget* parent) {
  auto* stats = new QWidget(parent);
  stats->setObjectName(QStringLiteral("invite_stats_cards"));
  auto* row = new QHBoxLayout(stats);
  row->setContentsMargins(0, 0, 0, 0);
  // An empty note adds no label, so the invite count card has two lines and the earnings card
  // three.
  auto card = [stats](const QString& caption, const QString& value, const char* valueName, const QString& note) {
    auto* box = new QWidget(stats);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(caption, QString(), "labelLarge", box));
    layout->addWidget(label(value, QString::fromLatin1(valueName), "headlineMedium", box));
    if (!note.isEmpty()) layout->addWidget(label(note, QString(), "bodySmall", box));
    return new SectionCard(box, 20, 16, std::nullopt, stats);
  };
  row->addWidget(card(qs(texts_.inviteCountLabel()), QString::number(page_->inviteCount()), "invite_count_value", {}), 1);
  row->addWidget(card(qs(texts_.totalEarningsLabel()), QString::fromStdString(page_->commissionText()),
                      "invite_commission_value", qs(texts_.inviteEarningsCaption())),
                 1);
  return stats;
}

// Which controls appear depends on the page's state. Without a code there is a placeholder and no
// copy button, without a link there is no QR thumbnail, and the share button is there in both
// cases. As render() builds the card anew, none of these has to be shown or hidden later.
QWidget* InvitePageView::buildCodeCard(bool compact, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(label(qs(texts_.exclusiveInviteCodeLabel()), QStringLiteral("invite_code_caption"), "bodyMedium", box));
  auto* codeRow = new QHBoxLayout();
  const std::string& code = page_->inviteCode();
  auto* codeLabel = label(code.empty() ? QStringLiteral("----") : QString::fromStdString(code),
                          QStringLiteral("invite_code_text"), "headlineMedium", box);
  // Starts from the font the label already has, so that only the weight and the letter spacing
  // differ from its text style.
  QFont font = codeLabel->font();
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  codeLabel->setFont(font);
  codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeRow->addWidget(codeLabel, 1);
  if (!code.empty()) {
    auto* copy = button(QString(), QStringLiteral("invite_copy_code_button"), QStringLiteral("Copy invite code"), box);
    copy->setIcon(glyphIcon(Glyph::copy, palette().color(QPalette::ButtonText), 18));
    setThemeRole(copy, kRoleText);
    connect(copy, &QPushButton::clicked, this, [this] { page_->copyInviteCode(); });
    codeRow->addWidget(copy);
  }
  if (!page_->inviteLink().empty()) {
    auto* thumb = new QPushButton(box);
    thumb->setObjectName(QStringLiteral("invite_qr_thumbnail"));
    thumb->setAccessibleName(QStringLiteral("Show QR code"));
    setThemeRole(thumb, kRoleText);
    const int size = compact ? 64 : 80;
    // The QR label is a child of the button and covers it exactly. A label that shows only a
    // pixmap ignores mouse presses, so Qt passes them on to the button and the whole picture can
    // be clicked.
    QLabel* qr = qrLabel(page_->inviteLink(), size, QrErrorCorrection::high, QStringLiteral("invite_qr_thumbnail_image"), thumb);
    thumb->setFixedSize(size, size);
    qr->move(0, 0);
    connect(thumb, &QPushButton::clicked, this, [this] { share(); });
    codeRow->addWidget(thumb);
  }
  layout->addLayout(codeRow);

  auto* shareButton = button(qs(texts_.shareInviteLink()), QStringLiteral("invite_share_button"),
                             QStringLiteral("Share invite link"), box);
  connect(shareButton, &QPushButton::clicked, this, [this] { share(); });
  layout->addWidget(shareButton);

  if (page_->supportsCodeGeneration()) {
    // Read once, so that the accessible name, the enabled state and the spinner of this button
    // agree. When generation ends, another render builds an enabled button without the spinner.
    const bool generating = page_->generating();
    auto* generate = button(qs(texts_.generateNewCodeButton()), QStringLiteral("invite_generate_button"),
                            generating ? QStringLiteral("Generating new invite code") : QStringLiteral("Generate new invite code"),
                            box);
    setThemeRole(generate, kRoleOutlined);
    // Disabling the button keeps a second click from starting another generation while one is
    // running.
    generate->setEnabled(!generating);
    if (generating) {
      auto* spinner = new BackgroundAwareSpinner(generate);
      spinner->setObjectName(QStringLiteral("invite_generate_spinner"));
      // The spinner is a plain child outside any layout, so it needs a position of its own within
      // the button.
      spinner->move(12, 8);
    }
    connect(generate, &QPushButton::clicked, this,
            [this] { spawnDetached(page_->generateNewCode(), "invite code generation"); });
    layout->addWidget(generate);
  } else {
    auto* note = label(qs(pickZhOrEn(this, "当前面板不支持生成新邀请码",
                                     "Generating a new invite code is not supported on this panel")),
                       QStringLiteral("invite_generate_unsupported"), "bodySmall", box);
    note->setAlignment(Qt::AlignHCenter);
    layout->addWidget(note);
  }
  auto* card = new SectionCard(box, 24, 16, std::nullopt, parent);
  card->setObjectName(QStringLiteral("invite_code_card"));
  return card;
}

// Lists the three steps from a table and numbers them from 1. The number also goes into the object
// names, so the first row has invite_step_1_mark, invite_step_1_title and invite_step_1_text. A
// step added to the table needs no other change here.
QWidget* InvitePageView::buildSteps(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  const std::pair<std::string_view, std::string_view> steps[] = {
      {texts_.shareInviteLink(), texts_.shareInviteLinkHint()},
      {texts_.friendRegisters(), texts_.friendRegistersHint()},
      {texts_.getRewards(), texts_.getRewardsHint()},
  };
  int index = 1;
  for (const auto& [title, hint] : steps) {
    auto* row = new QHBoxLayout();
    auto* mark = label(QString::number(index), QStringLiteral("invite_step_%1_mark").arg(index), "titleMedium", box);
    mark->setFixedSize(36, 36);
    mark->setAlignment(Qt::AlignCenter);
    setThemeRole(mark, kRoleCard);
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout();
    text->addWidget(label(qs(title), QStringLiteral("invite_step_%1_title").arg(index), "titleSmall", box));
    text->addWidget(label(qs(hint), QStringLiteral("invite_step_%1_text").arg(index), "bodySmall", box));
    row->addLayout(text, 1);
    layout->addLayout(row);
    ++index;
  }
  auto* card = new SectionCard(box, 20, 16, std::nullopt, parent);
  card->setObjectName(QStringLiteral("invite_instructions"));
  return card;
}

// The page decides how to share, and the view acts only when the answer asks for the QR dialog.
// Both the share button and the thumbnail come through here.
void InvitePageView::share() {
  if (page_->shareInvite() == InvitePage::Share::qrDialog) openQrDialog();
}

// The builder may run and its buttons may be clicked while the page changes, so it takes the link
// as a copy and the dialog goes on showing and encoding the one it was opened with. The page is
// held weakly.
void InvitePageView::openQrDialog() {
  std::weak_ptr<InvitePage> weak = page_;
  const std::string link = page_->inviteLink();
  const AppLocalizations& texts = texts_;
  AppDialogBuilder builder = [weak, link, &texts](AppDialog& dialog) -> QWidget* {
    auto* content = new QWidget(&dialog);
    content->setObjectName(QStringLiteral("invite_qr_dialog"));
    content->setMaximumWidth(kDialogMaxWidth);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(16);
    auto* top = new QHBoxLayout();
    auto* title = label(qs(texts.shareInviteLink()), QStringLiteral("invite_qr_title"), nullptr, content);
    setThemeRole(title, kRoleDialogTitle);
    top->addWidget(title, 1);
    auto* close = button(QString(), QStringLiteral("invite_qr_close_button"), QDialog::tr("Close"), content);
    close->setIcon(glyphIcon(Glyph::close, content->palette().color(QPalette::ButtonText), 18));
    close->setToolTip(QDialog::tr("Close"));
    setThemeRole(close, kRoleText);
    QObject::connect(close, &QPushButton::clicked, &dialog, [&dialog] { dialog.reject(); });
    top->addWidget(close);
    layout->addLayout(top);
    layout->addWidget(qrLabel(link, kDialogQrSize, QrErrorCorrection::medium, QStringLiteral("invite_qr_image"), content),
                      0, Qt::AlignHCenter);
    auto* caption = label(qs(texts.friendRegistersHint()), QStringLiteral("invite_qr_caption"), "bodyMedium", content);
    caption->setAlignment(Qt::AlignHCenter);
    layout->addWidget(caption);
    auto* copy = button(qs(texts.copyLinkButton()), QStringLiteral("invite_qr_copy_button"), qs(texts.copyLinkButton()),
                        content);
    copy->setIcon(glyphIcon(Glyph::copy, content->palette().color(QPalette::ButtonText), 18));
    // Closes the dialog before copying, so whatever notice the page then raises does not appear
    // beneath an open dialog. The copy asks the page for its link, and is skipped if the page has
    // gone.
    QObject::connect(copy, &QPushButton::clicked, &dialog, [weak, &dialog] {
      dialog.reject();
      if (auto page = weak.lock()) page->copyInviteLink();
    });
    layout->addWidget(copy);
    return content;
  };
  // The lambda captures nothing and takes its values as parameters on purpose. Parameters are
  // moved into the coroutine frame and last until it ends, whereas captures would sit in the
  // temporary lambda object, which is destroyed at the end of this statement while the dialog is
  // still open.
  spawnDetached([](QPointer<InvitePageView> self, AppDialogBuilder build) -> QCoro::Task<void> {
    if (!self) co_return;
    (void)co_await showAppDialogValue(self, std::move(build));
  }(this, std::move(builder)), "invite QR dialog");
}

}  // namespace kq
