#pragma once
// The checkout's state and steps, without widgets: the fence restore at opening, the submission
// ("coupon.check", the fence, "plan.order"), paying from the balance or through a payment method's
// page, and the verification that settles the fence. The view in ui/ draws `state()` and forwards
// the user's actions; a page that is closed stops updating its state, but steps still running keep
// settling or recording fences so the stored fences stay right. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/in_flight_future.h"
#include "client/shop/checkout_result.h"
#include "client/shop/order_record.h"
#include "client/shop/payment_method.h"
#include "client/shop/plan.h"
#include "client/shop/plan_order_fence_record.h"

namespace kq {

class AppLocalizations;
class PlanOrderFence;

struct CheckoutInputs {
  Plan plan;
  std::optional<std::int64_t> currentPlanId;
  bool subscriptionActive = false;
  std::function<void()> onCompleted;
  std::function<void()> onOpenOrders;  // may be empty
  std::string airportScope;
  std::string accountScope;
};

// The checkout's three dialogs, awaited; the view shows them.
class CheckoutDialogs {
 public:
  virtual ~CheckoutDialogs() = default;
  // The chosen method's id, none when cancelled or dismissed.
  virtual QCoro::Task<std::optional<nlohmann::ordered_json>> chooseMethod(double amount, std::optional<double> balance,
                                                                         std::optional<double> shortfall) = 0;
  // True for the confirm button ("I've paid"), false for the other or a dismissal.
  virtual QCoro::Task<bool> paymentOpened(std::string orderId) = 0;
  virtual QCoro::Task<void> paymentSuccess(std::string message) = 0;
};

struct CheckoutServices {
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)> query;
  // The panel's capability map, none before it was fetched.
  std::function<std::optional<nlohmann::ordered_json>()> capabilities;
  std::function<QCoro::Task<nlohmann::ordered_json>()> loadUserInfo;
  std::function<QCoro::Task<bool>(std::string address)> launchPaymentPage;
  // The presented message and its diagnostic line of a restore error; empty when it presents none.
  std::function<std::string(std::exception_ptr)> presentRecoveryError;
  std::function<void(const std::string&)> debugLog;
  PlanOrderFence* fence = nullptr;
  CheckoutDialogs* dialogs = nullptr;
  const AppLocalizations* texts = nullptr;
};

struct CheckoutState {
  std::string coupon;
  bool busy = false;
  std::optional<std::string> statusMessage;
  bool statusIsError = false;
  bool blocked = false;
  bool orderSubmitted = false;
  bool fencesRestored = false;
  std::optional<PlanOrderFenceRecord> pendingFence;
  std::string selectedPeriod = "month_price";
  std::vector<PaymentMethod> paymentMethods;
  std::optional<double> balance;  // currency units
  bool balanceLoaded = false;
};

// The period keys the checkout offers for a plan, in order.
std::vector<std::string> offeredPeriods(const Plan& plan, std::optional<std::int64_t> currentPlanId,
                                        bool subscriptionActive);
// Cents; 0 when unset or not a period key.
std::int64_t periodPrice(const Plan& plan, const std::string& key);
// The panel's feature flag: false without a map or the name; FormatException for a non-boolean.
bool supportsFeature(const std::optional<nlohmann::ordered_json>& capabilities, const std::string& name);

class V2BoardOrderScreen : public std::enable_shared_from_this<V2BoardOrderScreen> {
 public:
  static std::shared_ptr<V2BoardOrderScreen> create(CheckoutInputs inputs, CheckoutServices services);
  V2BoardOrderScreen(const V2BoardOrderScreen&) = delete;
  V2BoardOrderScreen& operator=(const V2BoardOrderScreen&) = delete;

  const CheckoutState& state() const { return state_; }
  const CheckoutInputs& inputs() const { return inputs_; }
  void setChangedHandler(std::function<void()> handler) { changed_ = std::move(handler); }
  // The page went away: no state update from now on.
  void close() { shown_ = false; }
  bool shown() const { return shown_; }

  void setCoupon(std::string text) { state_.coupon = std::move(text); }
  void selectPeriod(std::string key);
  std::vector<std::string> periods() const;
  bool covered() const;
  bool orderCancelSupported() const;

  // Opening: the first period, then the loads and the fence restore, not awaited.
  void startCheckout();
  QCoro::Task<void> restoreSubmissionFence();
  QCoro::Task<void> loadBalanceAndPaymentMethods();
  QCoro::Task<std::vector<PaymentMethod>> loadPaymentMethods();
  void adoptCheckoutPaymentMethods(const std::vector<nlohmann::ordered_json>& items);
  QCoro::Task<void> submitOrder();
  QCoro::Task<void> createPayment(std::string orderId, nlohmann::ordered_json methodId);
  QCoro::Task<void> verifyPayment(std::string orderId);

  // The status text of a restored or conflicting record.
  std::string recoveryMessage(const std::optional<PlanOrderFenceRecord>& record, std::exception_ptr error) const;
  std::string describeCheckoutFailure(std::exception_ptr error) const;

 private:
  V2BoardOrderScreen(CheckoutInputs inputs, CheckoutServices services);
  QCoro::Task<void> loadBalance();
  QCoro::Task<PlanOrderFenceRecord> armSubmissionFence(std::string coupon);
  QCoro::Task<CheckoutResult> createPlanOrder(std::string period, std::string coupon, std::string attemptId);
  QCoro::Task<OrderRecord> fetchOrderDetail(std::string orderId);
  QCoro::Task<std::string> requestPaymentUrl(std::string orderId, nlohmann::ordered_json methodId);
  QCoro::Task<void> choosePaymentMethod(std::string orderId, double amount);
  QCoro::Task<void> showPaymentSuccess();
  QCoro::Task<bool> settleQuietly(std::string attemptId, const char* logPrefix);
  void update(const std::function<void(CheckoutState&)>& change);
  void log(const std::string& line) const;

  CheckoutInputs inputs_;
  CheckoutServices services_;
  CheckoutState state_;
  bool shown_ = true;
  std::function<void()> changed_;
  InFlightFuture<std::vector<PaymentMethod>> methodsLoad_;
};

}  // namespace kq
