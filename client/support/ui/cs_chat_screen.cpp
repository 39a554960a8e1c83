/*
 * Draws a support conversation as a widget and passes the user's actions to a CsChatScreenState,
 * which reaches back through the callbacks of a CsChatPage. The constructor builds that state,
 * then the widgets; start() boots the session, and rebuild() redraws header, rows and controls
 * from the state. Pictures take a path of their own: a row asks for its thumbnail by seq, the asks
 * are batched, read from the cache or downloaded, decoded on workers, and put into the waiting
 * rows. Coroutines check alive_ after their awaits, because they can outlast the screen.
 */
#include "client/support/ui/cs_chat_screen.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImageReader>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/support/cs_chat_service.h"
#include "client/support/error_diagnostic_text.h"
#include "client/support/ui/cs_chat_full_image.h"
#include "client/support/ui/cs_chat_image_shrink.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/staggered_entrance.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {
namespace {

constexpr int kThumbnailSide = 200;
// More than a tall window's worth of message rows.
constexpr std::size_t kEntranceRows = 30;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Decides whether a row already drawn can stay. A message whose failed flag flips, or whose seq
// changes, counts as a different one and forces a redraw; localImage is not compared.
bool sameMessage(const CsMessage& a, const CsMessage& b) {
  return a.seq == b.seq && a.failed == b.failed && a.created_at == b.created_at && a.role == b.role &&
         a.text == b.text && a.content_type == b.content_type;
}

QLabel* banner(QWidget* parent, const QString& name, Color background, Color text) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 6px; font-size: 13px; }")
                           .arg(cssColor(background), cssColor(text)));
  return label;
}

// Decoded at about 200 logical pixels, never at full size; a null image when no codec reads it.
// Thread-safe: cached pictures are decoded on a worker.
QImage thumbnailImage(const std::string& bytes, qreal ratio) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  // At a ratio of 2 the side is 400 device pixels: a 4000x3000 picture is decoded to 400x300 and
  // shows as 200x150 logical pixels. A picture already within the side is not enlarged.
  const int side = std::max(1, qRound(kThumbnailSide * ratio));
  if (full.isValid() && (full.width() > side || full.height() > side))
    reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
  QImage image = reader.read();
  image.setDevicePixelRatio(ratio);
  return image;
}

// The three bubbles: the user's in the accent colour, a failed one of the user's outlined in the
// danger colour, support's on the card colour; the corner nearest the sender is the sharp one.
QString bubbleStyleSheet(const AppPalette& palette) {
  // Filled once per bubble below. The selector reaches the labels inside a bubble by its object
  // name, so a renamed bubble would lose both its frame and its text colour.
  const QString text = QStringLiteral("#%1 QLabel { color: %2; font-size: 15px; }");
  return QStringLiteral("#cs_bubble_user { background: %1; border: none; border-radius: 16px; border-bottom-right-radius: 4px; }"
                        "#cs_bubble_failed { background: %2; border: 1px solid %3; border-radius: 16px;"
                        " border-bottom-right-radius: 4px; }"
                        "#cs_bubble_support { background: %4; border: 1px solid %5; border-radius: 16px;"
                        " border-bottom-left-radius: 4px; }")
             .arg(cssColor(palette.accent), cssColor(colorWithOpacity(palette.danger, 0.12)),
                  cssColor(colorWithOpacity(palette.danger, 0.4)), cssColor(palette.card), cssColor(palette.border)) +
         text.arg(QStringLiteral("cs_bubble_user"), cssColor(readableTextColor(palette.accent))) +
         text.arg(QStringLiteral("cs_bubble_failed"), cssColor(palette.textPrimary)) +
         text.arg(QStringLiteral("cs_bubble_support"), cssColor(palette.textPrimary)) +
         QStringLiteral("#cs_chat_thumbnail { border-radius: 10px; }");
}

}  // namespace

// The callbacks given to the state use widgets that are created further down, so the state must
// not call them from its own constructor. The final rebuild() needs both the state and the whole
// widget tree, which is why it comes last.
CsChatScreen::CsChatScreen(CsChatService& service, CsChatContext context, Options options, QWidget* parent,
                           Clock& clock)
    : QWidget(parent), options_(std::move(options)), clock_(clock), service_(service) {
  setObjectName(QStringLiteral("cs_chat_screen"));
  // Replaces whatever shrinkImage the caller's context carried.
  context.shrinkImage = &shrinkChatImage;
  // The destructor resets alive_, so a callback holding this weak pointer can tell that the screen
  // is gone before it touches a member.
  std::weak_ptr<bool> alive = alive_;
  CsChatPage page;
  page.rebuild = [this, alive] {
    if (!alive.expired()) rebuild();
  };
  page.scrollToBottom = [this, alive] {
    if (alive.expired()) return;
    // Queued, because the scroll bar's maximum still describes the old rows until the event loop
    // has laid out the new ones. With this as the context object, Qt drops the call if the screen
    // is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); },
        Qt::QueuedConnection);
  };
  page.showSendError = [this, alive](std::exception_ptr error) {
    if (alive.expired()) return;
    const bool zh = isChineseUi(this);
    showWarningToast(this, formatErrorWithDiagnostic(error, "support-chat-send", zh ? "发送失败,请重试" : "Failed to send. Please retry.",
                                                     zh ? "诊断码" : "Diagnostic code", "support-chat-send"),
                     clock_);
  };
  page.showSnack = [this, alive](std::string message) {
    if (!alive.expired()) showWarningToast(this, message, clock_);
  };
  page.inputText = [this] { return input_->toPlainText().toStdString(); };
  page.clearInput = [this] {
    input_->clear();
    input_->moveCursor(QTextCursor::Start);
  };
  page.readClipboardImage = [this] { return readClipboardImage(); };
  page.pasteClipboardText = [this] { pasteClipboardText(); };
  // Cancelling the dialog gives no value, while a file that cannot be opened throws with the
  // system's reason, so the caller can tell the two apart.
  page.pickImageFile = [this]() -> QCoro::Task<std::optional<std::string>> {
    const QString file = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                      QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
    if (file.isEmpty()) co_return std::nullopt;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    co_return in.readAll().toStdString();
  };
  page.clearImageMemory = [this] { clearImageMemory(); };
  page.chineseUi = [this] { return isChineseUi(this); };
  state_ = std::make_shared<CsChatScreenState>(service, clock, std::move(context), std::move(page), options_.nodeName);

  const AppPalette palette = AppPalette::of();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // subtitle_ is created in this branch alone, so an embedded screen has none:
  // rebuildHeaderAndBanners() tests it before use and shows the status in statusBanner_ instead.
  if (!options_.embedded) {
    auto* header = new QWidget(this);
    auto* headerRow = new QVBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* bar = new SubPageHeader(QStringLiteral("在线客服"), [this] {
      if (options_.onBack) options_.onBack();
    });
    bar->backButton()->setToolTip(QStringLiteral("返回"));
    headerRow->addWidget(bar);
    subtitle_ = new QLabel(header);
    subtitle_->setObjectName(QStringLiteral("cs_chat_subtitle"));
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette.textSecondary)));
    headerRow->addWidget(subtitle_);
    column->addWidget(header);
  }
  statusBanner_ = banner(this, QStringLiteral("cs_chat_status_banner"), colorWithOpacity(palette.accent, 0.12), palette.textPrimary);
  unstableBanner_ = banner(this, QStringLiteral("cs_chat_unstable_banner"), colorWithOpacity(palette.warning, 0.15), palette.warning);
  column->addWidget(statusBanner_);
  column->addWidget(unstableBanner_);
  openError_ = new QLabel(this);
  openError_->setObjectName(QStringLiteral("cs_chat_open_error"));
  openError_->setAlignment(Qt::AlignCenter);
  openError_->setWordWrap(true);
  openError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // openError_ and body_ have the same stretch and are never visible together, so whichever one is
  // shown takes all the space below the banners.
  column->addWidget(openError_, 1);

  body_ = new QWidget(this);
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(body_);
  scroll_->setObjectName(QStringLiteral("cs_chat_list"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll_);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(16, 12, 16, 12);
  listLayout_->setSpacing(8);
  // This stretch must remain the last item. Rows are inserted at count() - 1, just ahead of it,
  // and the loop that clears the list stops when one item is left.
  listLayout_->addStretch(1);
  list_->setStyleSheet(bubbleStyleSheet(palette));
  scroll_->setWidget(list_);
  bodyColumn->addWidget(scroll_, 1);

  inputBar_ = new QWidget(body_);
  auto* inputRow = new QHBoxLayout(inputBar_);
  inputRow->setContentsMargins(12, 8, 12, 12);
  imageButton_ = new QToolButton(inputBar_);
  imageButton_->setObjectName(QStringLiteral("cs_chat_image_button"));
  imageButton_->setText(QStringLiteral("＋"));
  imageButton_->setToolTip(QStringLiteral("发送图片(也可直接 Ctrl/⌘+V 粘贴)"));
  imageButton_->setAccessibleName(imageButton_->toolTip());
  connect(imageButton_, &QToolButton::clicked, this, [this] { spawnDetached(state_->pickImage(), "cs pick image"); });
  input_ = new QPlainTextEdit(inputBar_);
  input_->setObjectName(QStringLiteral("cs_chat_input"));
  input_->setAccessibleName(QStringLiteral("输入消息…"));
  input_->setTabChangesFocus(true);
  // Lets eventFilter() see the paste and Enter keys before the text edit acts on them.
  input_->installEventFilter(this);
  input_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  input_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  input_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  const int line = input_->fontMetrics().lineSpacing();
  // The height that does not depend on the number of lines: document margin and frame on both
  // sides, plus 24 pixels. With a margin of 4 and a frame of 1 that is 8 + 2 + 24 = 34.
  const int chrome = static_cast<int>(input_->document()->documentMargin() * 2) + 2 * input_->frameWidth() + 24;
  input_->setFixedHeight(line + chrome);
  connect(input_, &QPlainTextEdit::textChanged, this, [this, line, chrome] {
    // The document of a QPlainTextEdit measures its height in lines, not pixels, so it can be
    // clamped directly. With a line of 18 and a chrome of 34, one line gives 52 pixels, and four
    // or more give 106.
    const int lines = std::clamp(static_cast<int>(input_->document()->size().height()), 1, 4);
    input_->setFixedHeight(lines * line + chrome);
    updateControls();
  });
  sendButton_ = new QToolButton(inputBar_);
  sendButton_->setObjectName(QStringLiteral("cs_chat_send_button"));
  sendButton_->setFixedSize(48, 48);
  sendButton_->setIcon(glyphIcon(Glyph::arrowUp, toQColor(palette.accent), 22));
  connect(sendButton_, &QToolButton::clicked, this, [this] { spawnDetached(state_->sendText(), "cs send"); });
  inputRow->addWidget(imageButton_);
  inputRow->addWidget(input_, 1);
  inputRow->addWidget(sendButton_);
  bodyColumn->addWidget(inputBar_);
  column->addWidget(body_, 1);
  rebuild();
}

// alive_ goes first, so the rebuild, scroll and toast callbacks already do nothing if dispose()
// sets one of them off.
CsChatScreen::~CsChatScreen() {
  alive_.reset();
  state_->dispose();
}

// The constructor does not boot the session, so the owner has to call this once the screen is in
// place, as pushCsChatScreen() does after show().
void CsChatScreen::start() { spawnDetached(state_->boot(), "cs boot"); }

QString CsChatScreen::text(const char* zh, const char* en) const { return QString::fromUtf8(isChineseUi(this) ? zh : en); }

// Serves two kinds of watched objects: the input field, for its keys, and the message labels, for
// the first time the pointer enters them.
bool CsChatScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Enter && watched != input_) {
    if (auto* label = qobject_cast<QLabel*>(watched)) {
      // The filter takes itself off, so the switch to selectable text happens once per label.
      label->removeEventFilter(this);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
  }
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning true stops the text edit from running its own paste as well, which would insert
    // the clipboard a second time.
    if (key->matches(QKeySequence::Paste)) {
      spawnDetached(state_->pasteFromClipboard(), "cs paste");
      return true;
    }
    // Return and the keypad's Enter both send. With Shift held the event falls through to the text
    // edit, which inserts a line break.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
      spawnDetached(state_->sendText(), "cs send");
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The clipboard hands over decoded pixels, so they are encoded as PNG, which loses nothing, to get
// bytes. An empty clipboard and a failed encoding both give no value.
std::optional<std::string> CsChatScreen::readClipboardImage() const {
  const QImage image = QGuiApplication::clipboard()->image();
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return png.toStdString();
}

void CsChatScreen::pasteClipboardText() {
  const QString pasted = QGuiApplication::clipboard()->text();
  if (!pasted.isEmpty()) input_->insertPlainText(pasted);  // replaces the selection, caret after it
}

void CsChatScreen::rebuild() {
  rebuildHeaderAndBanners();
  rebuildConversation();
  updateControls();
}

// A closed session wins over its status. A status not listed here leaves the text empty, which
// hides the subtitle and the status banner instead of showing a blank strip.
void CsChatScreen::rebuildHeaderAndBanners() {
  const CsChatScreenState& s = *state_;
  QString status;
  if (s.isClosed()) {
    status = QStringLiteral("会话已结束");
  } else if (s.status() == "open") {
    status = text("等待客服接入…", "Waiting for support…");
  } else if (s.status() == "agent") {
    status = text("客服为您服务中", "An agent is helping you");
  } else if (s.status() == "ai") {
    status = text("AI 助手为您解答", "AI assistant is helping you");
  }
  const bool failed = s.openError().has_value();
  openError_->setVisible(failed);
  if (failed) openError_->setText(q(*s.openError()));
  body_->setVisible(!failed);
  if (subtitle_) {
    subtitle_->setText(status);
    subtitle_->setVisible(!status.isEmpty());
  }
  statusBanner_->setText(status);
  // The banner is for the embedded form; otherwise the subtitle already shows the same text.
  statusBanner_->setVisible(options_.embedded && !failed && !status.isEmpty());
  unstableBanner_->setText(text("连接不稳定,重试中…", "Connection unstable, retrying…"));
  unstableBanner_->setVisible(!failed && s.pollFailures() >= CsChatScreenState::kBannerFailures);
  input_->setPlaceholderText(s.isClosed() ? QStringLiteral("会话已结束") : QStringLiteral("输入消息…"));
}

// Brings the rows in line with the state's messages while touching as few as possible. shown_
// holds what the present rows were drawn from, and the length of the common start decides between
// appending and redrawing.
void CsChatScreen::rebuildConversation() {
  const std::vector<CsMessage>& messages = state_->messages();
  // Rows already shown stay (their entrance played once); a list that changed otherwise is redrawn.
  std::size_t keep = 0;
  while (keep < shown_.size() && keep < messages.size() && sameMessage(shown_[keep], messages[keep])) ++keep;
  // With five rows shown and a sixth message added, keep is 5 and one row is appended. If the
  // third message differs, keep is 2, and all rows are removed and built again. A list that became
  // shorter is redrawn too.
  if (keep < shown_.size()) {
    while (listLayout_->count() > 1) delete listLayout_->takeAt(0)->widget();
    shown_.clear();
    keep = 0;
  }
  // Dropped on every pass, even if the list is still empty, because the loading mark may have to
  // give way to the welcome text. Deleting the widget also takes it out of the layout.
  if (placeholder_) {
    delete placeholder_;
    placeholder_ = nullptr;
  }
  if (messages.empty()) {
    auto* centre = new QWidget(list_);
    auto* layout = new QVBoxLayout(centre);
    if (state_->loading()) {
      auto* spinner = new QLabel(QStringLiteral("…"), centre);
      spinner->setObjectName(QStringLiteral("cs_chat_loading"));
      spinner->setAlignment(Qt::AlignCenter);
      layout->addWidget(spinner);
    } else {
      auto* icon = new QLabel(centre);
      icon->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(AppPalette::of().accent), 40, devicePixelRatioF()));
      icon->setAlignment(Qt::AlignCenter);
      auto* welcome = new QLabel(QStringLiteral("有什么可以帮您?"), centre);
      welcome->setObjectName(QStringLiteral("cs_chat_welcome"));
      welcome->setAlignment(Qt::AlignCenter);
      layout->addWidget(icon);
      layout->addWidget(welcome);
    }
    placeholder_ = new StaggeredEntrance(centre, std::chrono::milliseconds(0), std::chrono::milliseconds(600), list_, clock_);
    listLayout_->insertWidget(0, placeholder_, 1);
    return;
  }
  // Many rows go in while the list is hidden: a row shown into a visible list lays the whole list
  // out again, which made opening a long conversation quadratic.
  const bool many = messages.size() - keep > 1 && list_->isVisible();
  if (many) list_->hide();
  // Only the newest rows of a batch make an entrance: the list opens at its bottom, and rows further
  // up would fade in out of sight at the cost of a wrapper and an effect each.
  const std::size_t firstEntrance = messages.size() - std::min(messages.size() - keep, kEntranceRows);
  // For 100 messages on an empty list firstEntrance is 70: rows 0 to 69 go in bare and 70 to 99
  // are wrapped. For one message after 100 kept rows it is 100, so just the new row is animated.
  for (std::size_t i = keep; i < messages.size(); ++i) {
    QWidget* row = messageRow(messages[i]);
    if (i >= firstEntrance) {
      row = new StaggeredEntrance(row, StaggeredEntrance::staggerDelay(static_cast<int>(i)),
                                  std::chrono::milliseconds(300), list_, clock_);
    }
    listLayout_->insertWidget(listLayout_->count() - 1, row);
    // Appended in step with the rows, so an index means the same message in shown_ and in the
    // layout.
    shown_.push_back(messages[i]);
  }
  if (many) list_->show();
}

// Returns a row without a parent. The caller must put it into a layout or a wrapper, which then
// owns it. The side of the stretch decides the alignment: the user's bubbles go right, the others
// left.
QWidget* CsChatScreen::messageRow(const CsMessage& message) {
  const AppPalette palette = AppPalette::of();
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // The bubble's look is the list's one style sheet, chosen by the object name: a sheet per bubble
  // made every row parse and polish a style of its own.
  auto* bubble = new QFrame(row);
  bubble->setObjectName(message.isUser() ? (message.failed ? QStringLiteral("cs_bubble_failed") : QStringLiteral("cs_bubble_user"))
                                         : QStringLiteral("cs_bubble_support"));
  auto* content = new QVBoxLayout(bubble);
  content->setContentsMargins(12, 8, 12, 8);
  // Three quarters of the screen's width, counted as at least 320 and capped at 520: a width of
  // 400 gives 300, a width of 1000 gives 520 instead of 750, and a width of 200 gives 240.
  const int maxWidth = std::min(520, static_cast<int>(std::max(width(), 320) * 0.75));
  if (message.isImage()) {
    content->addWidget(imageView(message));
  } else {
    auto* label = new QLabel(q(message.text.value_or("")), bubble);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    // Selectable once the pointer first comes over it: a selectable label lays out a text document
    // of its own on every relayout of the list, which made a long conversation slow to open.
    label->setObjectName(QStringLiteral("cs_chat_text"));
    label->installEventFilter(this);
    QFont font = label->font();
    // Matches the 15px of the list's style sheet. The label has no place in the list yet, so its
    // own font is not the one it will be drawn with, and measuring with that would give a wrong
    // width.
    font.setPixelSize(15);
    // A wrapping label would otherwise take its narrowest width: it gets its text's, up to the bubble's.
    const int widest = maxWidth - 24;
    // The 24 taken off above are the bubble's left and right margins of 12. In a bubble of at most
    // 300 the limit is 276: a text 100 wide gets 104 and stays on one line, one 900 wide gets 276
    // and wraps.
    label->setMinimumWidth(std::min(widest, QFontMetrics(font).horizontalAdvance(label->text()) + 4));
    content->addWidget(label);
  }
  bubble->setMaximumWidth(maxWidth);
  if (message.isUser()) {
    layout->addStretch(1);
    if (message.failed) {
      auto* retry = new QToolButton(row);
      retry->setObjectName(QStringLiteral("cs_chat_retry"));
      retry->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.danger), 18));
      retry->setToolTip(text("重试发送", "Retry send"));
      retry->setAccessibleName(retry->toolTip());
      // Captures a copy of the message, since the reference may no longer be valid when the button
      // is clicked.
      connect(retry, &QToolButton::clicked, this,
              [this, message] { spawnDetached(state_->retrySend(message), "cs retry"); });
      layout->addWidget(retry);
    }
    layout->addWidget(bubble);
  } else {
    layout->addWidget(bubble);
    layout->addStretch(1);
  }
  return row;
}

QWidget* CsChatScreen::imageView(const CsMessage& message) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  fillImageView(holder, message);
  // Only pictures that are fetched by seq need to be found again later. Registering after
  // fillImageView() is early enough, because loadThumbnail() merely queues the work and cannot
  // settle before this returns.
  if (!message.localImage && !message.failed) imageHolders_[message.seq].push_back(holder);
  return holder;
}

// Empties the holder and fills it anew, so it serves both the first build and a later refill. The
// bytes come from the message itself, then from the memory; failing both, a load is started and a
// placeholder shown. A failed load and bytes that no codec reads end in the same error label.
void CsChatScreen::fillImageView(QWidget* holder, const CsMessage& message) {
  // takeAt() hands over ownership of the layout item but not of its widget, so both are deleted.
  while (QLayoutItem* item = holder->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  std::optional<std::string> bytes = message.localImage;
  QImage image;
  if (bytes) {
    image = thumbnailImage(*bytes, devicePixelRatioF());
  } else if (!message.failed && !imagesFailed_.contains(message.seq)) {
    if (auto it = imageCache_.find(message.seq); it != imageCache_.end()) {
      bytes = it->second.bytes;
      image = it->second.thumbnail;
    } else {
      loadThumbnail(message.seq);
      auto* placeholder = new QLabel(QStringLiteral("…"), holder);
      placeholder->setObjectName(QStringLiteral("cs_chat_thumbnail_loading"));
      placeholder->setFixedSize(140, 100);
      placeholder->setAlignment(Qt::AlignCenter);
      holder->layout()->addWidget(placeholder);
      return;
    }
  }
  if (image.isNull()) {
    auto* failed = new QLabel(QStringLiteral("[%1]").arg(text("图片加载失败", "Image failed to load")), holder);
    failed->setObjectName(QStringLiteral("cs_chat_thumbnail_failed"));
    holder->layout()->addWidget(failed);
    return;
  }
  const QPixmap pixmap = QPixmap::fromImage(image);
  auto* view = new QToolButton(holder);
  view->setObjectName(QStringLiteral("cs_chat_thumbnail"));
  // Spoken by what a tap does: the picture opens full size.
  view->setAccessibleName(text("查看大图", "View image"));
  view->setIcon(QIcon(pixmap));
  view->setIconSize(pixmap.deviceIndependentSize().toSize());
  view->setAutoRaise(true);
  // bytes is set whenever image is not null, so the dereference holds. The button keeps its own
  // copy, because imageCache_ may drop the entry while the row is still on screen.
  connect(view, &QToolButton::clicked, this, [this, shown = *bytes] { showFullImage(shown); });
  holder->layout()->addWidget(view);
}

// A thumbnail that arrived (or failed) fills the rows that wait for it in place: rows are not
// redrawn, so a shown picture stays while the memory keeps only the last 20.
void CsChatScreen::thumbnailSettled(std::int64_t seq) {
  auto it = imageHolders_.find(seq);
  if (it == imageHolders_.end()) return;
  // The list is moved out and built again from the holders that still exist, so those of deleted
  // rows drop out here.
  std::vector<QPointer<QWidget>> holders = std::move(it->second);
  imageHolders_.erase(it);
  // Rows with local bytes or a failed send never register, so a message with just its seq and type
  // is enough for fillImageView() to look the picture up.
  CsMessage message;
  message.seq = seq;
  message.content_type = "image";
  for (const QPointer<QWidget>& holder : holders) {
    if (!holder) continue;
    fillImageView(holder, message);
    // Kept registered, so a later load of the same seq, after the memory has dropped it, refills
    // this row too.
    imageHolders_[seq].push_back(holder);
  }
}

// Rows ask for their pictures one by one while the list is built; the asks of one turn are read
// from the cache in one pass and settle together, so the list is laid out once for them.
void CsChatScreen::loadThumbnail(std::int64_t seq) {
  // Starts at most one load per seq at a time. A seq that failed is not asked for again until
  // clearImageMemory() forgets it.
  if (!state_->sessionUuid() || imageCache_.contains(seq) || imagesLoading_.contains(seq) || imagesFailed_.contains(seq)) return;
  imagesLoading_.insert(seq);
  thumbnailBatch_.push_back(seq);
  // The first ask of a batch queues the call and the others just join the vector: twelve rows
  // built in one pass lead to one queued call with twelve seqs.
  if (thumbnailBatch_.size() > 1) return;
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        if (!alive.expired()) spawnDetached(loadThumbnailBatch(), "cs thumbnails");
      },
      Qt::QueuedConnection);
}

// Reads a whole batch from the cache, decodes the hits on workers, stores them, and starts a
// download for each seq that is left over.
QCoro::Task<void> CsChatScreen::loadThumbnailBatch() {
  // Emptied before the first await, so an ask that arrives during the load starts a batch of its
  // own instead of being lost.
  const std::vector<std::int64_t> seqs = std::exchange(thumbnailBatch_, {});
  const std::optional<std::string> uuid = state_->sessionUuid();
  const qreal ratio = devicePixelRatioF();
  std::weak_ptr<bool> alive = alive_;
  if (!uuid) {
    // Without a session nothing is loaded; the marks are removed so the same pictures can be asked
    // for again later.
    for (const std::int64_t seq : seqs) imagesLoading_.erase(seq);
    co_return;
  }
  std::vector<std::pair<std::int64_t, CachedImage>> hits;
  try {
    std::map<std::int64_t, std::string> cached = co_await service_.loadCachedImages(*uuid, seqs);
    // Each on a worker of its own: they decode side by side.
    std::vector<std::pair<std::int64_t, QCoro::Task<QImage>>> decodes;
    for (auto& [seq, bytes] : cached) {
      // The worker gets its own copy of the bytes, since the original is moved into hits further
      // down.
      auto decode = [data = bytes, ratio] { return thumbnailImage(data, ratio); };
      decodes.emplace_back(seq, runOnWorker(std::move(decode), "kq-cs-thumbnail"));
    }
    // Awaited in order of seq after all of them were started. If one throws, the pictures already
    // in hits are kept, and the remaining seqs count as misses.
    for (auto& [seq, decode] : decodes) {
      QImage image = co_await std::move(decode);
      hits.emplace_back(seq, CachedImage{std::move(cached[seq]), std::move(image)});
    }
  } catch (...) {
    // A cache that cannot be read is a miss: each picture is downloaded below.
  }
  if (alive.expired()) co_return;  // the page is gone: nothing of it is touched
  // Starts with every seq and loses the hits: for 4, 5 and 6 with 4 and 6 cached, just 5 is
  // downloaded. Cached bytes that decode to a null image still count as a hit, so they show the
  // error label and are not downloaded.
  std::set<std::int64_t> misses(seqs.begin(), seqs.end());
  for (auto& [seq, image] : hits) {
    misses.erase(seq);
    storeThumbnail(seq, std::move(image));
  }
  for (const std::int64_t seq : misses) spawnDetached(downloadThumbnail(*uuid, seq, ratio), "cs thumbnail");
}

// Takes uuid by value, because the coroutine runs on after the batch that started it has ended. No
// bytes and any exception both leave loaded empty, which storeThumbnail() records as a failure.
QCoro::Task<void> CsChatScreen::downloadThumbnail(std::string uuid, std::int64_t seq, qreal ratio) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<CachedImage> loaded;
  try {
    std::optional<std::string> bytes = co_await service_.loadImage(uuid, seq);
    if (bytes) {
      auto decode = [data = *bytes, ratio] { return thumbnailImage(data, ratio); };
      QImage image = co_await runOnWorker(std::move(decode), "kq-cs-thumbnail");
      loaded = CachedImage{std::move(*bytes), std::move(image)};
    }
  } catch (...) {
    loaded.reset();
  }
  if (alive.expired()) co_return;  // the page is gone: nothing of it is touched
  storeThumbnail(seq, std::move(loaded));
}

// Stored and shown at once, before the next one can push it out of the memory.
void CsChatScreen::storeThumbnail(std::int64_t seq, std::optional<CachedImage> loaded) {
  if (!imagesLoading_.erase(seq)) return;  // the memory was cleared meanwhile
  if (loaded) {
    imageCache_[seq] = std::move(*loaded);
    // imageOrder_ lists the seqs of imageCache_ from oldest to newest, so both must change
    // together. loadThumbnail() skips a seq that is cached, which keeps duplicates out. Eviction
    // goes by arrival, not by last use.
    imageOrder_.push_back(seq);
    while (imageOrder_.size() > kMaxCachedImages) {
      imageCache_.erase(imageOrder_.front());
      imageOrder_.erase(imageOrder_.begin());
    }
  } else {
    imagesFailed_.insert(seq);
  }
  thumbnailSettled(seq);
}

// Forgets all picture state at once. Clearing imagesLoading_ also disowns loads under way, whose
// results storeThumbnail() then discards, and an emptied batch leaves a call already queued
// without seqs. Failed pictures may be asked for again.
void CsChatScreen::clearImageMemory() {
  imageHolders_.clear();
  thumbnailBatch_.clear();
  imageCache_.clear();
  imageOrder_.clear();
  imagesLoading_.clear();
  imagesFailed_.clear();
}

// Runs on each rebuild and on each change of the input's text. While a message is being sent the
// field stays editable and only the two buttons are disabled; a closed session disables all three.
void CsChatScreen::updateControls() {
  const CsChatScreenState& s = *state_;
  const bool open = !s.isClosed();
  imageButton_->setEnabled(open && !s.sending());
  input_->setReadOnly(!open);
  input_->setEnabled(open);
  // Text made up of spaces or line breaks alone does not enable sending.
  const bool typed = !input_->toPlainText().trimmed().isEmpty();
  sendButton_->setEnabled(typed && open && !s.sending());
  const QString label = s.sending() ? text("正在发送", "Sending") : text("发送消息", "Send message");
  sendButton_->setToolTip(label);
  sendButton_->setAccessibleName(label);
}

// open() returns at once, so the dialog outlives this call: the window is its parent, and it
// deletes itself when closed.
void CsChatScreen::showFullImage(const std::string& bytes) {
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("cs_chat_full_image"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setStyleSheet(QStringLiteral("#cs_chat_full_image { background: rgba(0, 0, 0, 221); }"));
  auto* layout = new QVBoxLayout(dialog);
  auto* view = new QToolButton(dialog);
  view->setAutoRaise(true);
  // Counted in device pixels: a 1000x700 window at a ratio of 2 gives 2000x1400. Setting the same
  // ratio on the pixmap brings it back to at most 1000x700 logical pixels.
  QSize viewSize = window()->size() * window()->devicePixelRatioF();
  // A window without a size yet would give an empty target, so the screen's size takes its place.
  if (viewSize.width() <= 0 || viewSize.height() <= 0) viewSize = window()->screen()->size();
  try {
    const QImage image = CsChatFullImage(QByteArray::fromStdString(bytes), viewSize).decode();
    // Scales up as well as down: a 400x400 image in a 2000x1400 view becomes 1400x1400.
    QPixmap pixmap = QPixmap::fromImage(image.scaled(viewSize, Qt::KeepAspectRatio, Qt::FastTransformation));
    pixmap.setDevicePixelRatio(window()->devicePixelRatioF());
    view->setIcon(QIcon(pixmap));
    view->setIconSize(pixmap.deviceIndependentSize().toSize());
  } catch (...) {
    view->setText(QStringLiteral("[%1]").arg(text("图片加载失败", "Image failed to load")));
  }
  // Clicking the picture, or the error text in its place, closes the dialog.
  connect(view, &QToolButton::clicked, dialog, &QDialog::close);
  layout->addWidget(view, 0, Qt::AlignCenter);
  dialog->resize(window()->size());
  dialog->open();
}

}  // namespace kq
