#pragma once
// The order history's state and steps, without widgets: the list load (only the latest load may
// change the state), cancelling a pending order, and paying one: the methods, the chosen method's
// payment page in the browser, and the status check when the user says it is paid. One pay or
// cancel step per order at a time (`busyOrders`). The view in ui/ draws `state()` and shows the
// dialogs and notices through `OrderHistoryDialogs`; a page that is closed changes nothing and
// shows nothing any more. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/shop/order_record.h"
#include "client/shop/payment_method.h"

namespace kq {

class AppLocalizations;

enum class OrderHistoryNotice { success, warning, error };

// What the page shows over itself; the view owns the widgets.
class OrderHistoryDialogs {
 public:
  virtual ~OrderHistoryDialogs() = default;
  // The cancel confirmation: true when the user confirmed it.
  virtual QCoro::Task<bool> confirmCancel() = 0;
  // A progress dialog that is not dismissible, with a line under it when given; the step that
  // opened it closes it.
  virtual void showProgress(std::optional<std::string> line) = 0;
  virtual void closeProgress() = 0;
  // The chooser of a non-empty list of methods; none when it was closed.
  virtual QCoro::Task<std::optional<PaymentMethod>> chooseMethod(std::string amountText,
                                                                 std::vector<PaymentMethod> methods) = 0;
  // The payment dialog with the page's address: true for "I've paid", false for any dismissal.
  virtual QCoro::Task<bool> paymentRedirect(std::string address, bool openFailed) = 0;
  // An error notice gets its diagnostic line from the view unless it carries one.
  virtual void notify(OrderHistoryNotice kind, std::string text) = 0;
};

struct OrderHistoryServices {
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)> query;
  // The panel's capability map, none before it was fetched.
  std::function<std::optional<nlohmann::ordered_json>()> capabilities;
  // The launcher's external mode, then its default mode; true when one of them opened it.
  std::function<QCoro::Task<bool>(std::string address)> launchPaymentPage;
  // The message with the diagnostic line of the failure under the stage.
  std::function<std::string(std::exception_ptr error, const std::string& stage, const std::string& message)>
      withDiagnostic;
  std::function<void(const std::string&)> log;
  std::function<void()> onPaid;  // the payment of an order was confirmed
  OrderHistoryDialogs* dialogs = nullptr;
  const AppLocalizations* texts = nullptr;
};

struct OrderHistoryState {
  bool isLoading = true;
  std::optional<std::string> loadError;
  std::vector<OrderRecord> orders;
  std::int64_t loadGeneration = 0;
  std::set<std::string> busyOrders;
};

class OrderHistoryPage : public std::enable_shared_from_this<OrderHistoryPage> {
 public:
  static std::shared_ptr<OrderHistoryPage> create(OrderHistoryServices services);
  OrderHistoryPage(const OrderHistoryPage&) = delete;
  OrderHistoryPage& operator=(const OrderHistoryPage&) = delete;

  const OrderHistoryState& state() const { return state_; }
  void setChangedHandler(std::function<void()> handler) { changed_ = std::move(handler); }
  void close() { shown_ = false; }
  bool shown() const { return shown_; }

  // Starts the first load, not awaited.
  void start();
  QCoro::Task<void> load();
  QCoro::Task<void> cancelOrder(std::string tradeNo);
  QCoro::Task<void> payOrder(OrderRecord record);
  QCoro::Task<void> payOrderWith(std::string tradeNo, nlohmann::ordered_json methodId, std::string name);
  QCoro::Task<void> verifyOrderPayment(std::string tradeNo);
  // The panel cancels unpaid orders; a malformed flag offers nothing.
  bool cancelOffered() const;

 private:
  explicit OrderHistoryPage(OrderHistoryServices services);
  void update(const std::function<void(OrderHistoryState&)>& change);
  void setBusy(const std::string& tradeNo, bool busy);

  OrderHistoryServices services_;
  OrderHistoryState state_;
  bool shown_ = true;
  std::function<void()> changed_;
};

// The text form of "trade_no": a text as it is, a number in digits, "" for anything else.
std::string tradeNumberText(const OrderRecord& record);
std::string orderStatusText(OrderStatus status, const AppLocalizations& texts);
// The label of a period key (trimmed, lower-cased), "" for an unknown one.
std::string orderPeriodLabel(const std::string& key, const AppLocalizations& texts);
// Plan name and period label joined by " · ", the one that is there, else the status text.
std::string orderCardTitle(const OrderRecord& record, const AppLocalizations& texts);

}  // namespace kq
