/*
 * Runs the order history: loading the list, cancelling an order, paying one and checking whether
 * the payment arrived. State changes go through `update` or `setBusy`, which notify the view while
 * the page is shown. An order number in `busyOrders` blocks a second action on that order. Paying
 * runs from the method chooser to the payment page and on to verification, which ends in a reload.
 * The coroutines hold a shared pointer to the page, so after a wait they ask whether it is still
 * shown, not whether it exists.
 */
#include "client/shop/order_history_page.h"


#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/shop/load_failure_text.h"
#include "client/shop/order_requests.h"
#include "client/shop/payment_url.h"
#include "client/shop/v2board_order_screen.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Text is returned without quotes, which `dump` would add; null gives an empty string, so a null
// plan name counts as no name.
std::string textForm(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// Accepts a number as well as text: 1001 becomes "1001". Other types, or a record that is not an
// object, give an empty string, which `payOrder` refuses.
std::string tradeNumberText(const OrderRecord& record) {
  const Json value = record.is_object() ? record.value("trade_no", Json()) : Json();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

std::string orderStatusText(OrderStatus status, const AppLocalizations& t) {
  switch (status) {
    case OrderStatus::pending: return std::string(t.orderStatusPending());
    case OrderStatus::processing: return std::string(t.orderStatusProcessing());
    case OrderStatus::cancelled: return std::string(t.orderStatusCancelled());
    case OrderStatus::completed: return std::string(t.orderStatusCompleted());
    case OrderStatus::discounted: return std::string(t.orderStatusDiscounted());
  }
  return {};
}

// Takes the key with or without its `_price` ending, trimmed and lower-cased, so " Month_Price "
// is read as a month. An unknown key gives an empty string, which `orderCardTitle` takes as no
// period.
std::string orderPeriodLabel(const std::string& key, const AppLocalizations& t) {
  const std::string k = toLowerAscii(trimmed(key));
  if (k == "month" || k == "month_price") return std::string(t.orderPeriodMonth());
  if (k == "quarter" || k == "quarter_price") return std::string(t.orderPeriodQuarter());
  if (k == "half_year" || k == "half_year_price") return std::string(t.orderPeriodHalfYear());
  if (k == "year" || k == "year_price") return std::string(t.orderPeriodYear());
  if (k == "two_year" || k == "two_year_price") return std::string(t.orderPeriodTwoYears());
  if (k == "three_year" || k == "three_year_price") return std::string(t.orderPeriodThreeYears());
  if (k == "onetime" || k == "onetime_price" || k == "one_time") return std::string(t.orderPeriodOneTime());
  if (k == "reset" || k == "reset_price") return std::string(t.periodTrafficReset());
  return {};
}

// Uses whichever of plan name and period is present, joined by a dot if both are, and the status
// if neither is. `record` must be a JSON object, since `value` throws on other types.
std::string orderCardTitle(const OrderRecord& record, const AppLocalizations& t) {
  const Json plan = record.value("plan", Json());
  const std::string name = plan.is_object() ? textForm(plan.value("name", Json())) : std::string();
  const std::string period = orderPeriodLabel(textForm(record.value("period", Json())), t);
  if (!name.empty() && !period.empty()) return name + " · " + period;
  if (!name.empty()) return name;
  if (!period.empty()) return period;
  return orderStatusText(orderStatusOf(record), t);
}

// Pages have to be owned by a shared pointer from the start, as the coroutines call
// `shared_from_this`.
std::shared_ptr<OrderHistoryPage> OrderHistoryPage::create(OrderHistoryServices services) {
  return std::shared_ptr<OrderHistoryPage>(new OrderHistoryPage(std::move(services)));
}

OrderHistoryPage::OrderHistoryPage(OrderHistoryServices services) : services_(std::move(services)) {}

// After the page went, the change is skipped as well as the notice, so late results leave the
// state as it was.
void OrderHistoryPage::update(const std::function<void(OrderHistoryState&)>& change) {
  if (!shown_) return;
  change(state_);
  if (changed_) changed_();
}

void OrderHistoryPage::setBusy(const std::string& tradeNo, bool busy) {
  if (busy) {
    update([&](OrderHistoryState& s) { s.busyOrders.insert(tradeNo); });
    return;
  }
  // Cleared even after the page went away, so the set never keeps a stale entry.
  state_.busyOrders.erase(tradeNo);
  if (shown_ && changed_) changed_();
}

// A failure while reading the capabilities hides the cancel action instead of reaching the view.
bool OrderHistoryPage::cancelOffered() const {
  try {
    return supportsFeature(services_.capabilities ? services_.capabilities() : std::nullopt, "order_cancel");
  } catch (...) {
    return false;
  }
}

void OrderHistoryPage::start() { spawnDetached(load(), "order history load"); }

// Loads may overlap, for instance after a cancellation during a slow first load. If load 1 is
// still waiting when load 2 raises the generation to 2, the answer to load 1 is dropped, and so
// are its error and its end of loading.
QCoro::Task<void> OrderHistoryPage::load() {
  // Keeps the page alive until the coroutine ends, even if its owner lets go during a wait.
  auto self = shared_from_this();
  const std::int64_t generation = ++state_.loadGeneration;
  update([](OrderHistoryState& s) {
    s.isLoading = true;
    s.loadError.reset();
  });
  const auto latest = [this, generation] { return shown_ && state_.loadGeneration == generation; };
  try {
    const Json data = co_await services_.query("order.list", Json::object());
    std::vector<OrderRecord> orders = readOrderList(data);
    if (latest()) update([&](OrderHistoryState& s) { s.orders = std::move(orders); });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (latest()) {
      if (services_.log) services_.log("[OrderHistoryPage] Load error: " + errorText(error));
      const std::string text = describeOrderLoadFailure(error, *services_.texts);
      std::string shown = services_.withDiagnostic ? services_.withDiagnostic(error, "order-list", text) : text;
      update([&](OrderHistoryState& s) { s.loadError = std::move(shown); });
    }
  }
  // A superseded load must not clear the flag, because the newer one is still running.
  if (latest()) update([](OrderHistoryState& s) { s.isLoading = false; });
}

QCoro::Task<void> OrderHistoryPage::cancelOrder(std::string tradeNo) {
  auto self = shared_from_this();
  const bool confirmed = co_await services_.dialogs->confirmCancel();
  // The order may have become busy while the dialog was open, so this is tested after the answer,
  // not before the question.
  if (!confirmed || !shown_ || state_.busyOrders.count(tradeNo)) co_return;
  setBusy(tradeNo, true);
  const AppLocalizations& t = *services_.texts;
  try {
    (void)co_await services_.query("order.cancel", orderIdParams(tradeNo));
    if (shown_) {
      services_.dialogs->notify(OrderHistoryNotice::success, std::string(t.orderCancelled()));
      // Not awaited: the order is released below without waiting for the new list.
      spawnDetached(load(), "order history load");
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (shown_) {
      // The panel's own message comes first; the generic text stands in when there is none.
      std::string message = panelErrorMessage(error);
      if (message.empty()) message = std::string(t.cancelOrderFailed());
      services_.dialogs->notify(OrderHistoryNotice::error, services_.withDiagnostic
                                                               ? services_.withDiagnostic(error, "order-cancel", message)
                                                               : message);
    }
  }
  // Reached after success and failure alike, and also when the page is gone, so the order does not
  // stay blocked.
  setBusy(tradeNo, false);
}

// Prepares the payment: checks the record, fetches the methods and lets the user choose. Without
// an order number or a displayable amount it stops before a request is made.
QCoro::Task<void> OrderHistoryPage::payOrder(OrderRecord record) {
  auto self = shared_from_this();
  const AppLocalizations& t = *services_.texts;
  const std::string tradeNo = tradeNumberText(record);
  const std::string amount = formatOrderAmount(record.value("total_amount", Json()));
  if (tradeNo.empty() || amount == "--") {
    services_.dialogs->notify(OrderHistoryNotice::error, std::string(t.requestFailed()));
    co_return;
  }
  if (state_.busyOrders.count(tradeNo)) co_return;
  setBusy(tradeNo, true);
  services_.dialogs->showProgress(std::nullopt);
  // Stays empty if the request or the reading fails, which keeps that case apart from a panel that
  // offers no methods. The two get different notices below.
  std::optional<std::vector<PaymentMethod>> methods;
  try {
    const Json data = co_await services_.query("pay.methods", Json::object());
    methods = readPaymentMethods(paymentMethodItems(data));
  } catch (...) {
  }
  // The chooser is not part of the step: the order leaves `busyOrders` while it is open.
  setBusy(tradeNo, false);
  if (!shown_) co_return;
  services_.dialogs->closeProgress();
  if (!methods) {
    services_.dialogs->notify(OrderHistoryNotice::error, std::string(t.paymentMethodsLoadFailed()));
    co_return;
  }
  if (methods->empty()) {
    services_.dialogs->notify(OrderHistoryNotice::warning, std::string(t.noPaymentMethods()));
    co_return;
  }
  const std::optional<PaymentMethod> chosen = co_await services_.dialogs->chooseMethod(amount, std::move(*methods));
  // No choice means the user backed out, so the payment ends without a notice.
  if (!chosen || !shown_) co_return;
  const std::string name = chosen->name.empty() ? std::string(t.unnamedPaymentMethod()) : chosen->name;
  co_await payOrderWith(tradeNo, chosen->idJson(), name);
}

// The panel's answer decides the rest: a usable address opens the payment page, an empty one means
// there is nothing to open and leads straight to verification, and other text is an error.
QCoro::Task<void> OrderHistoryPage::payOrderWith(std::string tradeNo, Json methodId, std::string name) {
  auto self = shared_from_this();
  const AppLocalizations& t = *services_.texts;
  // Tested again because `payOrder` released the order while the chooser was open, and another
  // action may have taken it.
  if (state_.busyOrders.count(tradeNo)) co_return;
  setBusy(tradeNo, true);
  services_.dialogs->showProgress(t.startingPaymentVia(name));
  // Tells the catch block whether the progress dialog still needs closing; an invalid address is
  // found after it was closed.
  bool progressOpen = true;
  bool verifyNow = false;
  std::optional<std::pair<std::string, bool>> redirect;  // the address and whether opening it failed
  try {
    Json params = payParams(tradeNo, methodId);
    const Json data = co_await services_.query("plan.pay", std::move(params));
    const std::string answer = paymentUrlOf(data);
    if (shown_) {
      services_.dialogs->closeProgress();
      progressOpen = false;
      const std::optional<QUrl> url = parsePaymentUrl(answer);
      // Caught by the handler below, so a malformed address is reported like a failed request.
      if (!url && !answer.empty()) throw FormatException("invalid payment redirect URL");
      if (!url) {
        verifyNow = true;  // the panel settled the order without a payment page
      } else {
        const std::string address = url->toString(QUrl::FullyEncoded).toStdString();
        const bool opened = co_await services_.launchPaymentPage(address);
        // Recorded even if the browser could not be opened: the dialog still gets the address,
        // along with the fact that opening failed.
        if (shown_) redirect.emplace(address, !opened);
      }
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (shown_) {
      if (progressOpen) services_.dialogs->closeProgress();
      std::string message = panelErrorMessage(error);
      if (message.empty()) message = std::string(t.paymentFailedFallback());
      services_.dialogs->notify(OrderHistoryNotice::error, message);
    }
  }
  // Runs outside the try block, so trouble during verification is not reported as a failed
  // payment. The order is still busy here, unlike in the verification after the dialog.
  if (verifyNow) co_await verifyOrderPayment(tradeNo);
  setBusy(tradeNo, false);
  // The payment dialog is not part of the step either: the order can be acted on meanwhile.
  if (redirect && shown_) {
    const bool paid = co_await services_.dialogs->paymentRedirect(redirect->first, redirect->second);
    // The user's word that the payment was made is not taken as proof; the panel is asked for the
    // order's status.
    if (paid && shown_) co_await verifyOrderPayment(tradeNo);
  }
}

// Asks for the order's current status and reports the outcome. A failed request is logged and
// counts as unconfirmed, so the user hears that the result is unknown, not that the payment
// failed.
QCoro::Task<void> OrderHistoryPage::verifyOrderPayment(std::string tradeNo) {
  auto self = shared_from_this();
  const AppLocalizations& t = *services_.texts;
  bool paid = false;
  try {
    const Json data = co_await services_.query("order.detail", orderIdParams(tradeNo));
    paid = isPaidStatus(orderStatusOf(readOrderDetail(data)));
  } catch (...) {
    if (services_.log) services_.log("[OrderHistoryPage] Payment verification failed: " + errorText(std::current_exception()));
  }
  if (!shown_) co_return;
  if (paid) {
    services_.dialogs->notify(OrderHistoryNotice::success, std::string(t.paymentSucceeded()));
    if (services_.onPaid) services_.onPaid();
  } else {
    services_.dialogs->notify(OrderHistoryNotice::warning, std::string(t.submissionResultUnknown()));
  }
  // The list is reloaded whether or not the payment was confirmed, so the order's card shows the
  // panel's present status.
  co_await load();
}

}  // namespace kq
