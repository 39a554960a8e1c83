/*
 * Runs a plan purchase from opening the page to the paid order, as state changes that a view
 * listens to. Opening starts the balance, payment method and fence loads; submitting waits for the
 * fence restore, then checks the coupon, arms the fence, creates the order and pays from the
 * balance or by a chosen method. The fence is stored before the order request, so an attempt whose
 * answer is lost is found again at the next opening. State normally changes through update, which
 * does nothing once the page is closed; facts that must survive closing are written directly.
 */
#include "client/shop/v2board_order_screen.h"

#include <algorithm>
#include <cmath>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/shop/load_failure_text.h"
#include "client/shop/order_requests.h"
#include "client/shop/payment_url.h"
#include "client/shop/plan_order_fence.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// offeredPeriods walks this list in order, and startCheckout preselects the first hit. The reset
// and fixed-shop prices are absent because they have conditions of their own.
const char* const kPeriodKeys[] = {"month_price",    "quarter_price",    "half_year_price", "year_price",
                                   "two_year_price", "three_year_price", "onetime_price"};

// Request parameters are built outside the coroutines: g++ 12 loses brace-initialised JSON lists
// in coroutine frames.
Json orderParams(std::int64_t planId, const std::string& period, const std::string& coupon,
                 const std::string& attemptId) {
  // An empty coupon or attempt id is left out, not sent as an empty string. The attempt id travels
  // as operation_id, which is what a replay after a lost answer repeats.
  Json p = Json::object();
  p["pid"] = planId;
  p["period"] = period;
  if (!coupon.empty()) p["coupon"] = coupon;
  if (!attemptId.empty()) p["operation_id"] = attemptId;
  return p;
}

Json couponParams(const std::string& code, std::int64_t planId) {
  Json p = Json::object();
  p["code"] = code;
  p["pid"] = planId;
  return p;
}

// Anything but a true boolean counts as no. This is milder than supportsFeature, which throws on a
// value of the wrong type: a doubtful answer here must simply not lead to a second order request.
bool idempotentOrders(const std::optional<Json>& caps) {
  if (!caps || !caps->is_object()) return false;
  auto it = caps->find("plan_order_idempotency");
  return it != caps->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Lists the keys that may be bought. A plan with month 3050 and year 30000 gives month_price and
// year_price; an unset or zero price drops its period. A fixed-shop plan offers its single key or
// nothing, and there a price of 0 is allowed.
std::vector<std::string> offeredPeriods(const Plan& plan, std::optional<std::int64_t> currentPlanId,
                                        bool subscriptionActive) {
  if (plan.isFixedShop()) {
    if (plan.fixedPrice && *plan.fixedPrice >= 0) return {"fixed_shop"};
    return {};
  }
  std::vector<std::string> out;
  for (const char* key : kPeriodKeys) {
    const std::int64_t price = periodPrice(plan, key);
    if (price > 0) out.push_back(key);
  }
  // A reset is offered only on the plan the user already holds and only while it is active. Unlike
  // the regular periods it may cost 0.
  if (plan.id > 0 && currentPlanId == plan.id && subscriptionActive && plan.resetPrice && *plan.resetPrice >= 0)
    out.push_back("reset_price");
  return out;
}

// Gives cents. An unknown key and an unset price both give 0, which looks like a free period, so
// submitOrder checks the key against offeredPeriods first.
std::int64_t periodPrice(const Plan& plan, const std::string& key) {
  const std::optional<std::int64_t>* field = nullptr;
  if (key == "month_price") field = &plan.monthPrice;
  else if (key == "quarter_price") field = &plan.quarterPrice;
  else if (key == "half_year_price") field = &plan.halfYearPrice;
  else if (key == "year_price") field = &plan.yearPrice;
  else if (key == "two_year_price") field = &plan.twoYearPrice;
  else if (key == "three_year_price") field = &plan.threeYearPrice;
  else if (key == "onetime_price") field = &plan.onetimePrice;
  else if (key == "reset_price") field = &plan.resetPrice;
  else if (key == "fixed_shop") field = &plan.fixedPrice;
  return field && *field ? **field : 0;
}

// A missing capability means no, but a value that is not a boolean throws. Callers must expect
// that: the fence restore turns it into a blocked page, and arming turns it into a failed request.
bool supportsFeature(const std::optional<Json>& capabilities, const std::string& name) {
  if (!capabilities || !capabilities->is_object()) return false;
  auto it = capabilities->find(name);
  if (it == capabilities->end()) return false;
  if (!it->is_boolean()) throw FormatException("capability " + name + " is not a boolean");
  return it->get<bool>();
}

// The page must be owned by a shared_ptr, because its coroutines call shared_from_this to stay
// alive across their waits.
std::shared_ptr<V2BoardOrderScreen> V2BoardOrderScreen::create(CheckoutInputs inputs, CheckoutServices services) {
  return std::shared_ptr<V2BoardOrderScreen>(new V2BoardOrderScreen(std::move(inputs), std::move(services)));
}

V2BoardOrderScreen::V2BoardOrderScreen(CheckoutInputs inputs, CheckoutServices services)
    : inputs_(std::move(inputs)), services_(std::move(services)) {}

// The one way to change state and tell the view. After closing it drops the change as well as the
// notice, so a value needed later must be written to state_ directly. The callback may close the
// page, which is why callers test shown_ again afterwards.
void V2BoardOrderScreen::update(const std::function<void(CheckoutState&)>& change) {
  if (!shown_) return;
  change(state_);
  if (changed_) changed_();
}

void V2BoardOrderScreen::log(const std::string& line) const {
  appLog(line);
  if (services_.debugLog) services_.debugLog(line);
}

std::vector<std::string> V2BoardOrderScreen::periods() const {
  return offeredPeriods(inputs_.plan, inputs_.currentPlanId, inputs_.subscriptionActive);
}

// Takes any key; submitOrder is where a period that is not offered gets refused.
void V2BoardOrderScreen::selectPeriod(std::string key) {
  update([&](CheckoutState& s) { s.selectedPeriod = std::move(key); });
}

// Compares whole cents: a price of 3050 against a balance of 10.00 is 3050 <= 1000, so not
// covered. An unknown balance never covers.
bool V2BoardOrderScreen::covered() const {
  return state_.balance &&
         periodPrice(inputs_.plan, state_.selectedPeriod) <= wholeCents(*state_.balance);
}

bool V2BoardOrderScreen::orderCancelSupported() const {
  return supportsFeature(services_.capabilities ? services_.capabilities() : std::nullopt, "order_cancel");
}

std::string V2BoardOrderScreen::describeCheckoutFailure(std::exception_ptr error) const {
  return describeLoadFailure(error, *services_.texts, std::string(services_.texts->requestFailed()));
}

// An attempt with an order id is a pending order the user can look up. Without one the outcome is
// unknown, and the presented error, if not blank, follows on a second line.
std::string V2BoardOrderScreen::recoveryMessage(const std::optional<PlanOrderFenceRecord>& record,
                                                std::exception_ptr error) const {
  const auto& t = *services_.texts;
  if (record && !record->orderId.empty()) return std::string(t.pendingOrderExists());
  std::string text(t.submissionResultUnknown());
  if (error && services_.presentRecoveryError) {
    const std::string presented = trimmed(services_.presentRecoveryError(error));
    if (!presented.empty()) text += "\n" + presented;
  }
  return text;
}

// Sets the period without notifying, so a view is best built after this call. With nothing
// offered, month_price merely fills the field and submitOrder still refuses it. The two loads run
// independently, and submitting stays closed until the fence restore ends.
void V2BoardOrderScreen::startCheckout() {
  const auto offered = periods();
  state_.selectedPeriod = offered.empty() ? "month_price" : offered.front();
  spawnDetached(loadBalanceAndPaymentMethods(), "checkout loads");
  spawnDetached(restoreSubmissionFence(), "checkout fence restore");
}

// --- requests ---

QCoro::Task<CheckoutResult> V2BoardOrderScreen::createPlanOrder(std::string period, std::string coupon,
                                                                std::string attemptId) {
  // The arguments are taken by value so that they live in the coroutine frame; references could
  // dangle while the query is pending.
  Json params = orderParams(inputs_.plan.id, period, coupon, attemptId);
  const Json data = co_await services_.query("plan.order", std::move(params));
  co_return CheckoutResult::fromJson(data);
}

QCoro::Task<OrderRecord> V2BoardOrderScreen::fetchOrderDetail(std::string orderId) {
  const Json data = co_await services_.query("order.detail", orderIdParams(orderId));
  co_return readOrderDetail(data);
}

// An empty address is a valid result: callers then check the order instead of opening a page.
QCoro::Task<std::string> V2BoardOrderScreen::requestPaymentUrl(std::string orderId, Json methodId) {
  const Json data = co_await services_.query("plan.pay", payParams(orderId, std::move(methodId)));
  co_return paymentUrlOf(data);
}

// --- balance and methods ---

QCoro::Task<void> V2BoardOrderScreen::loadBalance() {
  auto self = shared_from_this();
  std::optional<double> balance;
  std::exception_ptr error;
  try {
    const Json info = co_await services_.loadUserInfo();
    // The panel sends cents and the state holds currency units: 1000 becomes 10.00, and 1000.6
    // rounds to 1001 and becomes 10.01. A missing or non-numeric balance stays unknown.
    if (info.is_object() && info.contains("balance") && info["balance"].is_number())
      balance = static_cast<double>(std::llround(info["balance"].get<double>())) / 100.0;  // a cent's fraction rounds
  } catch (...) {
    error = std::current_exception();
  }
  if (error) log("[V2BoardOrderScreen] Load user balance error: " + errorText(error));
  // balanceLoaded is set after a failure too, so that an unknown balance can be told from one
  // still loading.
  update([&](CheckoutState& s) {
    s.balance = balance;
    s.balanceLoaded = true;
  });
}

// Methods already in the state are returned without a request. Errors go to the caller.
QCoro::Task<std::vector<PaymentMethod>> V2BoardOrderScreen::loadPaymentMethods() {
  if (!state_.paymentMethods.empty()) co_return std::vector<PaymentMethod>(state_.paymentMethods);
  auto self = shared_from_this();
  // The load is handed to methodsLoad_, which belongs to the page, so a strong pointer in the
  // lambda could make the page keep itself alive.
  std::weak_ptr<V2BoardOrderScreen> weak = self;
  auto load = [weak]() -> QCoro::Task<std::vector<PaymentMethod>> {
    // This local holds the page during the query and frees the code after the wait from reading
    // the lambda's capture.
    auto page = weak.lock();
    if (!page) co_return std::vector<PaymentMethod>{};
    const Json data = co_await page->services_.query("pay.methods", Json::object());
    std::vector<PaymentMethod> fresh = readPaymentMethods(paymentMethodItems(data));
    // An order's answer may have filled the list while this query ran, so an empty reply must not
    // wipe it; the stored list is returned instead.
    if (!fresh.empty() || page->state_.paymentMethods.empty())
      page->update([&](CheckoutState& s) { s.paymentMethods = fresh; });
    if (fresh.empty() && !page->state_.paymentMethods.empty())
      co_return std::vector<PaymentMethod>(page->state_.paymentMethods);
    co_return fresh;
  };
  co_return co_await InFlightFuture<std::vector<PaymentMethod>>::run(methodsLoad_, std::move(load));
}

QCoro::Task<void> V2BoardOrderScreen::loadBalanceAndPaymentMethods() {
  auto self = shared_from_this();
  // Logs a failure and ends normally, so missing methods do not spoil the balance load; choosing a
  // method comes later.
  auto quietMethods = [](std::shared_ptr<V2BoardOrderScreen> page) -> QCoro::Task<void> {
    std::exception_ptr error;
    try {
      (void)co_await page->loadPaymentMethods();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) page->log("[V2BoardOrderScreen] Load payment methods error: " + errorText(error));
  };
  // A QCoro task starts when it is called, so both requests are under way before the first is
  // awaited.
  auto balance = loadBalance();
  auto methods = quietMethods(self);
  co_await balance;
  co_await methods;
}

// Takes the methods sent along with a new order. An empty list keeps what is there, and once the
// page is closed the state is written directly because update would drop it.
void V2BoardOrderScreen::adoptCheckoutPaymentMethods(const std::vector<Json>& items) {
  if (items.empty()) return;
  std::vector<PaymentMethod> methods = readPaymentMethods(items);
  if (shown_)
    update([&](CheckoutState& s) { s.paymentMethods = std::move(methods); });
  else
    state_.paymentMethods = std::move(methods);
}

// --- fences ---

QCoro::Task<bool> V2BoardOrderScreen::settleQuietly(std::string attemptId, const char* logPrefix) {
  // Reports a failed clear by returning false and logging it, so a storage error cannot turn a
  // paid order into a failed purchase. Callers forget their pending fence only on true.
  std::exception_ptr error;
  try {
    // No fence left counts as cleared too.
    (void)co_await services_.fence->settle(inputs_.airportScope, inputs_.accountScope, attemptId, inputs_.plan.id);
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  log(std::string(logPrefix) + errorText(error));
  co_return false;
}

// Decides whether an earlier attempt for this account and plan still stands in the way. It looks
// up the fence, replays an attempt without an order id if the panel allows that, checks the
// order's status, and only then writes the state in one update.
QCoro::Task<void> V2BoardOrderScreen::restoreSubmissionFence() {
  auto self = shared_from_this();
  PlanOrderFence& fence = *services_.fence;
  std::optional<PlanOrderFenceRecord> record;
  bool completed = false;
  bool restoreFailed = false;
  std::exception_ptr firstError;
  std::exception_ptr escaped;
  try {
    record = co_await fence.lookup(inputs_.airportScope, inputs_.accountScope, inputs_.plan.id);
    // Without cancelling, an old attempt must not lock the user out, so the fence is dropped. The
    // record is forgotten for this page even if clearing the storage fails.
    if (record && !orderCancelSupported()) {
      (void)co_await settleQuietly(record->attemptId, "[V2BoardOrderScreen] Cleared non-blocking SSP fence failed: ");
      record.reset();
    }
    // No order id means the answer was lost. The panel must declare idempotent orders before the
    // request is repeated; otherwise a repeat could create a second order. Capabilities are known
    // to be set here, or the branch above would have removed the record.
    if (record && record->orderId.empty() && idempotentOrders(services_.capabilities())) {
      std::exception_ptr error;
      try {
        // Uses the period, coupon and attempt id of the record, not the page's current choice, so
        // the panel can recognise the same operation.
        const CheckoutResult replay = co_await createPlanOrder(record->period, record->couponCode, record->attemptId);
        if (replay.paid) {
          (void)co_await fence.settle(inputs_.airportScope, inputs_.accountScope, record->attemptId, inputs_.plan.id);
          completed = true;
          record.reset();
        } else if (!replay.oid.empty()) {
          // Storing the id also leads into the next block, which checks this order's status. A
          // reply that is neither paid nor has an id leaves the record as it is, and the page ends
          // up blocked.
          record = co_await fence.recordOrderId(inputs_.airportScope, inputs_.accountScope, record->attemptId,
                                                replay.oid, inputs_.plan.id);
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        log("[V2BoardOrderScreen] Idempotent order recovery failed: " + errorText(error));
        firstError = error;
      }
    }
    // Covers an id found in storage as well as one just recorded by the replay.
    if (record && !record->orderId.empty()) {
      std::exception_ptr error;
      try {
        const OrderRecord order = co_await fetchOrderDetail(record->orderId);
        const OrderStatus status = orderStatusOf(order);
        // A cancelled or paid order is finished and its fence can go. After a cancelled one the
        // page is free for a new order; any other status keeps the record.
        if (status == OrderStatus::cancelled || isPaidStatus(status)) {
          completed = isPaidStatus(status);
          (void)co_await fence.settle(inputs_.airportScope, inputs_.accountScope, record->attemptId, inputs_.plan.id);
          record.reset();
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        log("[V2BoardOrderScreen] Existing order verification failed: " + errorText(error));
        if (!firstError) firstError = error;
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Reached when the lookup itself or the capability check throws. Nothing is then known about
  // earlier attempts, so the page blocks rather than risk a double order. An earlier error keeps
  // its place as the one shown.
  if (escaped) {
    restoreFailed = true;
    if (!firstError) firstError = escaped;
    log("[V2BoardOrderScreen] Submission fence restore failed: " + errorText(escaped));
  }
  if (!shown_) co_return;
  const auto& t = *services_.texts;
  // An unknown outcome blocks the page with an error; a known order or a finished payment counts
  // as submitted, without one. With none of these the page stays open for ordering. fencesRestored
  // is set in each case, since submitOrder waits for it.
  update([&](CheckoutState& s) {
    s.pendingFence = record;
    s.fencesRestored = true;
    if (restoreFailed || (record && record->orderId.empty())) {
      s.blocked = true;
      s.statusMessage = recoveryMessage(record, firstError);
      s.statusIsError = true;
    } else if (record) {
      s.orderSubmitted = true;
      s.statusMessage = std::string(t.pendingOrderExists());
      s.statusIsError = false;
    } else if (completed) {
      s.orderSubmitted = true;
      s.statusMessage = std::string(t.paymentCompleted());
      s.statusIsError = false;
    }
  });
  // shown_ is read again because the update just made may have closed the page.
  if (completed && shown_ && inputs_.onCompleted) inputs_.onCompleted();
}

// Stores the attempt before the order is sent. An active fence is passed on to the caller when the
// panel supports cancelling; otherwise the old one is cleared and arming is tried once more.
QCoro::Task<PlanOrderFenceRecord> V2BoardOrderScreen::armSubmissionFence(std::string coupon) {
  PlanOrderFence& fence = *services_.fence;
  std::optional<PlanOrderFenceRecord> stale;
  try {
    co_return co_await fence.arm(inputs_.airportScope, inputs_.accountScope, coupon, state_.selectedPeriod,
                                 inputs_.plan.id);
  } catch (const PlanOrderFenceActiveException& e) {
    if (orderCancelSupported()) throw;
    // Keeps the record for use after the handler, because C++ forbids co_await inside a catch
    // block.
    stale = PlanOrderFenceRecord::fromJson(e.existing());
  }
  // A stale fence means the old record is no longer the current one, so there is nothing left to
  // clear and the second arm decides. That arm may again report an active fence.
  try {
    (void)co_await fence.settle(inputs_.airportScope, inputs_.accountScope, stale->attemptId, inputs_.plan.id);
  } catch (const PlanOrderFenceStaleException&) {
  }
  co_return co_await fence.arm(inputs_.airportScope, inputs_.accountScope, coupon, state_.selectedPeriod,
                               inputs_.plan.id);
}

// --- submission ---

QCoro::Task<void> V2BoardOrderScreen::submitOrder() {
  // Leaves silently if a submission runs, the restore is unfinished, the page is blocked, an order
  // exists or the period is not offered.
  const auto offered = periods();
  if (state_.busy || !state_.fencesRestored || state_.blocked || state_.orderSubmitted ||
      std::find(offered.begin(), offered.end(), state_.selectedPeriod) == offered.end())
    co_return;
  auto self = shared_from_this();
  const auto& t = *services_.texts;
  const std::int64_t priceCents = periodPrice(inputs_.plan, state_.selectedPeriod);
  // busy is set before the first await, so a second click meets the guard above.
  update([&](CheckoutState& s) {
    s.busy = true;
    s.statusMessage = std::string(t.submittingOrder());
    s.statusIsError = false;
  });
  const std::string coupon = trimmed(state_.coupon);
  const std::string period = state_.selectedPeriod;

  // Checked before the fence is armed: a refused coupon then leaves no trace, and the user can
  // correct it and submit again.
  if (!coupon.empty()) {
    std::exception_ptr error;
    try {
      (void)co_await services_.query("coupon.check", couponParams(coupon, inputs_.plan.id));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      log("[V2BoardOrderScreen] Coupon check failed: " + errorText(error));
      update([&](CheckoutState& s) {
        s.busy = false;
        s.statusMessage = describeCheckoutFailure(error);
        s.statusIsError = true;
      });
      co_return;
    }
  }

  // From a successful arm on, storage knows of the attempt. If the program ends before the answer
  // arrives, the next opening finds the record.
  std::optional<PlanOrderFenceRecord> armed;
  {
    std::exception_ptr error;
    std::optional<PlanOrderFenceRecord> active;
    try {
      armed = co_await armSubmissionFence(coupon);
    } catch (const PlanOrderFenceActiveException& e) {
      active = PlanOrderFenceRecord::fromJson(e.existing());
    } catch (...) {
      error = std::current_exception();
    }
    // Another attempt holds the fence. With an order id it counts as submitted and is no error;
    // without one the outcome is unknown and the page blocks.
    if (active) {
      update([&](CheckoutState& s) {
        s.pendingFence = active;
        s.orderSubmitted = !active->orderId.empty();
        s.blocked = active->orderId.empty();
        s.busy = false;
        s.statusMessage = recoveryMessage(active, nullptr);
        s.statusIsError = s.blocked;
      });
      co_return;
    }
    // Arming failed before any order was requested, so the page is not blocked and the user may
    // try again.
    if (error) {
      log("[V2BoardOrderScreen] Submission fence arm failed: " + errorText(error));
      update([&](CheckoutState& s) {
        s.busy = false;
        s.statusMessage = std::string(t.requestFailed());
        s.statusIsError = true;
      });
      co_return;
    }
    // Written directly so that it also holds when the page was closed during the wait;
    // verifyPayment needs it to settle the fence.
    state_.pendingFence = armed;
  }

  std::exception_ptr failure;
  try {
    const CheckoutResult result = co_await createPlanOrder(period, coupon, armed->attemptId);
    if (result.paid) {
      // Settled before the shown_ test, so a paid order does not leave a fence behind when the
      // page has closed.
      if (co_await settleQuietly(armed->attemptId, "[V2BoardOrderScreen] Paid order fence clear failed: "))
        state_.pendingFence.reset();
      if (!shown_) co_return;
      update([&](CheckoutState& s) { s.orderSubmitted = true; });
      co_await showPaymentSuccess();
      if (shown_ && inputs_.onCompleted) inputs_.onCompleted();
      update([&](CheckoutState& s) { s.busy = false; });
      co_return;
    }
    // Caught below like a lost answer: the page blocks and the fence stays, without an order id.
    if (result.oid.empty()) throw Exception(std::string(t.orderNotCreated()));
    // Stored before the shown_ test as well, so the next opening can look up this order instead of
    // facing an unknown outcome.
    const PlanOrderFenceRecord withId = co_await services_.fence->recordOrderId(
        inputs_.airportScope, inputs_.accountScope, armed->attemptId, result.oid, inputs_.plan.id);
    state_.pendingFence = withId;
    if (!shown_) co_return;
    update([&](CheckoutState& s) { s.orderSubmitted = true; });

    // The amount is in currency units. It starts from the list price (3050 gives 30.50) and yields
    // to the order's full price, or else to balance plus recharge, such as 12 + 37 = 49.
    double amount = static_cast<double>(priceCents) / 100.0;
    if (result.fullPrice)
      amount = *result.fullPrice;
    else if (result.balance && result.rechargeAmount)
      amount = *result.balance + *result.rechargeAmount;
    if (result.balance) update([&](CheckoutState& s) { s.balance = result.balance; });
    adoptCheckoutPaymentMethods(result.methods);

    // The list price ignores the discount, so the order's own total, in cents, is fetched. If that
    // fails the earlier amount stands, as the order itself is in place.
    if (!coupon.empty()) {
      std::exception_ptr detailError;
      try {
        const OrderRecord detail = co_await fetchOrderDetail(result.oid);
        if (auto total = parseOrderAmount(detail["total_amount"])) amount = *total / 100.0;
      } catch (...) {
        detailError = std::current_exception();
      }
      if (detailError) log("[V2BoardOrderScreen] getOrderDetail after coupon failed: " + errorText(detailError));
    }

    // Both sides are compared in whole cents to keep rounding noise in the doubles from deciding.
    // An amount of 30.50 against 10.00 goes to the method dialog, as does an unknown balance.
    if (!result.needRecharge && state_.balance && wholeCents(amount) <= wholeCents(*state_.balance)) {
      // No method is asked for here: the request carries -1 in place of a chosen method's id.
      const std::string address = co_await requestPaymentUrl(result.oid, Json(-1));
      if (!address.empty()) {
        // The parse only tests the address. One that does not parse ends in the catch below and
        // blocks the page, because the payment request was already made.
        if (!parsePaymentUrl(address)) throw FormatException("invalid payment redirect URL");
        const bool opened = co_await services_.launchPaymentPage(address);
        // A page that did not open leaves the user nothing to pay on: say so, with the address.
        if (opened)
          update([&](CheckoutState& s) {
            s.busy = false;
            s.statusMessage = std::string(t.balanceRedirectOpened());
            s.statusIsError = false;
          });
        else
          update([&](CheckoutState& s) {
            s.statusMessage = t.format(TextKey::paymentPageOpenFailed, {address});
            s.statusIsError = true;
          });
      } else {
        // Without a redirect the payment may already be complete, so the order's status is asked.
        co_await verifyPayment(result.oid);
      }
    } else if (shown_) {
      // busy ends before the dialog opens, so the page does not look occupied while the user
      // chooses.
      update([&](CheckoutState& s) {
        s.busy = false;
        s.statusMessage.reset();
      });
      co_await choosePaymentMethod(result.oid, amount);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever failed after arming, the panel may hold an order, so the page blocks and the fence is
  // kept for the next restore. The two panel exception types are just not logged here.
  if (failure) {
    bool known = false;
    try {
      std::rethrow_exception(failure);
    } catch (const EncryptedHttpException&) {
      known = true;
    } catch (const AuthApiException&) {
      known = true;
    } catch (...) {
    }
    if (!known) log("[V2BoardOrderScreen] Purchase failed: " + errorText(failure));
    update([&](CheckoutState& s) {
      s.blocked = true;
      s.statusMessage = std::string(t.submissionResultUnknown());
      s.statusIsError = true;
    });
  }
  // Ends busy for the paths that did not do so themselves, such as a payment page that failed to
  // open.
  update([&](CheckoutState& s) { s.busy = false; });
}

// --- payment ---

QCoro::Task<void> V2BoardOrderScreen::choosePaymentMethod(std::string orderId, double amount) {
  // The shortfall is amount minus balance, 49 - 12 = 37, and is absent while the balance is
  // unknown. If the dialog gives no method, the order stays and nothing is paid.
  auto self = shared_from_this();
  std::optional<double> shortfall;
  if (state_.balance) shortfall = amount - *state_.balance;
  const auto chosen = co_await services_.dialogs->chooseMethod(amount, state_.balance, shortfall);
  if (chosen && shown_) co_await createPayment(orderId, *chosen);
}

// Asks for a payment address and opens it, or checks the order when there is none. Errors are
// handled here and do not reach submitOrder, so a failed payment request shows a message but does
// not block the page.
QCoro::Task<void> V2BoardOrderScreen::createPayment(std::string orderId, Json methodId) {
  auto self = shared_from_this();
  const auto& t = *services_.texts;
  update([&](CheckoutState& s) {
    s.busy = true;
    s.statusMessage = std::string(t.creatingPayment());
    s.statusIsError = false;
  });
  std::exception_ptr error;
  try {
    const std::string address = co_await requestPaymentUrl(orderId, std::move(methodId));
    // The page closed during the request, so no payment page is opened behind the user's back.
    if (!shown_) co_return;
    const auto url = parsePaymentUrl(address);
    // Tells the two cases without a URL apart: text that does not parse is an error, while an
    // empty address means no redirect and leads to the check below.
    if (!url && !address.empty()) throw FormatException("invalid payment redirect URL");
    if (!url) {
      co_await verifyPayment(orderId);
    } else {
      const bool opened = co_await services_.launchPaymentPage(url->toString(QUrl::FullyEncoded).toStdString());
      if (!shown_) co_return;
      if (opened) {
        // busy ends first, as the dialog may stay open for as long as the user is paying.
        update([&](CheckoutState& s) {
          s.statusMessage = std::string(t.paymentPageOpened());
          s.statusIsError = false;
          s.busy = false;
        });
        // Opening the page proves nothing about payment; a yes from the dialog starts the check
        // with the panel.
        if (co_await services_.dialogs->paymentOpened(orderId)) co_await verifyPayment(orderId);
      } else {
        update([&](CheckoutState& s) {
          s.statusMessage = t.format(TextKey::paymentPageOpenFailed, {address});
          s.statusIsError = true;
        });
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (services_.debugLog) services_.debugLog("[V2BoardOrder] Create payment order error: " + errorText(error));
    // Prefers the panel's own words and falls back to a general text when there are none.
    std::string message = panelErrorMessage(error);
    if (message.empty()) message = std::string(t.createPaymentFailed());
    update([&](CheckoutState& s) {
      s.statusMessage = message;
      s.statusIsError = true;
    });
  }
  update([&](CheckoutState& s) { s.busy = false; });
}

// The order's status at the panel alone decides whether it is paid. A failed query leaves paid
// false, so it ends like an unpaid order: the page blocks and the fence stays for a later restore.
QCoro::Task<void> V2BoardOrderScreen::verifyPayment(std::string orderId) {
  auto self = shared_from_this();
  const auto& t = *services_.texts;
  bool paid = false;
  std::exception_ptr error;
  try {
    const OrderRecord order = co_await fetchOrderDetail(orderId);
    paid = isPaidStatus(orderStatusOf(order));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) log("[V2BoardOrder] Payment verification failed: " + errorText(error));
  // A paid order's fence is settled even when the page has gone: it guards nothing any more.
  if (paid && state_.pendingFence &&
      co_await settleQuietly(state_.pendingFence->attemptId, "[V2BoardOrder] Paid submission fence clear failed: "))
    state_.pendingFence.reset();
  if (!shown_) co_return;
  if (!paid) {
    update([&](CheckoutState& s) {
      s.blocked = true;
      s.busy = false;
      s.statusMessage = std::string(t.submissionResultUnknown());
      s.statusIsError = true;
    });
    co_return;
  }
  update([&](CheckoutState& s) {
    s.busy = false;
    s.statusMessage = std::string(t.paymentCompleted());
    s.statusIsError = false;
  });
  // The update above may have closed the page through its callback, and then no dialog should
  // appear.
  if (!shown_) co_return;
  co_await showPaymentSuccess();
  // Tested once more, because the page can close while the success dialog is open.
  if (shown_ && inputs_.onCompleted) inputs_.onCompleted();
}

// Finishes when the dialog's task does, so callers report completion to the host only afterwards.
QCoro::Task<void> V2BoardOrderScreen::showPaymentSuccess() {
  co_await services_.dialogs->paymentSuccess(std::string(services_.texts->paymentSuccessMessage()));
}

}  // namespace kq
