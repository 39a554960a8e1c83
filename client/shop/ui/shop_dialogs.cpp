/*
 * Builds the shop's modal dialogs and turns their outcome into coroutine results. Each awaiting
 * function hands a builder to the dialog helper and suspends; a button ends the dialog with
 * closeWith(value) or reject(), and the function resumes with that value or with nothing, which it
 * maps to "no choice" or false. Builders copy the data they show but keep the localized texts by
 * reference, so the texts must outlive the dialogs. Work that may finish after a dialog is gone,
 * such as loading icons or methods, holds its widgets through QPointer and checks them on
 * resuming. The progress dialog is the exception: nobody awaits its result, and its handle closes
 * it.
 */
#include "client/shop/ui/shop_dialogs.h"

#include <cmath>

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/glyphs.h"
#include "client/shop/checkout_presentation.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// The size is passed along because a string_view need not end in a null character.
QString shopDialogText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Panel texts (method names, addresses) are shown as written, never as markup.
QLabel* plainLabel(const QString& text, const char* name, const char* style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  setTextStyle(l, style);
  return l;
}

// The layout is installed on `content`, which then owns it; callers just add to it.
QVBoxLayout* dialogColumn(QWidget* content, int padding) {
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(padding, padding, padding, padding);
  column->setSpacing(12);
  return column;
}

// The icon at 32 px, decoded at the screen's pixel ratio and clipped with radius 8.
QPixmap roundedIcon(const QImage& image, qreal ratio) {
  // Works in device pixels: at a ratio of 1.5 the side is 48 and the corner radius 12.
  const int side = static_cast<int>(std::lround(32 * ratio));
  // Scales until the square is covered, keeping proportions, and the overhang is cropped evenly.
  // At ratio 1 a 200x100 image becomes 64x32 and is drawn at x = (32 - 64) / 2 = -16, losing 16
  // pixels on either side.
  const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  QPixmap out(side, side);
  // A new pixmap has undefined content, which would show in the corners outside the clip.
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, side, side), 8 * ratio, 8 * ratio);
  painter.setClipPath(clip);
  painter.drawImage(QPoint((side - scaled.width()) / 2, (side - scaled.height()) / 2), scaled);
  painter.end();
  // Set after painting, since the painter would otherwise scale the device-pixel coordinates used
  // above a second time. It makes the 48 pixel side count as 32 logical ones.
  out.setDevicePixelRatio(ratio);
  return out;
}

// Replaces the row's generic mark once the method's icon has loaded and decoded.
QCoro::Task<void> showMethodIcon(PaymentIconLoader icons, std::string url, QPointer<QLabel> mark, qreal ratio) {
  // The loader, the URL and the guarded label are parameters by value, so they live in the
  // coroutine's frame and do not depend on the row that started it.
  QCoro::Task<std::optional<std::string>> loading = icons(std::move(url));
  const std::optional<std::string> bytes = co_await std::move(loading);
  // The label may have been destroyed with its dialog during the wait; QPointer is null then.
  // Without bytes the generic mark simply stays.
  if (!bytes || !mark) co_return;
  QImage image;
  // The format is detected from the bytes themselves, not from the URL.
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size())) ||
      image.isNull()) {
    appLog("[Shop] payment icon not shown: not an image");
    co_return;
  }
  mark->setPixmap(roundedIcon(image, ratio));
}

// One tap target per method: its icon (or a generic payment mark), the displayed name and a chevron.
QPushButton* methodRow(const PaymentMethod& method, const AppLocalizations& texts, int index, QWidget* parent,
                       const PaymentIconLoader& icons = {}) {
  // The fallback is for display; the method's own name stays empty and its id is what identifies
  // it.
  const QString name = shopDialogText(method.name.empty() ? texts.unnamedPaymentMethod() : method.name);
  auto* row = new QPushButton(parent);
  // The index counts from 0 and the object name from 1: index 0 gives payment_method_1.
  row->setObjectName(QStringLiteral("payment_method_%1").arg(index + 1));
  row->setAccessibleName(name);
  setThemeRole(row, kRoleOutlined);
  row->setMinimumHeight(56);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 8, 16, 8);
  layout->setSpacing(14);
  const AppPalette palette = AppPalette::of();
  auto* mark = new QLabel(row);
  mark->setPixmap(glyphPixmap(Glyph::circle, toQColor(palette.textSecondary), 32, row->devicePixelRatioF()));
  mark->setObjectName(QStringLiteral("payment_method_icon_%1").arg(index + 1));
  // The mark, the text and the chevron lie on top of the button. Letting mouse events through
  // makes the whole row one click target.
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(mark);
  // Needs both a loader and an icon address. The picker in the checkout passes no loader, so its
  // rows keep the circle.
  if (icons && method.icon)
    spawnDetached(showMethodIcon(icons, *method.icon, QPointer<QLabel>(mark), row->devicePixelRatioF()), "payment icon");
  auto* text = new PlainTextLabel(name, 2, row);
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(text, 1);
  auto* chevron = new QLabel(row);
  // Painted once for the parent's layout direction at this moment, so that direction must be
  // settled before the row is made.
  chevron->setPixmap(glyphPixmap(Glyph::chevron, toQColor(palette.textMuted), 16, row->devicePixelRatioF(),
                                 parent->layoutDirection() == Qt::RightToLeft));
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(chevron);
  return row;
}

// The checkout's method list inside the insufficient-balance dialog: it loads when created (the
// checkout shares one request and keeps a non-empty list), then shows the methods, or why there
// are none with a retry.
class PaymentMethodPicker : public QWidget {
 public:
  // The page is held weakly, so an open list does not keep the checkout alive by itself. load()
  // comes last because it fills rows_.
  PaymentMethodPicker(std::weak_ptr<V2BoardOrderScreen> page, const AppLocalizations& texts,
                      std::function<void(const Json& id)> onChosen, QWidget* parent)
      : QWidget(parent), page_(std::move(page)), texts_(texts), onChosen_(std::move(onChosen)) {
    setObjectName(QStringLiteral("checkout_methods_list"));
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(10);
    load();
  }

  // Entry point for the first load and for the retry button. It swaps the rows for a loading line,
  // then leaves the request to run(), which ends in show().
  void load() {
    clear();
    rows_->addWidget(plainLabel(shopDialogText(texts_.checkoutLoading()), "checkout_methods_loading", "bodyMedium", this));
    spawnDetached(run(this, page_), "checkout payment methods");
  }

 private:
  // Static, with a guarded pointer in place of `this`, because the picker can be destroyed while
  // the request is pending.
  static QCoro::Task<void> run(QPointer<PaymentMethodPicker> self, std::weak_ptr<V2BoardOrderScreen> weak) {
    // Stays unset when the page is gone or the request throws, as opposed to an empty list, which
    // is a successful answer. show() words its message by this difference.
    std::optional<std::vector<PaymentMethod>> methods;
    // The strong reference lasts for this block, which keeps the page alive across the co_await
    // inside.
    if (auto page = weak.lock()) {
      try {
        QCoro::Task<std::vector<PaymentMethod>> loading = page->loadPaymentMethods();
        methods = co_await loading;
      } catch (...) {
      }
    }
    if (self) self->show(methods);
  }

  void clear() {
    // takeAt() hands over the layout item but not its widget, so the two are released separately:
    // the item at once, the widget later.
    while (QLayoutItem* item = rows_->takeAt(0)) {
      // Later: the retry button clears the list from inside its own click.
      if (QWidget* w = item->widget()) {
        // Deferred deletion leaves the widget visible until the event loop runs; hidden, it does
        // not overlap the new rows.
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
  }

  // Final step of a load. It replaces the loading line with the methods, or with a message and a
  // retry button when there is nothing to choose from.
  void show(const std::optional<std::vector<PaymentMethod>>& methods) {
    clear();
    if (methods && !methods->empty()) {
      for (std::size_t i = 0; i < methods->size(); ++i) {
        QPushButton* row = methodRow((*methods)[i], texts_, static_cast<int>(i), this);
        // Copied for the click handler, since the list belongs to run() and is gone by the time a
        // row is clicked.
        const Json id = (*methods)[i].idJson();
        connect(row, &QPushButton::clicked, this, [this, id] { onChosen_(id); });
        rows_->addWidget(row);
      }
      return;
    }
    // An empty answer says that there are no methods, an unset one that loading failed. Both offer
    // the retry.
    rows_->addWidget(plainLabel(shopDialogText(methods ? texts_.noPaymentMethods() : texts_.paymentMethodsLoadFailed()),
                                "checkout_methods_empty", "bodyMedium", this));
    auto* retry = new QPushButton(shopDialogText(texts_.retryButton()), this);
    retry->setObjectName(QStringLiteral("checkout_methods_retry"));
    setThemeRole(retry, kRoleText);
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    rows_->addWidget(retry);
  }

  std::weak_ptr<V2BoardOrderScreen> page_;
  const AppLocalizations& texts_;
  std::function<void(const Json& id)> onChosen_;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace

// Returns the method picked, or nothing if the dialog is closed without a choice or there is no
// widget to show it over. The dialog itself reports just a row index, which is resolved against
// the caller's list at the end.
QCoro::Task<std::optional<PaymentMethod>> showPaymentMethodChooser(QWidget* context, const AppLocalizations& texts,
                                                                   std::string amountText,
                                                                   std::vector<PaymentMethod> methods,
                                                                   PaymentIconLoader icons) {
  if (!context) co_return std::nullopt;
  // Decided once on opening, from the window and not from the context widget. A width equal to the
  // minimum already gets the centred dialog, and resizing later does not switch the form.
  const bool sheet = context->window()->width() < kChooserDialogMinimumWidth;
  const int windowHeight = context->window()->height();
  // `methods` is copied into the builder, not moved, because the list is indexed again after the
  // wait.
  AppDialogBuilder builder = [&texts, sheet, windowHeight, amountText, methods, icons](AppDialog& dialog) -> QWidget* {
    if (sheet) dialog.setPlacement(AppDialog::Placement::bottom);
    else dialog.setObjectName(QStringLiteral("payment_methods_dialog"));
    auto* box = new QFrame(&dialog);
    box->setObjectName(sheet ? QStringLiteral("payment_methods_sheet") : QStringLiteral("payment_methods_dialog_content"));
    if (!sheet) box->setMaximumWidth(520);
    // Leaves part of the window uncovered: at a height of 720 the sheet may take 590 pixels and
    // the dialog 561, both rounded down.
    box->setMaximumHeight(static_cast<int>(windowHeight * (sheet ? 0.82 : 0.78)));
    QVBoxLayout* column = dialogColumn(box, 20);
    auto* header = new QHBoxLayout();
    auto* title = plainLabel(shopDialogText(texts.paymentMethodLabel()), "payment_methods_title", "titleMedium", box);
    header->addWidget(title, 1);
    auto* close = new QPushButton(box);
    close->setObjectName(QStringLiteral("payment_methods_close"));
    close->setIcon(glyphIcon(Glyph::close, toQColor(AppPalette::of().textSecondary), 20));
    close->setToolTip(shopDialogText(texts.cancelButton()));
    close->setAccessibleName(shopDialogText(texts.cancelButton()));
    setThemeRole(close, kRoleText);
    // Ends the dialog without a value, which the caller receives as no choice.
    QObject::connect(close, &QPushButton::clicked, &dialog, [&dialog] { dialog.reject(); });
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(plainLabel(shopDialogText(texts.orderTotalLine(amountText)), "payment_methods_total", "bodyMedium", box));
    auto* scroll = new QScrollArea(box);
    scroll->setObjectName(QStringLiteral("payment_methods_list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    for (std::size_t i = 0; i < methods.size(); ++i) {
      QPushButton* row = methodRow(methods[i], texts, static_cast<int>(i), list, icons);
      // `i` is captured by value, so each row keeps its own index; by reference it would dangle
      // once the loop ends.
      QObject::connect(row, &QPushButton::clicked, &dialog, [&dialog, i] { dialog.closeWith(static_cast<int>(i)); });
      rows->addWidget(row);
    }
    scroll->setWidget(list);
    // The stretch gives the list the remaining height, so the title and the total stay in place
    // while a long list scrolls.
    column->addWidget(scroll, 1);
    return new AppDialogFrame(box, &dialog);
  };
  QCoro::Task<std::optional<int>> shown = showAppDialog<int>(context, std::move(builder));
  const std::optional<int> index = co_await shown;
  // The bounds are checked before the index is used; the sign comes first, as a negative value
  // would turn into a huge one in the cast.
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= methods.size()) co_return std::nullopt;
  co_return methods[static_cast<std::size_t>(*index)];
}

// Returns true when the user presses the confirm button and false however else the dialog ends.
// That is the user's word, not proof of payment. `openFailed` changes the message alone; the
// address is shown in both cases.
QCoro::Task<bool> showPaymentRedirectDialog(QWidget* context, const AppLocalizations& texts, std::string address,
                                            bool openFailed) {
  AppDialogBuilder builder = [&texts, address, openFailed](AppDialog& dialog) -> QWidget* {
    auto* content = new QWidget(&dialog);
    content->setObjectName(QStringLiteral("payment_redirect_dialog"));
    content->setMaximumWidth(460);
    QVBoxLayout* column = dialogColumn(content, 24);
    column->addWidget(plainLabel(shopDialogText(texts.paymentOpenedTitle()), "payment_redirect_title", "titleMedium", content));
    column->addWidget(plainLabel(shopDialogText(openFailed ? texts.paymentBrowserOpenFailedMessage() : texts.paymentBrowserOpenedMessage()),
                                 "payment_redirect_message", "bodyMedium", content));
    auto* addressLabel = new PlainTextLabel(shopDialogText(address), 3, content);
    addressLabel->setObjectName(QStringLiteral("payment_redirect_address"));
    // Lets the user select and copy the address, which matters most when the browser did not open.
    addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* addressBox = new QFrame(content);
    auto* boxLayout = new QVBoxLayout(addressBox);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    boxLayout->addWidget(addressLabel);
    setThemeRole(addressBox, kRoleCard);
    column->addWidget(addressBox);
    auto* confirm = new QPushButton(shopDialogText(texts.paymentOpenedConfirmButton()), content);
    confirm->setObjectName(QStringLiteral("payment_redirect_confirm"));
    setThemeRole(confirm, kRoleText);
    QObject::connect(confirm, &QPushButton::clicked, &dialog, [&dialog] { dialog.closeWith(true); });
    column->addWidget(confirm, 0, Qt::AlignRight);
    return new AppDialogFrame(content, &dialog);
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context, std::move(builder));
  const std::optional<bool> paid = co_await shown;
  co_return paid.value_or(false);
}

// Shows one progress dialog at a time: an earlier one is closed first, even when `context` is null
// and no new one follows. The caller does not wait for the dialog and ends it with close().
void ProgressDialogHandle::show(QWidget* context, const QString& line) {
  close();
  if (!context) return;
  // The builder stores the new dialog through this pointer, which is how close() finds it. The
  // handle must therefore still exist, at the same address, when the builder runs.
  QPointer<AppDialog>* slot = &dialog_;
  AppDialogBuilder builder = [slot, line](AppDialog& dialog) -> QWidget* {
    *slot = &dialog;
    QWidget* content = buildProgressDialogContent(dialog, line);
    content->setObjectName(QStringLiteral("shop_progress_dialog"));
    return content;
  };
  AppDialogOptions options;
  // A click beside the dialog must not end it while the work it stands for is still running.
  options.barrierDismissible = false;
  // The lambda captures nothing and receives the task as a parameter, so the task lives in the
  // coroutine's frame; captures would be lost with the temporary lambda.
  spawnDetached(
      [](QCoro::Task<std::optional<QVariant>> shown) -> QCoro::Task<void> { (void)co_await shown; }(
          showAppDialogValue(context, std::move(builder), options)),
      "shop progress dialog");
}

// Does nothing if no dialog is open or it has already been destroyed, so it can be called
// repeatedly.
void ProgressDialogHandle::close() {
  // reject() is refused by a dialog that is not dismissible.
  if (dialog_) dialog_->closeWith(QVariant());
  // The closed dialog may exist a little longer; forgetting it now keeps a second call from
  // closing it again.
  dialog_ = nullptr;
}

// Returns the JSON id of the chosen method, or nothing if the user cancels or if the context or
// the page is gone. The local `page` stays in the coroutine's frame and so holds the checkout
// until the dialog ends, while the picker gets a weak reference.
QCoro::Task<std::optional<Json>> CheckoutDialogsView::chooseMethod(double amount, std::optional<double> balance,
                                                                   std::optional<double> shortfall) {
  auto page = page_.lock();
  if (!context_ || !page) co_return std::nullopt;
  // A local reference, so that the builder captures the texts and not `this`.
  const AppLocalizations& texts = texts_;
  std::weak_ptr<V2BoardOrderScreen> weakPage = page;
  const std::string amountText = twoDecimals(amount);
  // An unknown balance is shown as "--", which keeps it apart from a balance of zero.
  const std::string balanceText = balance ? "¥" + twoDecimals(*balance) : "--";
  // A missing, zero or negative shortfall leaves its line out of the dialog.
  const std::optional<std::string> shortfallText =
      shortfall && *shortfall > 0 ? std::optional(twoDecimals(*shortfall)) : std::nullopt;
  AppDialogBuilder builder = [&texts, weakPage, amountText, balanceText, shortfallText](AppDialog& dialog) -> QWidget* {
    auto* content = new QWidget(&dialog);
    content->setObjectName(QStringLiteral("checkout_insufficient_dialog"));
    content->setMaximumWidth(520);
    QVBoxLayout* column = dialogColumn(content, 24);
    column->addWidget(plainLabel(shopDialogText(texts.insufficientBalanceTitle()), "checkout_insufficient_title", "titleMedium", content));
    column->addWidget(plainLabel(shopDialogText(texts.orderTotal(amountText)), "checkout_insufficient_amount", "bodyMedium", content));
    column->addWidget(plainLabel(shopDialogText(texts.currentBalance()) + QStringLiteral(": ") + shopDialogText(balanceText),
                                 "checkout_insufficient_balance", "bodyMedium", content));
    if (shortfallText)
      column->addWidget(plainLabel(shopDialogText(texts.balanceShortfall(*shortfallText)), "checkout_insufficient_shortfall",
                                   "bodyMedium", content));
    column->addWidget(plainLabel(shopDialogText(texts.chooseAPaymentMethod()), "checkout_methods_title", "titleSmall", content));
    // The dialog's result is a string, so the id travels as JSON text and is parsed again below.
    // That preserves its type: the number 1 travels as 1, the string "card" with its quotes.
    column->addWidget(new PaymentMethodPicker(
        weakPage, texts, [&dialog](const Json& id) { dialog.closeWith(QString::fromStdString(id.dump())); }, content));
    auto* cancel = new QPushButton(shopDialogText(texts.cancelButton()), content);
    cancel->setObjectName(QStringLiteral("checkout_insufficient_cancel"));
    setThemeRole(cancel, kRoleOutlined);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, [&dialog] { dialog.reject(); });
    column->addWidget(cancel);
    return new AppDialogFrame(content, &dialog);
  };
  QCoro::Task<std::optional<QString>> shown = showAppDialog<QString>(context_, std::move(builder));
  const std::optional<QString> chosen = co_await shown;
  // Must precede the parsing, as a cancelled dialog has no text to parse.
  if (!chosen) co_return std::nullopt;
  co_return Json::parse(chosen->toStdString());
}

// Asks whether the payment was made after its page has opened. The address is not used here.
// Cancelling, closing or a missing context all count as false.
QCoro::Task<bool> CheckoutDialogsView::paymentOpened(std::string) {
  if (!context_) co_return false;
  QCoro::Task<std::optional<bool>> shown =
      showConfirmDialog(context_, shopDialogText(texts_.paymentPageOpened()), shopDialogText(texts_.paymentPageOpenedInYourBrowser()),
                        Glyph::openLink, shopDialogText(texts_.paymentOpenedConfirmButton()), shopDialogText(texts_.cancelButton()));
  const std::optional<bool> confirmed = co_await shown;
  co_return confirmed.value_or(false);
}

// Resumes once the success dialog is closed, whichever way that happens; without a context it
// returns at once.
QCoro::Task<void> CheckoutDialogsView::paymentSuccess(std::string message) {
  if (!context_) co_return;
  const AppLocalizations& texts = texts_;
  AppDialogBuilder builder = [&texts, message](AppDialog& dialog) -> QWidget* {
    auto* content = new QWidget(&dialog);
    content->setObjectName(QStringLiteral("checkout_success_dialog"));
    content->setMinimumWidth(320);
    QVBoxLayout* column = dialogColumn(content, 24);
    auto* mark = new QLabel(content);
    mark->setPixmap(tintedGlyph(Glyph::successMark, toQColor(AppPalette::of().success), 56, 28, 0.12,
                                content->devicePixelRatioF()));
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addWidget(plainLabel(shopDialogText(texts.paymentSuccessful()), "checkout_success_title", "titleMedium", content));
    column->addWidget(plainLabel(shopDialogText(message), "checkout_success_message", "bodyMedium", content));
    // The value just ends the dialog; the result is discarded after the wait.
    auto* ok = new AppDialogButton(shopDialogText(texts.paymentCompleted()), [&dialog] { dialog.closeWith(true); }, true, false, content);
    ok->setObjectName(QStringLiteral("checkout_success_ok"));
    column->addWidget(ok);
    return new AppDialogFrame(content, &dialog);
  };
  QCoro::Task<std::optional<bool>> shown = showAppDialog<bool>(context_, std::move(builder));
  (void)co_await shown;
}

}  // namespace kq
