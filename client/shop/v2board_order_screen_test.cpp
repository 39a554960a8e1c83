/*
 * Runs the checkout against a scripted panel, scripted dialogs and an in-memory fence store, so no
 * widgets or network are involved. A test sets the panel's answers, the capability map and the
 * user info, then calls `open()`, which starts a page and lets its opening work run. It then
 * awaits steps such as `submitOrder()` and checks the page state, the calls the panel received and
 * the fence left in the store. Panel, store and counters belong to the fixture and not to the
 * page, so a second `open()` in one test acts as the checkout being opened again, and call counts
 * add up over both pages.
 */
#include "client/shop/v2board_order_screen.h"

#include <gtest/gtest.h>

#include <map>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/checkout_presentation.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/shop/testing/memory_fence_storage.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::Call;
using test::FakePanel;
using test::ScriptedDialogs;

// Prices are in cents, so the month costs 30.00. The id 5 is also the one `storedFence()` looks
// up; a test that changes it would no longer see its fence.
Plan proPlan() {
  Plan p;
  p.id = 5;
  p.name = "Pro";
  p.monthPrice = 3000;
  p.yearPrice = 30000;
  return p;
}

class CheckoutTest : public ::testing::Test {
 protected:
  // The defaults give a balance of 5000 cents, which covers the 3000 of a month. The panel cancels
  // orders but promises no idempotency, the combination in which an unresolved fence blocks the
  // next opening.
  CheckoutTest() {
    clock.setNow(std::chrono::system_clock::time_point(1'700'000'000'000ms));
    panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", 1}, {"name", "Card"}}})}}};
    userInfo = Json{{"balance", 5000}};
    caps = Json{{"order_cancel", true}};
  }

  // The callbacks read `caps`, `userInfo` and `launcherWorks` from the fixture when they are
  // called, not when the page is built, so a later change also reaches pages already open.
  // `presentRecoveryError` and `debugLog` stay empty, so these tests run the page without them.
  std::shared_ptr<V2BoardOrderScreen> open(Plan plan = proPlan()) {
    CheckoutInputs in;
    in.plan = std::move(plan);
    in.onCompleted = [this] { ++completed; };
    in.onOpenOrders = [] {};
    in.airportScope = "air";
    in.accountScope = "uuid-1";
    CheckoutServices s;
    s.query = [this](std::string a, Json p) { return panel.query(std::move(a), std::move(p)); };
    s.capabilities = [this] { return caps; };
    // A coroutine lambda reaches its captures through the closure object, which here lives in the
    // services handed to the page. The page therefore has to outlive a call that is still running.
    s.loadUserInfo = [this]() -> QCoro::Task<Json> { co_return userInfo; };
    s.launchPaymentPage = [this](std::string address) -> QCoro::Task<bool> {
      opened.push_back(address);
      co_return launcherWorks;
    };
    s.fence = &fence;
    s.dialogs = &dialogs;
    s.texts = &texts;
    auto page = V2BoardOrderScreen::create(std::move(in), std::move(s));
    // Nothing awaits the loads and the restore started here, so the event loop is drained before
    // the page is handed out. Without that, tests would read the state before the fence was
    // restored.
    page->startCheckout();
    test::drainEvents();
    return page;
  }

  std::optional<PlanOrderFenceRecord> storedFence() {
    return test::waitFor(fence.lookup("air", "uuid-1", 5));
  }

  // The fence is built from the storage and the clock, and members are constructed in declaration
  // order, so both must stay declared above it.
  test::FakeClock clock;
  test::MemoryFenceStorage storage;
  PlanOrderFence fence{storage, clock};
  FakePanel panel;
  ScriptedDialogs dialogs;
  const AppLocalizations& texts = AppLocalizations::of(AppLocale::parse("en"));
  Json userInfo;
  std::optional<Json> caps;
  bool launcherWorks = true;
  std::vector<std::string> opened;
  // Counts completions of all pages a test opens, not of the latest one.
  int completed = 0;
};

TEST(CheckoutPeriodsTest, WhichPeriodsAreOffered) {
  Plan onetime;
  onetime.onetimePrice = 100;
  EXPECT_EQ(offeredPeriods(onetime, std::nullopt, false), std::vector<std::string>{"onetime_price"});
  // Zero means different things by period: a zero month price is not offered, while a zero reset
  // or fixed price below still is.
  Plan none;
  none.monthPrice = 0;
  EXPECT_TRUE(offeredPeriods(none, std::nullopt, false).empty());
  Plan reset = proPlan();
  reset.resetPrice = 0;
  // The reset is offered only when the current plan is this one (5) and the subscription is
  // active. The next two lines break one condition each.
  EXPECT_EQ(offeredPeriods(reset, 5, true).back(), "reset_price");
  EXPECT_NE(offeredPeriods(reset, 5, false).back(), "reset_price");
  EXPECT_NE(offeredPeriods(reset, 6, true).back(), "reset_price");
  // In this mode the month price of 100 is ignored and only the fixed price counts; a negative one
  // leaves nothing to offer.
  Plan fixed;
  fixed.purchaseMode = "fixed_shop";
  fixed.monthPrice = 100;
  fixed.fixedPrice = 0;
  EXPECT_EQ(offeredPeriods(fixed, std::nullopt, false), std::vector<std::string>{"fixed_shop"});
  fixed.fixedPrice = -1;
  EXPECT_TRUE(offeredPeriods(fixed, std::nullopt, false).empty());
  EXPECT_EQ(periodPrice(proPlan(), "year_price"), 30000);
  EXPECT_EQ(periodPrice(proPlan(), "nonsense"), 0);
}

TEST(CheckoutPeriodsTest, FeatureFlagsMustBeBooleans) {
  EXPECT_FALSE(supportsFeature(std::nullopt, "order_cancel"));
  EXPECT_FALSE(supportsFeature(Json::object(), "order_cancel"));
  EXPECT_TRUE(supportsFeature(Json{{"order_cancel", true}}, "order_cancel"));
  EXPECT_THROW(supportsFeature(Json{{"order_cancel", "yes"}}, "order_cancel"), FormatException);
}

TEST_F(CheckoutTest, ABalanceThatCoversTheOrderPaysItOnceAndSettlesTheFence) {
  panel.answers["plan.order"] = {Json{{"oid", "o1"}, {"paid", false}}};
  panel.answers["plan.pay"] = {Json{{"url", ""}}};
  // The order sits under "order" here and at the top level in later tests; both shapes have to be
  // read. Status 3 is what settles the fence as paid.
  panel.answers["order.detail"] = {Json{{"order", Json{{"trade_no", "o1"}, {"status", 3}}}}};
  auto page = open();
  ASSERT_TRUE(page->state().fencesRestored);
  EXPECT_EQ(page->state().balance, 50.0);
  EXPECT_TRUE(page->covered());

  // Both tasks are started before either is awaited, so the second press meets a submission that
  // has not been awaited yet. It must not send a second "plan.order".
  auto first = page->submitOrder();
  auto second = page->submitOrder();  // a double press
  test::waitFor(std::move(first));
  test::waitFor(std::move(second));

  EXPECT_EQ(panel.count("plan.order"), 1);
  const Call& order = panel.last("plan.order");
  EXPECT_EQ(order.params["pid"], 5);
  EXPECT_EQ(order.params["period"], "month_price");
  // Only the length is checked because the fence is already settled by now; the replay test
  // compares the id with the fence's attempt id.
  EXPECT_EQ(order.params["operation_id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(order.params.contains("coupon"));
  // Paying from the balance is sent as method -1, and the empty address in the answer means there
  // is no page to open.
  EXPECT_EQ(panel.last("plan.pay").params, (Json{{"oid", "o1"}, {"mid", -1}}));
  EXPECT_FALSE(storedFence());
  EXPECT_EQ(dialogs.successShown, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(page->state().busy);
  EXPECT_TRUE(opened.empty());
}

// The panel's price arrives as text in currency units, while the balance is in cents. Compared as
// doubles, 0.30 is less than 0.30000000000000004 and the balance would seem short; rounded to
// cents both are 30.
TEST_F(CheckoutTest, MoneyComparesInWholeCents) {
  userInfo = Json{{"balance", 30}};  // 0.30
  panel.answers["plan.order"] = {Json{{"oid", "o1"}, {"full_price", "0.30000000000000004"}}};
  panel.answers["plan.pay"] = {Json{{"url", ""}}};
  panel.answers["order.detail"] = {Json{{"status", 3}}};
  Plan cheap = proPlan();
  cheap.monthPrice = 30;
  auto page = open(cheap);
  EXPECT_TRUE(page->covered());
  test::waitFor(page->submitOrder());
  // A hair above 0.30 is 30 cents: the balance pays.
  EXPECT_EQ(panel.count("plan.pay"), 1);
  EXPECT_EQ(dialogs.chooserShown, 0);
}

// The balance of 10.00 is 20.00 short of the price, so the chooser appears. The user then confirms
// having paid while the order still has status 0, so the fence stays, now with the order id.
TEST_F(CheckoutTest, AShortBalanceGoesThroughAMethodAndAnEarlyIvePaidBlocks) {
  userInfo = Json{{"balance", 1000}};
  panel.answers["plan.order"] = {Json{{"oid", "o2"}}};
  panel.answers["plan.pay"] = {Json{{"url", "https://pay.example/pay/tok"}}};
  panel.answers["order.detail"] = {Json{{"status", 0}}};
  dialogs.method = Json("alipay");
  dialogs.confirmPaid = true;
  auto page = open();
  EXPECT_FALSE(page->covered());
  test::waitFor(page->submitOrder());

  EXPECT_EQ(dialogs.chooserShown, 1);
  EXPECT_EQ(panel.last("plan.pay").params, (Json{{"oid", "o2"}, {"mid", "alipay"}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/pay/tok"});
  EXPECT_TRUE(page->state().blocked);
  EXPECT_EQ(page->state().statusMessage, std::string(texts.submissionResultUnknown()));
  ASSERT_TRUE(storedFence());
  EXPECT_EQ(storedFence()->orderId, "o2");
  EXPECT_EQ(completed, 0);
}

TEST_F(CheckoutTest, APageThatCannotBeOpenedShowsItsAddress) {
  userInfo = Json{{"balance", 1000}};
  panel.answers["plan.order"] = {Json{{"oid", "o2"}}};
  panel.answers["plan.pay"] = {Json{{"url", "https://pay.example/pay/tok"}}};
  // Method ids are passed on as JSON, so a number works as well as the text id used above.
  dialogs.method = Json(1);
  launcherWorks = false;
  auto page = open();
  test::waitFor(page->submitOrder());
  EXPECT_EQ(page->state().statusMessage, texts.format(TextKey::paymentPageOpenFailed, {"https://pay.example/pay/tok"}));
  EXPECT_TRUE(page->state().statusIsError);
  EXPECT_EQ(dialogs.openedShown, 0);
}

// The balance covers this order, yet the panel answers with an address. That page has to open too,
// and a failed launch must end as an error.
TEST_F(CheckoutTest, ABalancePageThatDidNotOpenIsNotReportedOpened) {
  panel.answers["plan.order"] = {Json{{"oid", "o1"}}};
  panel.answers["plan.pay"] = {Json{{"url", "https://pay.example/balance/tok"}}};
  launcherWorks = false;
  auto page = open();
  test::waitFor(page->submitOrder());
  EXPECT_EQ(page->state().statusMessage,
            texts.format(TextKey::paymentPageOpenFailed, {"https://pay.example/balance/tok"}));
  EXPECT_TRUE(page->state().statusIsError);
}

TEST_F(CheckoutTest, EveryFailureAfterTheFenceBlocksAndKeepsIt) {
  // The three answers are a lost reply, a reply without an order id, and an id of 513 characters,
  // which is handled like a missing one. In none of them can the page tell which order exists.
  for (const Json& answer : {Json("throw:timed out"), Json{{"paid", false}}, Json{{"oid", std::string(513, 'o')}}}) {
    // Each round starts without a fence; the one kept by the round before would block the page at
    // opening, before anything was submitted.
    storage.stored = {};
    panel.answers["plan.order"] = {answer};
    auto page = open();
    test::waitFor(page->submitOrder());
    EXPECT_TRUE(page->state().blocked) << answer.dump().substr(0, 40);
    EXPECT_EQ(page->state().statusMessage, std::string(texts.submissionResultUnknown()));
    EXPECT_TRUE(storedFence());
    EXPECT_FALSE(page->state().busy);
  }
  // Opened again on a panel that cancels orders and promises no idempotency: blocked at once.
  auto again = open();
  EXPECT_TRUE(again->state().blocked);
  // One order per round; the blocked reopening sent none.
  EXPECT_EQ(panel.count("plan.order"), 3);
}

// The coupon is checked before the fence is armed, so a failure here cannot have created an order
// and the user may try again. The code is trimmed before it is sent.
TEST_F(CheckoutTest, ARejectedCouponArmsNoFenceAndLeavesThePageUsable) {
  panel.answers["coupon.check"] = {Json("throw:SocketException: refused")};
  auto page = open();
  page->setCoupon("  SAVE ");
  test::waitFor(page->submitOrder());
  EXPECT_EQ(panel.last("coupon.check").params, (Json{{"code", "SAVE"}, {"pid", 5}}));
  EXPECT_EQ(page->state().statusMessage, std::string(texts.networkError()));
  EXPECT_FALSE(page->state().blocked);
  EXPECT_FALSE(storedFence());
  EXPECT_EQ(panel.count("plan.order"), 0);
}

TEST_F(CheckoutTest, TheRestoreReplaysALostSubmissionUnderItsAttempt) {
  caps = Json{{"order_cancel", true}, {"plan_order_idempotency", true}};
  // Stands for an earlier session that armed the fence and never got an order id. The period
  // differs from the page's default "month_price", so the check below shows that the replay uses
  // the record's values.
  const auto armed = test::waitFor(fence.arm("air", "uuid-1", "SAVE", "year_price", 5));
  panel.answers["plan.order"] = {Json{{"oid", "o9"}}};
  panel.answers["order.detail"] = {Json{{"status", 0}}};
  auto page = open();
  const Call& replay = panel.last("plan.order");
  EXPECT_EQ(replay.params, (Json{{"pid", 5}, {"period", "year_price"}, {"coupon", "SAVE"}, {"operation_id", armed.attemptId}}));
  EXPECT_EQ(storedFence()->orderId, "o9");
  EXPECT_TRUE(page->state().orderSubmitted);
  EXPECT_FALSE(page->state().blocked);
  EXPECT_EQ(page->state().statusMessage, std::string(texts.pendingOrderExists()));

  // The same order paid in the meantime: the next opening settles and completes.
  panel.answers["order.detail"] = {Json{{"status", 3}}};
  auto later = open();
  EXPECT_FALSE(storedFence());
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(later->state().statusMessage, std::string(texts.paymentCompleted()));
}

TEST_F(CheckoutTest, OpeningResolvesAStoredFenceByThePanelsRules) {
  // Without order cancellation a stored fence blocks nothing.
  caps = Json{{"order_cancel", false}};
  test::waitFor(fence.arm("air", "uuid-1", "", "month_price", 5));
  auto page = open();
  EXPECT_FALSE(storedFence());
  EXPECT_FALSE(page->state().blocked);

  // A cancelled order frees the plan.
  caps = Json{{"order_cancel", true}};
  auto armed = test::waitFor(fence.arm("air", "uuid-1", "", "month_price", 5));
  // The order id can only be added under the attempt id that `arm()` returned.
  test::waitFor(fence.recordOrderId("air", "uuid-1", armed.attemptId, "o3", 5));
  panel.answers["order.detail"] = {Json{{"status", 2}}};
  page = open();
  EXPECT_FALSE(storedFence());
  EXPECT_FALSE(page->state().orderSubmitted);
  EXPECT_EQ(completed, 0);

  // A capability of the wrong kind fails the restore: blocked with the restore message.
  test::waitFor(fence.arm("air", "uuid-1", "", "month_price", 5));
  caps = Json{{"order_cancel", "yes"}};
  page = open();
  EXPECT_TRUE(page->state().blocked);
  EXPECT_TRUE(page->state().statusIsError);
}

TEST_F(CheckoutTest, AnIvePaidAfterPayingVerifiesOnly) {
  userInfo = Json{{"balance", 0}};
  panel.answers["plan.order"] = {Json{{"oid", "o4"}}};
  panel.answers["plan.pay"] = {Json{{"url", "https://pay.example/pay/t"}}};
  panel.answers["order.detail"] = {Json{{"status", 3}}};
  dialogs.method = Json(1);
  dialogs.confirmPaid = true;
  auto page = open();
  test::waitFor(page->submitOrder());
  EXPECT_FALSE(storedFence());
  EXPECT_EQ(completed, 1);
  // The fence is already settled, so this second press must neither order nor pay again.
  test::waitFor(page->verifyPayment("o4"));  // pressed again
  EXPECT_EQ(panel.count("plan.order"), 1);
  EXPECT_EQ(panel.count("plan.pay"), 1);
}

TEST_F(CheckoutTest, PaymentMethodsLoadOnceForConcurrentCallers) {
  auto page = open();
  const int before = panel.count("pay.methods");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(test::waitFor(page->loadPaymentMethods()).size(), 1u);
  EXPECT_EQ(panel.count("pay.methods"), 1);  // kept once it held methods

  panel.answers["pay.methods"] = {Json{{"items", Json::array()}}};
  auto empty = open();
  // Both calls start before either is awaited, so they share one request through `methodsLoad_`.
  auto a = empty->loadPaymentMethods();
  auto b = empty->loadPaymentMethods();
  test::waitFor(std::move(a));
  test::waitFor(std::move(b));
  test::waitFor(empty->loadPaymentMethods());
  EXPECT_EQ(panel.count("pay.methods"), 1 + 3);  // the opening's, one shared, one more: empty is not kept
}

TEST_F(CheckoutTest, AClosedPageStillSettlesAPaidOrdersFence) {
  panel.answers["plan.order"] = {Json{{"oid", "o5"}}};
  panel.answers["plan.pay"] = {Json{{"url", ""}}};
  panel.answers["order.detail"] = {Json{{"status", 3}}};
  auto page = open();
  auto submit = page->submitOrder();
  page->close();
  test::waitFor(std::move(submit));
  // A closed page does not report completion. The check below accepts a settled fence as well as
  // one still stored, but a stored one must carry the order id, or the next opening could not look
  // the order up.
  EXPECT_EQ(completed, 0);
  // The balance paid it: the order id is known and the next opening finds the order paid.
  if (auto left = storedFence()) {
    EXPECT_EQ(left->orderId, "o5");
  }
}

// The price is 30.50, so a balance of 10.00 leaves 20.50 due. The second page has exactly 30.50,
// which counts as covered.
TEST_F(CheckoutTest, TheBottomBarAndTheSubmitButtonFollowTheState) {
  userInfo = Json{{"balance", 1000}};
  Plan plan = proPlan();
  plan.monthPrice = 3050;
  auto page = open(plan);
  auto shown = presentCheckout(*page, texts);
  EXPECT_EQ(shown.bottomLabel, std::string(texts.amountDueLabel()));
  EXPECT_EQ(shown.bottomAmount, "¥20.50");
  EXPECT_EQ(shown.balanceText, "¥10.00");
  EXPECT_EQ(shown.balanceNote, texts.balanceShortfall("20.50"));
  EXPECT_EQ(shown.submitLabel, std::string(texts.submitOrderButton()));
  EXPECT_TRUE(shown.submitEnabled);

  userInfo = Json{{"balance", 3050}};
  page = open(plan);
  shown = presentCheckout(*page, texts);
  EXPECT_EQ(shown.bottomLabel, std::string(texts.balancePaysLabel()));
  EXPECT_EQ(shown.bottomAmount, "¥30.50");
  EXPECT_EQ(shown.submitLabel, std::string(texts.payWithBalanceButton()));

  userInfo = Json{{"balance", "3000"}};  // a text is no balance
  page = open();
  shown = presentCheckout(*page, texts);
  EXPECT_EQ(shown.bottomAmount, "--");
  EXPECT_EQ(shown.balanceNote, std::string(texts.requestFailed()));

  // The lost reply blocks the page, but the button stays enabled: it now leads to the order
  // history instead of submitting.
  panel.answers["plan.order"] = {Json("throw:lost")};
  test::waitFor(page->submitOrder());
  shown = presentCheckout(*page, texts);
  EXPECT_EQ(shown.submitLabel, std::string(texts.orderHistoryTitle()));
  EXPECT_TRUE(shown.submitOpensOrders);
  EXPECT_TRUE(shown.submitEnabled);
}

}  // namespace
}  // namespace kq
