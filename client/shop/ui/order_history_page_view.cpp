/*
 * Shows the order history as a list of cards and acts as the dialog side of its OrderHistoryPage.
 * The page holds the state and calls a changed handler, upon which render() rebuilds the content.
 * Clicks on a card start the page's cancel or payment coroutines, which can turn back to this view
 * to ask for confirmation, pick a payment method, show progress or raise a notice. The view
 * therefore passes itself to the factory that makes the page, and detaches from the page before it
 * is destroyed.
 */
#include "client/shop/ui/order_history_page_view.h"

#include <QtGui/QResizeEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

QString historyText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Writes a colour for a style sheet, with the given opacity multiplied by the colour's own alpha.
// An opaque colour at 0.1 gives an alpha of 0.1, and one that is already half transparent gives
// 0.05.
QString css(const Color& c, double opacity = 1.0) {
  const QColor color = toQColor(c);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(opacity * color.alphaF());
}

struct StatusLook {
  Color colour;
  Glyph glyph;
};

// Takes the colours from the palette in force at the call, so a card keeps them until it is built
// again. The switch names every status it knows without a default, which lets the compiler warn
// about a new one. A value outside these falls through to the look of a cancelled order.
StatusLook lookOf(OrderStatus status) {
  const AppPalette p = AppPalette::of();
  switch (status) {
    case OrderStatus::pending: return {p.warning, Glyph::timer};
    case OrderStatus::processing: return {p.brand, Glyph::refresh};
    case OrderStatus::cancelled: return {p.danger, Glyph::errorMark};
    case OrderStatus::completed: return {p.success, Glyph::successMark};
    case OrderStatus::discounted: return {p.brand, Glyph::starFilled};
  }
  return {p.danger, Glyph::errorMark};
}

// Changes size and weight on a copy of the label's current font and returns the label, so it can
// wrap a constructor call.
QLabel* sized(QLabel* label, int pixels, QFont::Weight weight) {
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  label->setFont(font);
  return label;
}

}  // namespace

// Builds a finished card that does not change afterwards: a new state means a new card. The mark,
// title, status, time and amount appear for every order, and the buttons only for a pending one
// with a trade number. The position is used just for the object name, which must be unique in the
// list because the style sheet selects by it.
OrderCard::OrderCard(const OrderRecord& record, int position, Actions actions, bool compact,
                     const AppLocalizations& texts, QWidget* parent)
    : QFrame(parent) {
  const QString key = QStringLiteral("order_card_%1").arg(position);
  setObjectName(key);
  const AppPalette palette = AppPalette::of();
  const OrderStatus status = orderStatusOf(record);
  const StatusLook look = lookOf(status);
  // Selecting by object name keeps the background and border on this frame. Without a selector the
  // labels inside would inherit them.
  setStyleSheet(QStringLiteral("#%1{background:%2;border:1px solid %3;border-radius:%4px;}")
                    .arg(key, css(palette.card), css(palette.border))
                    .arg(compact ? 12 : 16));
  auto* column = new QVBoxLayout(this);
  const int padding = compact ? 12 : 16;
  column->setContentsMargins(padding, padding, padding, padding);
  column->setSpacing(0);

  auto* row = new QHBoxLayout();
  row->setSpacing(14);
  const int box = compact ? 40 : 48;
  auto* mark = new QLabel(this);
  mark->setObjectName(QStringLiteral("order_status_mark"));
  // The glyph takes half the side of its box: 20 of 40 when compact, 24 of 48 otherwise.
  mark->setPixmap(tintedGlyph(look.glyph, toQColor(look.colour), box, box / 2, 0.12, devicePixelRatioF(), compact ? 10 : 12));
  row->addWidget(mark, 0, Qt::AlignTop);

  auto* texts_column = new QVBoxLayout();
  texts_column->setSpacing(6);
  auto* title = new PlainTextLabel(historyText(orderCardTitle(record, texts)), 1, this);
  title->setObjectName(QStringLiteral("order_title"));
  sized(title, compact ? 14 : 16, QFont::DemiBold);
  texts_column->addWidget(title);
  auto* meta = new QHBoxLayout();
  meta->setSpacing(8);
  auto* chip = sized(new QLabel(historyText(orderStatusText(status, texts)), this), compact ? 9 : 10, QFont::Medium);
  chip->setObjectName(QStringLiteral("order_status"));
  chip->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:4px;padding:2px 6px;")
                          .arg(css(look.colour), css(look.colour, 0.1)));
  meta->addWidget(chip);
  // A record without the key yields a null Json here instead of an exception, and the formatter
  // has to cope with that value. The amount below is read in the same way.
  auto* time = sized(new QLabel(historyText(formatOrderTime(record.value("created_at", Json()))), this), compact ? 11 : 12,
                     QFont::Normal);
  time->setObjectName(QStringLiteral("order_time"));
  // QLabel guesses the format by default and would render text that looks like markup. Plain text
  // shows the characters as they came.
  time->setTextFormat(Qt::PlainText);
  time->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.textMuted)));
  meta->addWidget(time);
  meta->addStretch(1);
  texts_column->addLayout(meta);
  row->addLayout(texts_column, 1);

  auto* amount = sized(new QLabel(QStringLiteral("¥") + historyText(formatOrderAmount(record.value("total_amount", Json()))), this),
                       compact ? 15 : 18, QFont::Bold);
  amount->setObjectName(QStringLiteral("order_amount"));
  row->addWidget(amount, 0, Qt::AlignTop);
  column->addLayout(row);

  // The card ends here for orders that are not pending. A missing trade number ends it too, since
  // cancelling names the order by that number.
  if (status != OrderStatus::pending || tradeNumberText(record).empty()) return;
  column->addSpacing(16);
  auto* divider = new QFrame(this);
  setThemeRole(divider, kRoleDivider);
  divider->setFixedHeight(1);
  column->addWidget(divider);
  column->addSpacing(16);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(compact ? 10 : 12);
  // When cancelling is not offered, the pay button is alone in the row and takes its full width.
  // Otherwise both have a stretch of 1 and share it evenly.
  if (actions.cancelOffered) {
    auto* cancel = new QPushButton(glyphIcon(Glyph::close, toQColor(palette.textSecondary), 18),
                                   historyText(texts.cancelOrderButton()), this);
    cancel->setObjectName(QStringLiteral("order_cancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel order"));
    setThemeRole(cancel, kRoleOutlined);
    cancel->setEnabled(!actions.busy);
    // The connection stores its own copy of the callback, so it outlives the constructor's actions
    // argument.
    connect(cancel, &QPushButton::clicked, this, actions.cancel);
    buttons->addWidget(cancel, 1);
  }
  auto* pay = new QPushButton(historyText(texts.payOrderButton()), this);
  pay->setObjectName(QStringLiteral("order_pay"));
  pay->setAccessibleName(QStringLiteral("Pay order"));
  // Both buttons are disabled while the order is busy, so neither action can be started on top of
  // a running one.
  pay->setEnabled(!actions.busy);
  connect(pay, &QPushButton::clicked, this, actions.pay);
  buttons->addWidget(pay, 1);
  column->addLayout(buttons);
}

// The factory runs in the initializer list, before the body has made the layout, so it should only
// keep the reference and not call back into the view. It must not return null, as page_ is used
// unchecked. The handler is set and the first state drawn before start(), so changes from the load
// find everything in place.
OrderHistoryPageView::OrderHistoryPageView(
    std::function<std::shared_ptr<OrderHistoryPage>(OrderHistoryDialogs&)> makePage, const AppLocalizations& texts,
    QWidget* parent, PaymentIconLoader icons)
    : QWidget(parent), texts_(texts), icons_(std::move(icons)), page_(makePage(*this)) {
  setObjectName(QStringLiteral("order_history_page"));
  setLayoutDirection(texts.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  page_->setChangedHandler([this] { render(); });
  render();
  page_->start();
}

// Clears the handler first, so that closing the page cannot cause a render in a half-destroyed
// view. A progress display that is still open is closed last.
OrderHistoryPageView::~OrderHistoryPageView() {
  page_->setChangedHandler({});
  page_->close();
  progress_.close();
}

// Padding, font sizes and spacing are fixed when a card is built, so crossing the compact limit
// needs a full render. Other resizes are left to the layouts.
void OrderHistoryPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = event->size().width() < kOrderHistoryCompactWidth;
  if (compact != compact_) {
    compact_ = compact;
    render();
  }
}

// Builds the content for the first case that applies: loading, load error, no orders, or the list.
// Loading comes first, so a retry replaces the old error with the progress bar, and an empty list
// is reported only once no load is running.
void OrderHistoryPageView::render() {
  // A button in the old content may have caused this call, so it is deleted only after control
  // returns to the event loop. Its place in the layout goes with it.
  if (content_) content_->deleteLater();
  const OrderHistoryState& state = page_->state();
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  const AppPalette palette = AppPalette::of();
  if (state.isLoading) {
    auto* spinner = new QProgressBar(content);
    spinner->setObjectName(QStringLiteral("order_history_loading"));
    // An empty range from 0 to 0 makes QProgressBar show a busy animation, as there is no known
    // amount of work.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    spinner->setTextVisible(false);
    column->addStretch(1);
    column->addWidget(spinner, 0, Qt::AlignCenter);
    column->addStretch(1);
  } else if (state.loadError) {
    column->addStretch(1);
    auto* mark = new QLabel(content);
    mark->setPixmap(glyphPixmap(Glyph::errorMark, toQColor(palette.danger), 48, devicePixelRatioF()));
    column->addWidget(mark, 0, Qt::AlignCenter);
    auto* text = new QLabel(historyText(*state.loadError), content);
    text->setObjectName(QStringLiteral("order_history_error"));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    // "Retry" in English in every language.
    auto* retry = new QPushButton(QStringLiteral("Retry"), content);
    retry->setObjectName(QStringLiteral("order_history_retry"));
    setThemeRole(retry, kRoleText);
    connect(retry, &QPushButton::clicked, this, [this] { spawnDetached(page_->load(), "order history load"); });
    column->addWidget(retry, 0, Qt::AlignCenter);
    column->addStretch(1);
  } else if (state.orders.empty()) {
    column->addStretch(1);
    auto* mark = new QLabel(content);
    mark->setPixmap(glyphPixmap(Glyph::history, toQColor(palette.textMuted), 48, devicePixelRatioF()));
    column->addWidget(mark, 0, Qt::AlignCenter);
    auto* empty = sized(new QLabel(historyText(texts_.noOrderHistory()), content), 16, QFont::Normal);
    empty->setObjectName(QStringLiteral("order_history_empty"));
    column->addWidget(empty, 0, Qt::AlignCenter);
    column->addStretch(1);
  } else {
    column->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(content);
    scroll->setObjectName(QStringLiteral("order_history_list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* cards = new QVBoxLayout(list);
    cards->setContentsMargins(16, 16, 16, 16);
    cards->setSpacing(compact_ ? 8 : 12);
    // Asked once, so all cards of this render agree on whether cancelling is offered.
    const bool cancelOffered = page_->cancelOffered();
    int position = 0;
    for (const OrderRecord& record : state.orders) {
      const std::string tradeNo = tradeNumberText(record);
      OrderCard::Actions actions;
      actions.cancelOffered = cancelOffered;
      // Orders are marked busy by trade number, so the other cards keep their buttons enabled
      // while one order is being handled.
      actions.busy = state.busyOrders.count(tradeNo) > 0;
      // The callbacks live in the buttons, so a strong pointer would keep the page alive for as
      // long as the cards. With the weak one, a click after the page has gone does nothing.
      std::weak_ptr<OrderHistoryPage> weak = page_;
      actions.cancel = [weak, tradeNo] {
        if (auto page = weak.lock()) spawnDetached(page->cancelOrder(tradeNo), "order cancel");
      };
      // Copies the whole record, because the state's list may be replaced while this card still
      // exists.
      actions.pay = [weak, record] {
        if (auto page = weak.lock()) spawnDetached(page->payOrder(record), "order payment");
      };
      // Counts before use, so the first card is order_card_1.
      cards->addWidget(new OrderCard(record, ++position, std::move(actions), compact_, texts_, list));
    }
    cards->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll);
  }
  content_ = content;
  layout_->addWidget(content);
}

// A dialog that ends without an answer yields an empty optional, which counts as no, so only an
// explicit confirmation returns true.
QCoro::Task<bool> OrderHistoryPageView::confirmCancel() {
  QCoro::Task<std::optional<bool>> shown =
      showConfirmDialog(this, historyText(texts_.cancelOrderButton()), historyText(texts_.cancelOrderConfirmMessage()),
                        Glyph::warningMark, historyText(texts_.confirmCancelOrderButton()), historyText(texts_.cancelButton()), true);
  const std::optional<bool> confirmed = co_await shown;
  co_return confirmed.value_or(false);
}

// Without a line the progress display gets an empty string.
void OrderHistoryPageView::showProgress(std::optional<std::string> line) {
  progress_.show(this, line ? QString::fromStdString(*line) : QString());
}

void OrderHistoryPageView::closeProgress() { progress_.close(); }

// Not a coroutine itself: it moves its arguments into the chooser and returns that task for the
// page to await. paymentRedirect() works in the same way.
QCoro::Task<std::optional<PaymentMethod>> OrderHistoryPageView::chooseMethod(std::string amountText,
                                                                             std::vector<PaymentMethod> methods) {
  return showPaymentMethodChooser(this, texts_, std::move(amountText), std::move(methods), icons_);
}

QCoro::Task<bool> OrderHistoryPageView::paymentRedirect(std::string address, bool openFailed) {
  return showPaymentRedirectDialog(this, texts_, std::move(address), openFailed);
}

// Each kind has its own form of toast, and errors go through the variant that deals with
// diagnostic codes.
void OrderHistoryPageView::notify(OrderHistoryNotice kind, std::string text) {
  switch (kind) {
    case OrderHistoryNotice::success: showSuccessSnackBar(this, text); break;
    case OrderHistoryNotice::warning: showWarningToast(this, text); break;
    case OrderHistoryNotice::error: showErrorWithDiagnosticCode(this, text); break;
  }
}

}  // namespace kq
