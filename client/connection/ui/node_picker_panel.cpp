/*
 * Builds the node picker in one of two shapes: a bottom sheet with a drag handle and three
 * labelled buttons, or a side panel with a refresh button and a menu in its header. The
 * constructor makes the widgets; setState then fills them from a HomeNodeState, chooses the page
 * of the stacked widget and hands the row order to the NodeListModel. User input leaves through
 * actions_, onSearchEdited_ and onChosen_, so the panel itself loads and tests nothing. Controls
 * of the other shape are not created, so code that touches them must check sheet_ first.
 */
#include "client/connection/ui/node_picker_panel.h"

#include <QtCore/QLocale>
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_style.h"
#include "client/connection/ui/node_card_delegate.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/copyable_error_text.h"
#include "client/ui_kit/controls/plain_text_label.h"

namespace kq {
namespace {

QString pickerCss(Color color) { return QString::fromStdString(color.hex()); }

// A small spinner laid over a button's icon while it is busy.
BackgroundAwareSpinner* busySpinner(QWidget* over, const QString& key) {
  auto* spinner = new BackgroundAwareSpinner(over);
  spinner->setObjectName(key);
  // The spinner lies on top of the button, so without this it would take the mouse events meant
  // for it.
  spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
  spinner->setColor(toQColor(AppPalette::of().accent));
  spinner->hide();
  return spinner;
}

// The icon is emptied while busy so that the spinner stands alone in its place: on a 48 square
// button it sits at 15, 15. The colours are set on each call, which lets a theme change come
// through here too.
void setBusy(QToolButton* button, BackgroundAwareSpinner* spinner, bool busy, Glyph idle) {
  const AppPalette palette = AppPalette::of();
  button->setIcon(busy ? QIcon() : glyphIcon(idle, toQColor(palette.textSecondary), 22));
  spinner->setGeometry((button->width() - 18) / 2, (button->height() - 18) / 2, 18, 18);
  spinner->setColor(toQColor(palette.accent));
  spinner->setVisible(busy);
}

}  // namespace

// The search field with its leading search glyph, placed by hand so it sits centred whatever the
// style's padding and mirrors with the layout.
class SearchField : public QLineEdit {
 public:
  explicit SearchField(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("node_search_field"));
    setFixedHeight(48);
    setClearButtonEnabled(true);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("node_search_icon"));
    // A click on the glyph goes through to the field and focuses it like a click on the text.
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The pixmap holds its colour, so it has to be drawn again when the palette changes. The field
  // shows no glyph before the first call, which the panel's restyle makes.
  void restyle() {
    icon_->setPixmap(glyphPixmap(Glyph::search, toQColor(AppPalette::of().textMuted), 18, devicePixelRatioF()));
    place();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLineEdit::resizeEvent(event);
    place();
  }
  void changeEvent(QEvent* event) override {
    QLineEdit::changeEvent(event);
    // The text margins below are given for left and right, not leading and trailing, so Qt does
    // not swap them when the direction changes.
    if (event->type() == QEvent::LayoutDirectionChange) place();
  }

 private:
  // The icon is placed as for left to right and then mirrored. At 14 with a width of 18 it ends at
  // 32; the style sheet's padding of 14 and the margin of 24 start the text at about 38, clear of
  // it. The padding in restyle and these numbers must change together.
  void place() {
    const QRect at(14, (height() - 18) / 2, 18, 18);
    icon_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), at));
    setTextMargins(layoutDirection() == Qt::RightToLeft ? 0 : 24, 0, layoutDirection() == Qt::RightToLeft ? 24 : 0, 0);
  }

  QLabel* icon_;
};

// One of the bottom sheet's three actions: its icon (a small spinner while busy) above its label.
class PickerActionButton : public QAbstractButton {
 public:
  PickerActionButton(const QString& key, Glyph icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
    setObjectName(key);
    // Has the button repainted when the mouse enters or leaves, since paintEvent picks its tint by
    // underMouse().
    setAttribute(Qt::WA_Hover);
    setFixedHeight(56);
    setCursor(Qt::PointingHandCursor);
    spinner_ = busySpinner(this, key + QStringLiteral("_spinner"));
  }
  void setState(const QString& label, bool busy) {
    // The enabled flag doubles as the record of the busy state, so nothing else should enable or
    // disable the button. Without a change nothing is set or repainted, though the panel calls
    // this on each of its updates.
    if (label == text() && busy == !isEnabled()) return;
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    setEnabled(!busy);
    spinner_->setGeometry((width() - 18) / 2, 8, 18, 18);
    spinner_->setVisible(busy);
    update();
  }
  QSize sizeHint() const override { return {96, 56}; }

 protected:
  void resizeEvent(QResizeEvent*) override { spinner_->setGeometry((width() - 18) / 2, 8, 18, 18); }
  // QAbstractButton draws nothing itself, so the background, icon and label are all painted here,
  // with the palette read at each paint.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppPalette palette = AppPalette::of();
    const QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    // The tint is strongest while pressed, weaker under the mouse and weakest at rest; a busy
    // button is disabled and so shows no hover.
    p.setBrush(toQColor(palette.accent, isDown() ? 0.14 : (underMouse() && isEnabled() ? 0.1 : 0.06)));
    p.drawRoundedRect(area, 12, 12);
    QColor ink = toQColor(palette.textPrimary);
    if (!isEnabled()) ink.setAlphaF(0.5);
    // The icon gives way to the spinner. Both are centred 17 below the top (7 + 10 and 8 + 9), so
    // the label does not seem to shift when they swap.
    if (!spinner_->isVisible()) p.drawPixmap((width() - 20) / 2, 7, glyphPixmap(icon_, toQColor(palette.accent), 20, devicePixelRatioF()));
    QFont font = this->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    p.setFont(font);
    p.setPen(ink);
    p.drawText(QRect(4, 30, width() - 8, 20), Qt::AlignCenter, QFontMetrics(font).elidedText(text(), Qt::ElideRight, width() - 8));
  }

 private:
  Glyph icon_;
  BackgroundAwareSpinner* spinner_;
};

// The members are set before the body runs because the build methods read sheet_ and actions_. The
// child widgets have this panel above them in the parent chain, so Qt deletes them with it.
NodePickerPanel::NodePickerPanel(bool sheet, HomeActions actions, NodeRateSource rates,
                                 std::function<void(const QString&)> onSearchEdited, std::function<void()> onChosen,
                                 QWidget* parent)
    : QFrame(parent), sheet_(sheet), actions_(std::move(actions)), onSearchEdited_(std::move(onSearchEdited)),
      onChosen_(std::move(onChosen)) {
  setObjectName(QStringLiteral("node_list_panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, sheet_ ? 8 : 16, 16, 12);
  column->setSpacing(12);
  if (sheet_) {
    auto* handle = new QFrame(this);
    handle->setObjectName(QStringLiteral("node_picker_drag_handle"));
    handle->setFixedSize(36, 4);
    column->addWidget(handle, 0, Qt::AlignHCenter);
  }
  column->addWidget(buildHeader());

  search_ = new SearchField(this);
  // textEdited reports only what the user types. Text put in by setSearchText is not sent back
  // through onSearchEdited_, which keeps the two from calling each other in a loop.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (onSearchEdited_) onSearchEdited_(text);
  });
  column->addWidget(search_);
  if (sheet_) column->addWidget(buildActionsRow());

  // One page shows at a time: failure, loading, message or list. setState chooses it by
  // content_.view.
  views_ = new QStackedWidget(this);
  failure_ = buildFailureView();
  views_->addWidget(failure_);
  loading_ = new QWidget(views_);
  loading_->setObjectName(QStringLiteral("node_list_loading"));
  auto* loadingLayout = new QVBoxLayout(loading_);
  auto* spinner = new BackgroundAwareSpinner(loading_);
  spinner->setFixedSize(28, 28);
  spinner->setColor(toQColor(AppPalette::of().accent));
  loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
  views_->addWidget(loading_);
  message_ = new QWidget(views_);
  message_->setObjectName(QStringLiteral("node_list_message"));
  auto* messageLayout = new QVBoxLayout(message_);
  messageLayout->addStretch();
  messageIcon_ = new QLabel(message_);
  messageLayout->addWidget(messageIcon_, 0, Qt::AlignHCenter);
  messageText_ = new QLabel(message_);
  messageText_->setObjectName(QStringLiteral("node_list_message_text"));
  messageText_->setWordWrap(true);
  messageText_->setAlignment(Qt::AlignCenter);
  messageLayout->addWidget(messageText_);
  messageLayout->addStretch();
  views_->addWidget(message_);

  list_ = new QListView(views_);
  list_->setObjectName(QStringLiteral("node_list"));
  // Lets the view measure one item for all. This holds because the delegate's sizeHint ignores the
  // index; a height that depends on the node would break it.
  list_->setUniformItemSizes(true);
  // The chosen node is marked by the card's own selected flag, so the view keeps no selection that
  // could disagree with it.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setFrameShape(QFrame::NoFrame);
  // The delegate's hover tint needs mouse moves without a pressed button.
  list_->setMouseTracking(true);
  list_->viewport()->setAttribute(Qt::WA_Hover);
  // A view does not take ownership of its model or delegate, so both get this panel as their
  // parent.
  model_ = new NodeListModel(std::move(rates), this);
  list_->setModel(model_);
  // Shared by the delegate's press and the view's activation. The node is handed over first and
  // onChosen_ runs after it, so whoever closes the picker there does so with the choice already
  // made.
  const auto select = [this](const ServerNode& node) {
    if (actions_.onSelectNode) actions_.onSelectNode(node);
    if (onChosen_) onChosen_();
  };
  // The sheet shows list rows, the side panel tiles.
  delegate_ = new NodeCardDelegate(!sheet_, select, [this](const std::string& name) {
    if (actions_.onToggleFavourite) actions_.onToggleFavourite(name);
  }, this);
  list_->setItemDelegate(delegate_);
  // Activation by the view itself, for example with the Enter key, does not go through the
  // delegate's editorEvent, so it is joined to the same path here. The node is copied for the same
  // reason as there: the model may go while the call runs.
  connect(list_, &QListView::activated, this, [this, select](const QModelIndex& index) {
    if (const ServerNode* node = model_->node(index.row())) {
      const ServerNode chosen = *node;
      select(chosen);
    }
  });
  views_->addWidget(list_);
  column->addWidget(views_, 1);
  // Must come last: it styles the title, the message labels and the search field, which have to
  // exist by then.
  restyle();
}

// The sheet gets only the title and subtitle, as its actions have a row of their own. refresh_,
// more_, their spinners and menu_ are made for the side panel alone, and setState touches them
// only there.
QWidget* NodePickerPanel::buildHeader() {
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("node_list_header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new QLabel(header);
  title_->setObjectName(QStringLiteral("node_list_title"));
  texts->addWidget(title_);
  subtitle_ = new QLabel(header);
  subtitle_->setObjectName(QStringLiteral("node_list_subtitle"));
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  if (sheet_) return header;

  refresh_ = new QToolButton(header);
  refresh_->setObjectName(QStringLiteral("node_picker_action_refresh_nodes"));
  refresh_->setFixedSize(48, 48);
  refresh_->setIconSize(QSize(22, 22));
  refreshSpinner_ = busySpinner(refresh_, QStringLiteral("node_picker_refresh_spinner"));
  connect(refresh_, &QToolButton::clicked, this, [this] {
    if (actions_.onRefreshNodes) actions_.onRefreshNodes();
  });
  row->addWidget(refresh_, 0, Qt::AlignVCenter);

  more_ = new QToolButton(header);
  more_->setObjectName(QStringLiteral("node_action_more"));
  more_->setFixedSize(48, 48);
  more_->setIconSize(QSize(22, 22));
  // The button has no action of its own, so a press opens the menu at once.
  more_->setPopupMode(QToolButton::InstantPopup);
  // Without its arrow the menu button is as plain as the refresh button, and the icon stays in the
  // middle where the spinner replaces it.
  more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  moreSpinner_ = busySpinner(more_, QStringLiteral("node_action_more_spinner"));
  menu_ = new QMenu(more_);
  menu_->setObjectName(QStringLiteral("node_picker_menu"));
  // The order of the two actions matters: setState finds them by position, smart connect at 0 and
  // the latency test at 1. Their texts stay empty until then.
  QAction* smart = menu_->addAction(QString());
  smart->setObjectName(QStringLiteral("node_picker_menu_smart_connect"));
  connect(smart, &QAction::triggered, this, [this] {
    if (actions_.onSmartConnect) actions_.onSmartConnect();
  });
  QAction* latency = menu_->addAction(QString());
  latency->setObjectName(QStringLiteral("node_picker_menu_test_latency"));
  connect(latency, &QAction::triggered, this, [this] {
    if (actions_.onTestLatency) actions_.onTestLatency();
  });
  more_->setMenu(menu_);
  row->addWidget(more_, 0, Qt::AlignVCenter);
  return header;
}

QWidget* NodePickerPanel::buildActionsRow() {
  auto* actions = new QWidget(this);
  actions->setObjectName(QStringLiteral("node_picker_actions_row"));
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  smartConnect_ = new PickerActionButton(QStringLiteral("node_picker_action_smart_connect"), Glyph::bolt, actions);
  refreshAction_ = new PickerActionButton(QStringLiteral("node_picker_action_refresh_nodes"), Glyph::refresh, actions);
  testLatency_ = new PickerActionButton(QStringLiteral("node_picker_action_test_latency"), Glyph::gauge, actions);
  // Pointers to the callbacks inside actions_, read at the moment of the click. They stay valid
  // because actions_ is a member of this panel and the connections end with it.
  const std::pair<PickerActionButton*, std::function<void()>*> calls[] = {
      {smartConnect_, &actions_.onSmartConnect}, {refreshAction_, &actions_.onRefreshNodes},
      {testLatency_, &actions_.onTestLatency}};
  for (const auto& [button, call] : calls) {
    row->addWidget(button, 1);
    // A copy, not the binding: clang 14 cannot capture a structured binding.
    connect(button, &QAbstractButton::clicked, this, [action = call] {
      if (*action) (*action)();
    });
  }
  return actions;
}

// Makes only the empty frame; fillFailureView puts the content into failureColumn_. The scroll
// area keeps a long error text reachable in a low window, and the resizable body follows its width
// so that the text can wrap.
QWidget* NodePickerPanel::buildFailureView() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("node_list_failure"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  failureColumn_ = new QVBoxLayout(body);
  failureColumn_->setSpacing(10);
  scroll->setWidget(body);
  return scroll;
}

void NodePickerPanel::fillFailureView() {
  // takeAt hands the item to the caller, and deleting an item does not delete its widget, so both
  // are deleted. For a stretch widget() is null and that delete does nothing.
  while (QLayoutItem* item = failureColumn_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const AppPalette palette = AppPalette::of();
  QWidget* body = failureColumn_->parentWidget();
  const bool chinese = isChineseUi(this);
  // This stretch and the one at the end centre the content vertically while it is shorter than the
  // view.
  failureColumn_->addStretch();
  auto* icon = new QLabel(body);
  icon->setPixmap(glyphPixmap(Glyph::cloudOff, toQColor(palette.textMuted), 40, devicePixelRatioF()));
  failureColumn_->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = new QLabel(qs(content_.message), body);
  title->setObjectName(QStringLiteral("node_load_failure_title"));
  title->setAlignment(Qt::AlignCenter);
  styleLabel(title, palette.textPrimary, 16, 600);
  failureColumn_->addWidget(title);
  // The message and the code are independent: either, both or neither may show, and an empty
  // string counts as absent.
  if (state_.loadErrorMessage && !state_.loadErrorMessage->empty()) {
    auto* message = new PlainTextLabel(body, 6);
    message->setObjectName(QStringLiteral("node_load_failure_message"));
    message->setTextAlignment(Qt::AlignCenter);
    message->setFullText(qs(*state_.loadErrorMessage));
    styleLabel(message, palette.textSecondary, 13);
    failureColumn_->addWidget(message);
  }
  if (state_.loadErrorCode && !state_.loadErrorCode->empty())
    failureColumn_->addWidget(new CopyableErrorText(qs(*state_.loadErrorCode), chinese, Qt::AlignHCenter, body));
  auto* retry = new QPushButton(qs(AppLocalizations::of(locale()).text(TextKey::retryButton)), body);
  retry->setObjectName(QStringLiteral("node_load_retry"));
  retry->setIcon(glyphIcon(Glyph::refresh, toQColor(readableTextColor(palette.brand)), 18));
  // Retrying is the same request as the refresh button's; the outcome comes back through setState.
  connect(retry, &QPushButton::clicked, this, [this] {
    if (actions_.onRefreshNodes) actions_.onRefreshNodes();
  });
  failureColumn_->addWidget(retry, 0, Qt::AlignHCenter);
  failureColumn_->addStretch();
}

void NodePickerPanel::restyle() {
  const AppPalette palette = AppPalette::of();
  // setState compares this with the current palette to see whether the theme has changed since.
  styledWith_ = palette;
  // %1 is the card colour, %2 the border and %3 the muted text. The selectors work by object name,
  // so renaming a widget in the constructor or the build methods silently drops its style.
  setStyleSheet(QStringLiteral("#node_list_panel { background: %1; border: 1px solid %2; border-radius: 18px; }\n"
                               "#node_picker_drag_handle { background: %3; border-radius: 2px; }\n"
                               "#node_search_field { padding: 0 14px; }\n"
                               "#node_list QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }\n"
                               "#node_list QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 32px; }\n"
                               "#node_list QScrollBar::add-line:vertical, #node_list QScrollBar::sub-line:vertical "
                               "{ height: 0; }\n"
                               "#node_list QScrollBar::add-page:vertical, #node_list QScrollBar::sub-page:vertical "
                               "{ background: none; }\n"
                               "#node_picker_menu::item { min-height: 40px; padding: 4px 16px; }\n"
                               "#node_list_failure, #node_list_failure > QWidget > QWidget { background: transparent; }\n"
                               // An opaque list: repainting its rows never repaints what lies below the picker.
                               "#node_list { background: %1; }")
                    .arg(pickerCss(palette.card), pickerCss(palette.border), pickerCss(palette.textMuted)));
  styleLabel(title_, palette.textPrimary, 18, 700);
  styleLabel(subtitle_, palette.textSecondary, 13);
  styleLabel(messageText_, palette.textSecondary, 14);
  messageIcon_->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(palette.textMuted), 36, devicePixelRatioF()));
  // The cast holds because the constructor makes search_ as a SearchField.
  static_cast<SearchField*>(search_)->restyle();
}

// Brings the whole panel in line with a new state and may be called at any time after
// construction. The palette, the locale and the state are read anew, so a change of theme or
// language shows at the next call.
void NodePickerPanel::setState(const HomeNodeState& state, bool connected, bool planExpired) {
  const AppLocalizations& texts = AppLocalizations::of(locale());
  // Has to be taken before restyle(), which overwrites styledWith_; the icons further down need
  // the answer too.
  const bool restyled = styledWith_ != AppPalette::of();
  if (restyled) restyle();  // the theme changed while the picker was open
  // Stored first, because the content, the failure page and the model below are all filled from
  // state_.
  state_ = state;
  connected_ = connected;
  content_ = NodePickerContent::of(state_, planExpired, connected_, texts);
  title_->setText(qs(texts.text(TextKey::selectNode)));
  subtitle_->setText(qs(content_.subtitle));
  search_->setPlaceholderText(qs(texts.text(TextKey::searchNodes)));

  const QString smartLabel = qs(texts.text(TextKey::smartConnect));
  const QString refreshLabel = qs(texts.text(TextKey::refreshNodes));
  const QString latencyLabel = qs(texts.text(TextKey::testLatency));
  if (sheet_) {
    // Smart connect and the latency test are both busy while a latency test runs; refreshing is
    // tracked apart from them.
    smartConnect_->setState(smartLabel, state_.latencyTestRunning);
    refreshAction_->setState(refreshLabel, state_.refreshing);
    testLatency_->setState(latencyLabel, state_.latencyTestRunning);
  } else {
    refresh_->setToolTip(refreshLabel);
    refresh_->setEnabled(!state_.refreshing);
    more_->setToolTip(qs(texts.text(TextKey::tools)));
    const QList<QAction*> items = menu_->actions();
    items[0]->setText(smartLabel);
    items[1]->setText(latencyLabel);
    // Only the menu's items are disabled during a test. The menu button still opens, so its
    // entries can be read.
    for (QAction* item : items) item->setEnabled(!state_.latencyTestRunning);
    // Icons are drawn again only when they change: every new icon repaints the buttons.
    const std::pair<bool, bool> busy{state_.refreshing, state_.latencyTestRunning};
    // A theme change forces new icons even when neither flag moved, since the old ones carry the
    // old colours.
    if (restyled || busy != busyShown_) {
      busyShown_ = busy;
      setBusy(refresh_, refreshSpinner_, state_.refreshing, Glyph::refresh);
      setBusy(more_, moreSpinner_, state_.latencyTestRunning, Glyph::more);
      items[0]->setIcon(glyphIcon(Glyph::bolt, toQColor(AppPalette::of().accent), 18));
      items[1]->setIcon(glyphIcon(Glyph::gauge, toQColor(AppPalette::of().accent), 18));
    }
  }

  switch (content_.view) {
    case NodeListView::loadFailure:
      // Filled again at each update in this view, so its texts and colours follow the current
      // state, language and theme.
      fillFailureView();
      views_->setCurrentWidget(failure_);
      break;
    case NodeListView::loading: views_->setCurrentWidget(loading_); break;
    case NodeListView::message:
      messageText_->setText(qs(content_.message));
      views_->setCurrentWidget(message_);
      break;
    case NodeListView::list: views_->setCurrentWidget(list_); break;
  }
  // Any view but the list gives the model no rows, so the hidden list keeps no old cards and rate
  // changes have nothing to repaint.
  model_->setState(state_, content_.view == NodeListView::list ? content_.order : std::vector<std::size_t>{}, texts);
}

void NodePickerPanel::setSearchText(const QString& text) {
  // Setting the same text again would move the cursor to the end while the user types in the
  // middle.
  if (search_->text() != text) search_->setText(text);
}

// Fetches nothing: it has the rows read again after results were written into the nodes in place.
// Loading goes through actions_.onRefreshNodes.
void NodePickerPanel::refreshNodes() { model_->refreshAll(); }

}  // namespace kq
