/*
 * Builds and runs the dialog in which the user imports personal nodes, picks one as the exit of a
 * two-hop proxy chain, or turns the chain off. User actions start detached coroutines that change
 * a small state (loading_, importing_, error_, importText_) and then call render(), which copies
 * it to the widgets and rebuilds the exit list from the service. A coroutine may outlast the page,
 * so it takes a QPointer and local references before it suspends and checks the pointer before
 * touching a member again. A successful save closes the page with true, which show() returns as
 * the dialog's answer and openChainProxyPage() turns into a toast.
 */
#include "client/connection/ui/chain_proxy_page.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/nodes/chain_import_link.h"
#include "client/nodes/user_subscription_service.h"
#include "client/routing/proxy_config.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/focus_tracking_text_field.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/vertical_scroll.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {
namespace {

QString chainText(const std::string& text) { return QString::fromStdString(text); }

// The key becomes the object name, which the stylesheet in build() selects by. Plain text format
// matters because Qt labels otherwise detect rich text, and error messages may carry text from
// outside.
QLabel* plainChain(QWidget* parent, const char* key) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// "VLESS" for vless, any other name with its first letter in capitals.
std::string protocolLabel(const std::string& name) {
  if (name == "vless") return "VLESS";
  std::string label = name;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values, which a char above 127 can be. For example, "trojan" becomes "Trojan".
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

// Keeps the exit list as high as its rows at the width it has, up to 300; more rows scroll.
class FitToRows : public QObject {
 public:
  // The scroll area must already have its widget, since fit() reads it at once. As a child of the
  // scroll area, the object is deleted with it and needs no other owner.
  explicit FitToRows(QScrollArea* scroll) : QObject(scroll), scroll_(scroll) {
    // The viewport is watched and not the scroll area, because its width is the one the rows are
    // laid out in.
    scroll->viewport()->installEventFilter(this);
    fit();
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) fit();
    // The event is only observed; returning true would keep the viewport from handling its own
    // resize.
    return false;
  }

 private:
  // Wrapped texts make the rows higher as the width shrinks, so the height is asked for at the
  // present width. Without a frame, rows of 180 give a height of 180 and rows of 420 give 300.
  // Setting the height causes another resize, but at the same width it gives the same height, so
  // this settles.
  void fit() {
    QWidget* rows = scroll_->widget();
    const int width = scroll_->viewport()->width();
    const int height = rows->hasHeightForWidth() ? rows->heightForWidth(width) : rows->sizeHint().height();
    scroll_->setFixedHeight(std::min(height + 2 * scroll_->frameWidth(), 300));
  }

  QScrollArea* scroll_;
};

// The service's own refusal keeps its (English) message; anything else gets the dialog's text.
std::string messageFor(const std::exception_ptr& failure, const std::string& fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const ChainProxyError& e) {
    return e.message();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Builds the widgets but loads nothing; show() starts load() once the page exists. The service and
// the clock are used by reference, also by coroutines that run on after the page is closed, so
// both must outlive those.
ChainProxyPage::ChainProxyPage(OutboundChainCapability capability, UserSubscriptionService& service,
                               std::function<void(bool)> onClose, QWidget* parent, Clock& clock)
    : QFrame(parent), capability_(std::move(capability)), service_(service), onClose_(std::move(onClose)), clock_(clock) {
  setObjectName(QStringLiteral("chain_proxy_dialog"));
  build();
}

bool ChainProxyPage::chinese() const { return isChineseUi(this); }

// Asks for the language on each call, so texts made again after a language change come out in the
// new one.
std::string ChainProxyPage::pick(const char* zh, const char* en) const { return chinese() ? zh : en; }

// The text promises UDP for just those exit protocols that the capability lists. With "vless" and
// "trojan" the English version says "VLESS or Trojan"; empty names are skipped, and if no name is
// left the TCP-only text is used.
std::string ChainProxyPage::pathDescription(const OutboundChainCapability& capability, bool zh) {
  std::vector<std::string> names;
  for (const auto& protocol : capability.udpExitProtocols)
    if (!protocol.empty()) names.push_back(protocolLabel(protocol));
  if (names.empty()) {
    return zh ? "流量路径：当前机场节点 → 个人出口 → 目标。链式代理仅处理经代理的 TCP 流量；任一跳失败都会停止连接，不会改为直连。"
              : "Path: current airport node → personal exit → target. Chain proxy handles proxied TCP traffic only; "
                "if either hop fails, the connection stops instead of falling back to direct.";
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : (zh ? "、" : " or ")) + name;
  return zh ? "流量路径：当前机场节点 → 个人出口 → 目标。链式代理处理经代理的 TCP 流量；出口为 " + joined +
                  " 节点时也转发 UDP，其他出口的 UDP 会被拦截。任一跳失败都会停止连接，不会改为直连。"
            : "Path: current airport node → personal exit → target. Chain proxy handles proxied TCP traffic, and UDP "
              "too when the exit is a " +
                  joined +
                  " node; UDP through other exits is blocked. If either hop fails, the connection stops instead of "
                  "falling back to direct.";
}

// Words the refusal for a node that has already been found unusable; it does not decide that
// itself. The transport is trimmed and lowercased first, so " QUIC " counts as quic, while the
// protocol is compared as it stands. A node without a transport gets the second text unless its
// protocol is one of the three named.
std::string ChainProxyPage::exitUnsuitableReason(const ServerNode& node, bool zh) {
  const std::string transport = toLowerAscii(trimmed(node.network().value_or("")));
  const std::string& protocol = node.protocol();
  if (protocol == "hysteria2" || protocol == "tuic" || protocol == "wireguard" || transport == "udp" ||
      transport == "quic" || transport == "kcp") {
    return zh ? "此节点不能作为链式出口。请选择受支持的 TCP 节点；Hysteria2、TUIC、WireGuard 及其他 UDP/QUIC 节点不可用。"
              : "This node cannot be used as a chain exit. Choose a supported TCP node; Hysteria2, TUIC, WireGuard, "
                "and other UDP/QUIC nodes are unavailable.";
  }
  return zh ? "此协议未声明可安全用于 TCP 链式出口。" : "This protocol does not advertise safe TCP chain-exit support.";
}

// The stage tag is what tells apart failures of loading, refreshing, importing, selecting and
// disabling.
std::string ChainProxyPage::failureLine(const std::exception_ptr& failure, const char* stage,
                                        const std::string& message) const {
  return formatErrorWithDiagnostic(failure, stage, message, chinese() ? "诊断码" : "Diagnostic code");
}

// Makes every widget from nothing, for the constructor and again after a language change. The page
// must have no layout when it is called.
void ChainProxyPage::build() {
  const AppPalette palette = AppPalette::of();
  // A single arg() call fills %1 to %8 in the order of its arguments, so a new colour belongs at
  // the end of the list. %5 is the accent and %8 the text colour readable on it. The
  // [focused="true"] rules depend on a dynamic property that has to be repolished when it changes.
  setStyleSheet(
      QStringLiteral("#chain_proxy_dialog { background: %1; }\n"
                     "#chain_proxy_dialog QLabel { background: transparent; color: %2; }\n"
                     "#chain_proxy_title { font-size: 20px; font-weight: 700; }\n"
                     "#chain_proxy_path_description, #chain_proxy_scroll_hint, #chain_proxy_node_count { color: %3; "
                     "font-size: 13px; }\n"
                     "#chain_proxy_intent_unverified, #chain_proxy_error { color: %4; font-size: 13px; }\n"
                     "#chain_proxy_heading { font-size: 15px; font-weight: 600; }\n"
                     "#chain_proxy_import_label { color: %3; font-size: 12px; }\n"
                     "#chain_proxy_import_label[focused=\"true\"] { color: %5; }\n"
                     "#chain_proxy_import_field { background: %6; color: %2; border: 1px solid %7; border-radius: 10px; "
                     "padding: 0 12px; }\n"
                     "#chain_proxy_import_field[focused=\"true\"] { border: 1px solid %5; }\n"
                     "#chain_proxy_import_button { background: %5; border: none; border-radius: 10px; min-height: 48px; "
                     "padding: 0 16px; }\n"
                     "#chain_proxy_import_button QLabel { color: %8; font-weight: 600; }\n"
                     "#chain_proxy_loading, #chain_proxy_empty_state { background: %6; border: 1px solid %7; "
                     "border-radius: 12px; }\n"
                     "QLabel[role=\"detail\"] { color: %3; font-size: 12px; }\n"
                     "#chain_proxy_disable { color: %4; background: transparent; border: none; min-height: 44px; "
                     "padding: 0 12px; }\n"
                     "#chain_proxy_cancel { min-height: 44px; padding: 0 16px; }\n")
          .arg(cssColor(palette.card), cssColor(palette.textPrimary), cssColor(palette.textSecondary),
               cssColor(palette.danger), cssColor(palette.accent), cssColor(palette.raised), cssColor(palette.border),
               cssColor(readableTextColor(palette.accent))));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 16);
  outer->setSpacing(12);

  auto* titleRow = new QHBoxLayout();
  QLabel* title = plainChain(this, "chain_proxy_title");
  title->setText(chainText(pick("链式代理", "Chain proxy")));
  titleRow->addWidget(title, 1);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName(QStringLiteral("chain_proxy_refresh"));
  refresh_->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.textSecondary), 18));
  refresh_->setToolTip(chainText(pick("刷新", "Refresh")));
  refresh_->setAutoRaise(true);
  connect(refresh_, &QToolButton::clicked, this, [this] { spawnDetached(refreshPersonalNodes(), "chain proxy refresh"); });
  titleRow->addWidget(refresh_);
  outer->addLayout(titleRow);

  QScrollArea* scroll = verticalScrollArea(QStringLiteral("chain_proxy_scroll"), this);
  // Has no parent yet; setWidget() below hands it to the scroll area.
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  QLabel* path = plainChain(content, "chain_proxy_path_description");
  path->setText(chainText(pathDescription(capability_, chinese())));
  column->addWidget(path);
  unverified_ = plainChain(content, "chain_proxy_intent_unverified");
  unverified_->setText(chainText(pick("链式代理设置无法读取，请重新选择出口或关闭链式代理",
                              "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.")));
  column->addWidget(unverified_);

  importControls_ = new QWidget(content);
  importControls_->setObjectName(QStringLiteral("chain_proxy_import_controls"));
  // arrangeImport() casts this layout back to QBoxLayout and turns its direction, so it has to
  // remain one.
  auto* importRow = new QBoxLayout(QBoxLayout::LeftToRight, importControls_);
  importRow->setContentsMargins(0, 0, 0, 0);
  importRow->setSpacing(8);
  auto* fieldColumn = new QVBoxLayout();
  fieldColumn->setSpacing(4);
  QLabel* fieldLabel = plainChain(importControls_, "chain_proxy_import_label");
  fieldLabel->setText(chainText(pick("订阅地址或节点分享链接", "Subscription URL or node share link")));
  fieldColumn->addWidget(fieldLabel);
  AppTextInput::Options options;
  options.placeholder = QStringLiteral("https://… / vmess://… / vless://…");
  // importExit() reads this copy and not the field, so it has to follow each edit.
  options.onChanged = [this](const QString& text) { importText_ = text.toStdString(); };
  options.onSubmitted = [this](const QString&) {
    // The import button is disabled during an import but the field is not, so Enter has to be held
    // back here.
    if (!importing_) spawnDetached(importExit(), "chain proxy import");
  };
  field_ = new FocusTrackingTextField(std::move(options), [fieldLabel](bool focused) {
    // Qt does not apply property selectors again when a dynamic property changes. Unpolishing and
    // polishing the label makes the style look at the focused rule once more.
    fieldLabel->setProperty("focused", focused);
    fieldLabel->style()->unpolish(fieldLabel);
    fieldLabel->style()->polish(fieldLabel);
  });
  field_->setObjectName(QStringLiteral("chain_proxy_import_field"));
  field_->setAccessibleName(fieldLabel->text());
  fieldColumn->addWidget(field_);
  importRow->addLayout(fieldColumn, 1);
  import_ = new QPushButton(importControls_);
  import_->setObjectName(QStringLiteral("chain_proxy_import_button"));
  import_->setCursor(Qt::PointingHandCursor);
  auto* importInside = new QHBoxLayout(import_);
  importInside->setContentsMargins(16, 0, 16, 0);
  // The button is as wide as its icon and text, once the style has set their font.
  importInside->setSizeConstraint(QLayout::SetMinimumSize);
  importInside->setSpacing(8);
  auto* importIcon = new QLabel(import_);
  // render() looks up this icon and the spinner below by object name and shows one of the two, so
  // the names must match those used there.
  importIcon->setObjectName(QStringLiteral("chain_proxy_import_icon"));
  importIcon->setPixmap(glyphPixmap(Glyph::download, toQColor(readableTextColor(palette.accent)), 18, devicePixelRatioF()));
  importInside->addWidget(importIcon);
  auto* spinner = new BackgroundAwareSpinner(import_);
  spinner->setObjectName(QStringLiteral("chain_proxy_import_progress"));
  spinner->hide();
  importInside->addWidget(spinner);
  auto* importText = new QLabel(chainText(pick("导入", "Import")), import_);
  importInside->addWidget(importText);
  import_->setFixedHeight(48);
  import_->setAccessibleName(importText->text());
  connect(import_, &QPushButton::clicked, this, [this] { spawnDetached(importExit(), "chain proxy import"); });
  importRow->addWidget(import_, 0, Qt::AlignBottom);
  column->addWidget(importControls_);

  errorLine_ = plainChain(content, "chain_proxy_error");
  // Lets the user select and copy the diagnostic code that failure lines can carry.
  errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errorLine_);
  QLabel* heading = plainChain(content, "chain_proxy_heading");
  heading->setText(chainText(pick("选择个人出口", "Choose personal exit")));
  column->addWidget(heading);
  // Stays empty here; render() puts the current exit list into it.
  listHost_ = new QVBoxLayout();
  listHost_->setSpacing(6);
  column->addLayout(listHost_);
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  disable_ = new QPushButton(chainText(pick("关闭链式代理", "Disable chain proxy")), this);
  disable_->setObjectName(QStringLiteral("chain_proxy_disable"));
  connect(disable_, &QPushButton::clicked, this, [this] { spawnDetached(disableChainProxy(), "chain proxy disable"); });
  actions->addWidget(disable_);
  auto* cancel = new QPushButton(chainText(pick("取消", "Cancel")), this);
  cancel->setObjectName(QStringLiteral("chain_proxy_cancel"));
  connect(cancel, &QPushButton::clicked, this, [this] { close(false); });
  actions->addWidget(cancel);
  outer->addLayout(actions);
  // These two come last because they use the members created above: the import row's layout, the
  // buttons, the error line and the list's place.
  arrangeImport();
  render();
}

// Remembers the arrangement in sideBySide_, so that resizeEvent() can tell when the width has
// crossed the limit.
void ChainProxyPage::arrangeImport() {
  sideBySide_ = width() >= kSideBySideFrom;
  auto* row = static_cast<QBoxLayout*>(importControls_->layout());
  row->setDirection(sideBySide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void ChainProxyPage::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Acts only on crossing the limit, so that dragging the window edge does not lay the row out
  // again at every step.
  if ((width() >= kSideBySideFrom) != sideBySide_) arrangeImport();
}

void ChainProxyPage::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // Without a layout, build() has not run yet and there is nothing to replace.
  if (event->type() != QEvent::LocaleChange || !layout()) return;
  // Every text follows the language: build again, keeping what was typed.
  const QString typed = field_->text();
  // Direct children only: deleting one also deletes what is inside it, so a recursive list would
  // hold pointers to widgets already gone.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  // A widget keeps its first layout and refuses a second, so the old one has to go before build()
  // installs a new one.
  delete layout();
  build();
  field_->setText(typed);
}

// The state's flags and texts onto the widgets; the exit list is built anew.
void ChainProxyPage::render() {
  refresh_->setEnabled(!loading_);
  unverified_->setVisible(service_.chainIntentUnverified());
  import_->setEnabled(!importing_);
  import_->findChild<QLabel*>(QStringLiteral("chain_proxy_import_icon"))->setVisible(!importing_);
  import_->findChild<QWidget*>(QStringLiteral("chain_proxy_import_progress"))->setVisible(importing_);
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(error_ ? chainText(*error_) : QString());
  disable_->setVisible(service_.chainExitIsHostOwned());
  // Deleted later and not at once, because this can run inside the tap handler of a row in that
  // very list, when a save fails without ever suspending.
  if (list_) list_->deleteLater();
  list_ = buildList(this);
  listHost_->addWidget(list_);
}

// Returns one of three views: a placeholder while loading, a notice when there are no candidates,
// or the scrolling list. The result belongs to parent, and render() replaces it as a whole, so no
// row is ever updated in place.
QWidget* ChainProxyPage::buildList(QWidget* parent) {
  const AppPalette palette = AppPalette::of();
  auto* area = new QWidget(parent);
  area->setObjectName(QStringLiteral("chain_proxy_list_area"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  // Comes before the candidates are asked for, so a list that is about to change is not shown
  // during a refresh.
  if (loading_) {
    auto* placeholder = new QFrame(area);
    placeholder->setObjectName(QStringLiteral("chain_proxy_loading"));
    placeholder->setFixedHeight(96);
    column->addWidget(placeholder);
    return area;
  }
  // Computed once for the whole list.
  const auto candidates = service_.personalExitCandidates();
  if (candidates.empty()) {
    auto* empty = new QFrame(area);
    empty->setObjectName(QStringLiteral("chain_proxy_empty_state"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(16, 24, 16, 24);
    auto* icon = new QLabel(empty);
    icon->setPixmap(tintedGlyph(Glyph::route, toQColor(palette.textSecondary), 44, 22, 0.12, devicePixelRatioF()));
    emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* text = plainChain(empty, "chain_proxy_empty_text");
    text->setAlignment(Qt::AlignHCenter);
    text->setText(chainText(pick("尚未导入个人节点", "No personal nodes imported yet")));
    emptyColumn->addWidget(text);
    column->addWidget(empty);
    return area;
  }
  QLabel* count = plainChain(area, "chain_proxy_node_count");
  // Counts all candidates, including those shown as unusable.
  count->setText(chainText(std::to_string(candidates.size()) + pick(" 个节点", " nodes")));
  column->addWidget(count);
  QLabel* hint = plainChain(area, "chain_proxy_scroll_hint");
  hint->setText(chainText(pick("可滚动浏览，拖动右侧滚动条查看更多", "Scroll to browse; drag the scrollbar to see more")));
  column->addWidget(hint);

  QScrollArea* scroll = verticalScrollArea(QStringLiteral("chain_proxy_node_list"), area);
  // An always visible bar also keeps the viewport width independent of the list's height, which
  // FitToRows relies on to settle.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->verticalScrollBar()->setObjectName(QStringLiteral("chain_proxy_node_scrollbar"));
  auto* rows = new QWidget();
  auto* rowColumn = new QVBoxLayout(rows);
  rowColumn->setContentsMargins(0, 0, 8, 0);
  rowColumn->setSpacing(4);
  const bool zh = chinese();
  const bool chainOn = service_.chainEnabled();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ServerNode& node = candidates[i].first;
    const UserSubscriptionSource& source = candidates[i].second;
    // An unusable node stays in the list, disabled and with the reason in its detail line, so the
    // user can see why it cannot be picked.
    const bool usable = isChainSafeTcpOutbound(node);
    bool selected = false;
    // The mark needs three things: the chain is on, the source has a stored exit key, and the node
    // yields an equal key. With "k1" stored, a node whose key is "k1" gets the check and a node
    // without a key never does. Turning the chain off clears the mark even if the source still has
    // its key.
    if (chainOn && source.chainExitNodeKey) {
      const auto key = chainExitKey(node);
      selected = key && *key == *source.chainExitNodeKey;
    }
    auto* inside = new QWidget();
    auto* line = new QHBoxLayout(inside);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(10);
    auto* lead = new QLabel(inside);
    lead->setPixmap(glyphPixmap(usable ? Glyph::route : Glyph::blocked,
                                toQColor(usable ? palette.accent : palette.textMuted), 20, devicePixelRatioF()));
    line->addWidget(lead, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(new PlainTextLabel(chainText(node.name()), 2, inside));
    auto* detail = new PlainTextLabel(
        chainText(usable ? source.name + " · " + toUpperAscii(node.protocol()) : exitUnsuitableReason(node, zh)), 3, inside);
    detail->setProperty("role", QStringLiteral("detail"));
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    auto* mark = new QLabel(inside);
    mark->setObjectName(QString::fromLatin1(selected ? "chain_proxy_selected_mark" : "chain_proxy_unselected_mark"));
    mark->setPixmap(glyphPixmap(selected ? Glyph::check : Glyph::circle,
                                toQColor(selected ? palette.accent : palette.textMuted), 20, devicePixelRatioF()));
    line->addWidget(mark, 0, Qt::AlignVCenter);
    PressableSurface::Options options;
    options.enabled = usable;
    options.cornerRadius = 10;
    if (usable) {
      // Source and node are captured by value, since the references above point into candidates,
      // which is gone when this method returns.
      options.onTap = [this, source, node] { spawnDetached(selectExit(source, node), "chain proxy select"); };
    }
    auto* row = new PressableSurface(inside, options, rows, clock_);
    // Numbered from 1, so the first row is chain_proxy_node_1.
    row->setObjectName(QStringLiteral("chain_proxy_node_%1").arg(i + 1));
    row->setAccessibleName(chainText(node.name()));
    rowColumn->addWidget(row);
  }
  rowColumn->addStretch(1);
  scroll->setWidget(rows);
  // Must follow setWidget(), because the constructor measures the rows immediately.
  new FitToRows(scroll);
  column->addWidget(scroll);
  return area;
}

// Reports at most once and the first answer wins: a save that completes after Cancel does not call
// onClose_ again. The callback comes last because it may lead to the page being destroyed.
void ChainProxyPage::close(bool saved) {
  if (closed_) return;
  closed_ = true;
  if (onClose_) onClose_(saved);
}

// Fills the list when the dialog opens. Stored sources are loaded first, and a fetch over the
// network follows only if they have no nodes yet.
QCoro::Task<void> ChainProxyPage::load() {
  QPointer<ChainProxyPage> self(this);
  // A local reference, because after an await the page, and service_ with it, may no longer exist.
  UserSubscriptionService& service = service_;
  // Without support for the chain nothing is fetched; the page shows the reason and whatever
  // candidates the service already has.
  if (!capability_.supportsTcpChain()) {
    loading_ = false;
    error_ = pick("当前客户端不支持安全的两跳 TCP 链式代理。", "The current app does not support safe two-hop TCP chaining.");
    render();
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await service.ensureLoaded();
    // Nodes of personal sources live in memory only: the first opening in a process fetches them.
    if (service.personalExitCandidates().empty() && !service.sources().empty()) (void)co_await service.refreshAll();
    // Sources that yield no nodes count as a failure, so the user gets a message with advice.
    // Having no sources at all is normal and leads to the empty notice.
    if (!service.sources().empty() && service.personalExitCandidates().empty())
      failure = std::make_exception_ptr(StateError("chain proxy subscriptions produced no nodes"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure)
    error_ = failureLine(failure, "chain-proxy-load",
                         pick("个人节点暂时拉取失败，可刷新或重新导入。", "Personal nodes could not be loaded. Refresh or import again."));
  loading_ = false;
  render();
}

QCoro::Task<void> ChainProxyPage::refreshPersonalNodes() {
  // Also covers the first load, which uses the same flag.
  if (loading_) co_return;
  QPointer<ChainProxyPage> self(this);
  UserSubscriptionService& service = service_;
  loading_ = true;
  error_.reset();
  // Shows the placeholder and disables the refresh button before the wait begins.
  render();
  std::exception_ptr failure;
  try {
    (void)co_await service.refreshAll();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    error_ = failureLine(failure, "chain-proxy-refresh", pick("刷新个人节点失败，请重试。", "Unable to refresh personal nodes. Please retry."));
  } else if (service.personalExitCandidates().empty()) {
    // The refresh itself succeeded, so this message carries no diagnostic code, unlike the failure
    // above.
    error_ = pick("没有获取到可用的个人节点。", "No personal nodes were returned.");
  }
  loading_ = false;
  render();
}

// Adds the typed link as a source if its URL is new, then fetches it to prove that it yields
// nodes. If that fails, a source added here is removed again, so a bad link leaves no trace.
QCoro::Task<void> ChainProxyPage::importExit() {
  // The button and the Enter key both lead here, and a second run could add the same link twice.
  if (importing_) co_return;
  // A copy, since the user can go on typing while the import waits.
  const std::string text = trimmed(importText_);
  if (!isImportableLink(text)) {
    error_ = pick("请输入有效的 HTTP(S) 订阅地址或节点分享链接。", "Enter a valid HTTP(S) subscription URL or node share link.");
    render();
    co_return;
  }
  QPointer<ChainProxyPage> self(this);
  UserSubscriptionService& service = service_;
  Clock& clock = clock_;
  importing_ = true;
  error_.reset();
  render();
  std::optional<std::string> created;
  std::exception_ptr failure;
  try {
    co_await service.ensureLoaded();
    // Holds a copy of the source, because the service's list may change during the awaits that
    // follow. If several sources have this URL, the last one is taken.
    std::optional<UserSubscriptionSource> existing;
    for (const auto& source : service.sources())
      if (source.url == text) existing = source;
    if (!existing) {
      UserSubscriptionSource source;
      // The id and addedAt come from the same instant, cut to whole microseconds, so they cannot
      // disagree.
      const auto now = std::chrono::floor<std::chrono::microseconds>(clock.now());
      source.id = UserSubscriptionSource::chainSourceId(now);
      source.url = text;
      source.name = importDisplayName(text);
      source.addedAt = now;
      co_await service.addSource(source);
      // Set only after addSource() has returned, so a failed add does not lead to the removal of
      // something that was never added.
      created = source.id;
      existing = std::move(source);
    }
    const std::vector<ServerNode> nodes = co_await service.fetchAndParse(*existing);
    // A readable subscription without nodes is treated as a failed import, which also sends it
    // through the cleanup below.
    if (nodes.empty()) throw FormatException("empty subscription");
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch block, and the cleanup has
    // to await.
    failure = std::current_exception();
  }
  // A source made for this import goes again; one that was there before stays.
  if (failure && created) {
    try {
      co_await service.removeSource(*created);
    } catch (...) {
    }
  }
  // Checked after the cleanup and not before it, so closing the page during an import does not
  // leave a half-made source behind.
  if (!self) co_return;
  if (failure) {
    error_ = failureLine(failure, "chain-proxy-import",
                         pick("导入失败：链接不可访问、格式无效或未包含支持的节点。",
                              "Import failed: the link is unreachable, invalid, or contains no supported nodes."));
  } else {
    // Cleared on success only; after a failure the link stays in the field to be corrected.
    importText_.clear();
    field_->clear();
  }
  importing_ = false;
  render();
}

// Takes both arguments by value, so they live in the coroutine's frame even after the row that
// started it has been deleted.
QCoro::Task<void> ChainProxyPage::selectExit(UserSubscriptionSource source, ServerNode node) {
  UserSubscriptionService& service = service_;
  // Captures the service and the copies but not this, because the step may still be running when
  // the page is gone.
  std::function<QCoro::Task<void>()> step = [&service, source, node]() { return service.selectChainExit(source, node); };
  co_await saveChain(std::move(step), "chain-proxy-select",
                     pick("保存链式代理设置失败，请重试。", "Unable to save chain-proxy settings. Please retry."));
}

QCoro::Task<void> ChainProxyPage::disableChainProxy() {
  UserSubscriptionService& service = service_;
  std::function<QCoro::Task<void>()> step = [&service]() { return service.disableChain(); };
  co_await saveChain(std::move(step), "chain-proxy-disable",
                     pick("关闭链式代理失败，请重试。", "Unable to disable chain proxy. Please retry."));
}

// The common end of selecting and disabling: run the step, then either close the page or show why
// it failed. The stage is kept as a bare pointer across the await, so it has to be a string
// literal or something that lives as long.
QCoro::Task<void> ChainProxyPage::saveChain(std::function<QCoro::Task<void>()> step, const char* stage,
                                            std::string fallback) {
  QPointer<ChainProxyPage> self(this);
  std::exception_ptr failure;
  try {
    // service_ is read before the coroutine suspends, so the member is still valid here.
    co_await service_.enqueue(std::move(step));
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the display is skipped when the page is gone; a save that went through stands.
  if (!self) co_return;
  if (!failure) {
    close(true);
    co_return;
  }
  // The page stays open after a failure, so the user can try again or choose another exit.
  error_ = failureLine(failure, stage, messageFor(failure, fallback));
  render();
}

// Opens the page as a modal question and returns true only if something was saved. Cancel, another
// way of dismissing the dialog, and a null context all give false.
QCoro::Task<bool> ChainProxyPage::show(QWidget* context, OutboundChainCapability capability,
                                       UserSubscriptionService& service, Clock& clock) {
  if (!context) co_return false;
  const QSize window = context->window()->size();
  AppDialogBuilder builder = [capability, &service, &clock, window](AppDialog& dialog) -> QWidget* {
    // A save can complete after the dialog has gone, so the callback checks this pointer before
    // closing it.
    QPointer<AppDialog> host(&dialog);
    auto* page = new ChainProxyPage(
        capability, service, [host](bool saved) { if (host) host->closeWith(saved); }, &dialog, clock);
    // Asks for 560 but leaves 24 on each side in a narrow window: a width of 800 gives 560, 400
    // gives 352, and below 48 the outer max keeps it at 0. The height below is capped at 86
    // percent, so a window 1000 high allows 860.
    page->setMinimumWidth(std::max(0, std::min(560, window.width() - 2 * 24)));
    page->setMaximumHeight(std::max(0, qRound(window.height() * 0.86)));
    // Starts before the dialog is shown and runs up to its first wait at once, so a page that
    // needs no waiting appears already filled.
    spawnDetached(page->load(), "chain proxy load");
    return page;
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context, std::move(builder));
  const std::optional<bool> answer = co_await std::move(shown);
  co_return answer.value_or(false);
}

QCoro::Task<bool> openChainProxyPage(QWidget* context, OutboundChainCapability capability,
                                     UserSubscriptionService& service) {
  QPointer<QWidget> guard(context);
  // Read before the wait, since the context may be gone once the dialog has closed.
  const bool zh = isChineseUi(context);
  QCoro::Task<bool> shown = ChainProxyPage::show(context, std::move(capability), service);
  const bool saved = co_await std::move(shown);
  // The toast needs a living context; the result is returned to the caller with or without it.
  if (saved && guard)
    showInfoToast(guard, zh ? "链式代理配置已保存，将在下次连接或重连后生效。"
                            : "Chain proxy saved. It will apply on the next connection or reconnect.");
  co_return saved;
}

}  // namespace kq
