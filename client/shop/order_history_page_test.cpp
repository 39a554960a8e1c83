/*
 * Runs the order history page against a fake panel, scripted dialogs and a recorded browser
 * launch, so its steps are tested without widgets. A test scripts the panel's answers and the
 * user's choices first, starts one or more page steps, drains the event queue, and then reads the
 * page state, the panel's calls and the notices. Starting steps or closing the page before the
 * drain is how overlapping taps and a page left halfway are produced. The last two tests need no
 * page: they check the title, label and time texts, the times under a fixed time zone.
 */
#include "client/shop/order_history_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/testing/checkout_fakes.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using test::FakePanel;

struct Notice {
  OrderHistoryNotice kind;
  std::string text;
};

class ScriptedHistoryDialogs : public OrderHistoryDialogs {
 public:
  bool confirm = false;
  // None stands for a chooser closed without a choice.
  std::optional<std::size_t> choose;  // the index of the method the user taps
  bool paid = false;
  std::vector<std::string> progress;  // each line shown ("" without one)
  // Opened minus closed dialogs, so 0 after a step means that each progress dialog it showed was
  // closed again.
  int progressOpen = 0;
  std::vector<std::string> chooserAmounts;
  std::vector<std::vector<PaymentMethod>> chooserMethods;
  std::vector<std::pair<std::string, bool>> redirects;
  std::vector<Notice> notices;

  QCoro::Task<bool> confirmCancel() override { co_return confirm; }
  void showProgress(std::optional<std::string> line) override {
    progress.push_back(line.value_or(""));
    ++progressOpen;
  }
  void closeProgress() override { --progressOpen; }
  QCoro::Task<std::optional<PaymentMethod>> chooseMethod(std::string amount, std::vector<PaymentMethod> methods) override {
    chooserAmounts.push_back(amount);
    chooserMethods.push_back(methods);
    if (!choose) co_return std::nullopt;
    // A scripted index past the end throws from at() instead of picking a method that was not
    // offered.
    co_return std::optional<PaymentMethod>(methods.at(*choose));
  }
  QCoro::Task<bool> paymentRedirect(std::string address, bool openFailed) override {
    redirects.emplace_back(address, openFailed);
    co_return paid;
  }
  void notify(OrderHistoryNotice kind, std::string text) override { notices.push_back({kind, std::move(text)}); }
};

// Number and amount are JSON values so that a test can pass null, a negative number or a text. The
// amount is in cents: 1999 is shown as 19.99.
Json order(Json tradeNo, Json amount, int status = 0) {
  return Json{{"trade_no", std::move(tradeNo)}, {"total_amount", std::move(amount)}, {"status", status},
              {"plan", Json{{"name", "Pro"}}}, {"period", "month_price"}};
}

class OrderHistoryPageTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read `caps` and `launchWorks` when called, so a test may
  // change these after the page was created. `page` is declared last and therefore released before
  // the fakes it points to.
  OrderHistoryPageTest() {
    OrderHistoryServices s;
    s.query = [this](std::string a, Json p) { return panel.query(std::move(a), std::move(p)); };
    s.capabilities = [this] { return caps; };
    s.launchPaymentPage = [this](std::string address) -> QCoro::Task<bool> {
      launched.push_back(address);
      co_return launchWorks;
    };
    // Puts the stage in brackets on a second line, which lets a test check the stage that a step
    // reported.
    s.withDiagnostic = [](std::exception_ptr, const std::string& stage, const std::string& message) {
      return message + "\n[" + stage + "]";
    };
    s.log = [this](const std::string& line) { logged.push_back(line); };
    s.onPaid = [this] { ++paidCalls; };
    s.dialogs = &dialogs;
    s.texts = &texts;
    page = OrderHistoryPage::create(std::move(s));
    panel.answers["order.list"] = {Json{{"items", Json::array({order("T1", 1999)})}}};
  }

  void run(QCoro::Task<void> task) {
    spawnDetached(std::move(task), "test step");
    test::drainEvents();
  }
  std::string last(OrderHistoryNotice kind) const {
    for (auto it = dialogs.notices.rbegin(); it != dialogs.notices.rend(); ++it)
      if (it->kind == kind) return it->text;
    return "<none>";
  }

  FakePanel panel;
  ScriptedHistoryDialogs dialogs;
  std::optional<Json> caps = Json{{"order_cancel", true}};
  bool launchWorks = true;
  std::vector<std::string> launched, logged;
  int paidCalls = 0;
  const AppLocalizations& texts = AppLocalizations::of(AppLocale::parse("en"));
  std::shared_ptr<OrderHistoryPage> page;
};

// Both loads start before any event is drained. The first is scripted to fail and the second to
// bring T2, so an outdated load that still wrote its result would leave an error behind.
TEST_F(OrderHistoryPageTest, OnlyTheLatestLoadChangesThePage) {
  panel.answers["order.list"] = {Json("throw:connection reset"), Json{{"items", Json::array({order("T2", 500)})}}};
  spawnDetached(page->load(), "first");
  spawnDetached(page->load(), "second");
  test::drainEvents();
  // The streamed message is evaluated only when the expectation fails, so the empty optional is
  // not dereferenced on success.
  EXPECT_FALSE(page->state().loadError) << *page->state().loadError;  // the first load's failure is dropped
  ASSERT_EQ(page->state().orders.size(), 1u);
  EXPECT_EQ(page->state().orders[0]["trade_no"], "T2");
  EXPECT_FALSE(page->state().isLoading);

  // A failed load keeps the list, says why with its stage, and a retry shows it again.
  panel.answers["order.list"] = {Json("throw:request timed out")};
  panel.taken.clear();
  run(page->load());
  EXPECT_EQ(page->state().loadError, std::string(texts.requestTimedOut()) + "\n[order-list]");
  EXPECT_EQ(page->state().orders.size(), 1u);
  ASSERT_FALSE(logged.empty());
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(logged.back().rfind("[OrderHistoryPage] Load error: ", 0), 0u);
}

TEST_F(OrderHistoryPageTest, CancellingAsksFirstAndReloadsAfterwards) {
  run(page->load());
  run(page->cancelOrder("T1"));
  EXPECT_EQ(panel.count("order.cancel"), 0) << "a refused confirmation sends nothing";

  dialogs.confirm = true;
  panel.answers["order.cancel"] = {Json::object()};
  run(page->cancelOrder("T1"));
  EXPECT_EQ(panel.last("order.cancel").params, (Json{{"oid", "T1"}}));
  EXPECT_EQ(last(OrderHistoryNotice::success), texts.orderCancelled());
  // One request is the load at the top and the other follows the confirmed cancel; the refused one
  // did not reload.
  EXPECT_EQ(panel.count("order.list"), 2);
  EXPECT_TRUE(page->state().busyOrders.empty());

  // This failure has no message of its own, and the notice is expected to be the general cancel
  // text with its stage. The busy mark has to go on failure too, or the order could not be tried
  // again.
  panel.answers["order.cancel"] = {Json("throw:")};
  run(page->cancelOrder("T1"));
  EXPECT_EQ(last(OrderHistoryNotice::error), std::string(texts.cancelOrderFailed()) + "\n[order-cancel]");
  EXPECT_TRUE(page->state().busyOrders.empty());
}

TEST_F(OrderHistoryPageTest, AnOrderWithoutANumberOrAUsableAmountIsRefusedBeforeAnyRequest) {
  // In turn: an empty number, a negative amount, a text that is no number, and a null number. The
  // records go in raw, not through parseOrderRecord, so payOrder has to cope with them itself.
  for (const Json& bad : {order("", 100), order("T1", -1), order("T1", "abc"), order(nullptr, 100)}) {
    run(page->payOrder(bad));
    EXPECT_EQ(last(OrderHistoryNotice::error), texts.requestFailed()) << bad.dump();
  }
  EXPECT_TRUE(panel.calls.empty());
}

TEST_F(OrderHistoryPageTest, MethodsThatDoNotReadAreLeftOutAndNoneLeftIsAWarning) {
  // A bare number, a negative id and a boolean id: none reads as a method, so the list ends up
  // empty and the chooser must stay closed.
  panel.answers["pay.methods"] = {Json{{"items", Json::array({1, Json{{"id", -1}}, Json{{"id", true}}})}}};
  run(page->payOrder(order("T1", 1999)));
  EXPECT_EQ(last(OrderHistoryNotice::warning), texts.noPaymentMethods());
  EXPECT_TRUE(dialogs.chooserMethods.empty());
  EXPECT_EQ(dialogs.progressOpen, 0);

  panel.answers["pay.methods"] = {Json("throw:boom")};
  panel.taken.clear();
  run(page->payOrder(order("T1", 1999)));
  // The text is compared without a stage line, because the view adds the diagnostic line to an
  // error notice that has none.
  EXPECT_EQ(last(OrderHistoryNotice::error), texts.paymentMethodsLoadFailed());
  EXPECT_TRUE(page->state().busyOrders.empty());
}

// The first tap marks T1 busy before its answer arrives, and the second finds that mark and stops.
// `choose` is unset, so the chooser closes and the payment ends there.
TEST_F(OrderHistoryPageTest, TwoTapsWhileTheMethodsLoadSendOneRequest) {
  panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", 1}, {"name", "Card"}}})}}};
  spawnDetached(page->payOrder(order("T1", 1999)), "first tap");
  spawnDetached(page->payOrder(order("T1", 1999)), "second tap");
  test::drainEvents();
  EXPECT_EQ(panel.count("pay.methods"), 1);
  EXPECT_EQ(dialogs.chooserAmounts, (std::vector<std::string>{"19.99"}));
}

TEST_F(OrderHistoryPageTest, PayingThroughAChosenMethod) {
  struct Case {
    const char* name;
    Json url;
    bool launchWorks;
    bool confirmPaid;
    int detailStatus;
    // what follows
    std::size_t launches;
    // None means that no payment dialog is expected; a value means that one is, opened with this
    // `openFailed` flag.
    std::optional<bool> redirectOpenFailed;
    std::string notice;  // the last notice
    int paid;
  };
  const std::string https = "https://pay.example.test/p/1";
  const Case cases[] = {
      {"page opened, paid", https, true, true, 4, 1, false, std::string(texts.paymentSucceeded()), 1},
      {"page opened, not yet paid", https, true, true, 1, 1, false, std::string(texts.submissionResultUnknown()), 0},
      {"page opened, dialog dismissed", https, true, false, 3, 1, false, "<none>", 0},
      {"browser failed", https, false, false, 3, 1, true, "<none>", 0},
      {"settled without a page", "", true, false, 3, 0, std::nullopt, std::string(texts.paymentSucceeded()), 1},
      {"plain http refused", "http://pay.example.test/p/1", true, false, 3, 0, std::nullopt,
       std::string(texts.paymentFailedFallback()), 0},
      {"url not a text", 5, true, false, 3, 0, std::nullopt, std::string(texts.paymentFailedFallback()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the records of the previous row are cleared first. The page
    // itself is kept: a busy mark left by one row would block the payment in the next.
    panel.calls.clear();
    panel.taken.clear();
    dialogs.notices.clear();
    dialogs.redirects.clear();
    launched.clear();
    paidCalls = 0;
    // The empty name makes the progress line use the text for an unnamed method.
    panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", "alipay"}, {"name", ""}}})}}};
    panel.answers["plan.pay"] = {Json{{"url", c.url}}};
    panel.answers["order.detail"] = {order("T1", 1999, c.detailStatus)};
    dialogs.choose = 0;
    dialogs.paid = c.confirmPaid;
    launchWorks = c.launchWorks;
    run(page->payOrder(order("T1", 1999)));
    EXPECT_EQ(dialogs.progress.back(), texts.startingPaymentVia(std::string(texts.unnamedPaymentMethod())));
    EXPECT_EQ(panel.last("plan.pay").params, (Json{{"oid", "T1"}, {"mid", "alipay"}}));
    EXPECT_EQ(launched.size(), c.launches);
    // The negation tests whether the optional holds a value, not the flag inside: a row with
    // `false` still expects a dialog.
    EXPECT_EQ(dialogs.redirects.empty(), !c.redirectOpenFailed);
    if (c.redirectOpenFailed) {
      EXPECT_EQ(dialogs.redirects[0], std::make_pair(https, *c.redirectOpenFailed));
    }
    EXPECT_EQ(dialogs.notices.empty() ? "<none>" : dialogs.notices.back().text, c.notice);
    EXPECT_EQ(paidCalls, c.paid);
    EXPECT_EQ(dialogs.progressOpen, 0);
    EXPECT_TRUE(page->state().busyOrders.empty());
  }
}

TEST_F(OrderHistoryPageTest, ALeftPageShowsNothingAfterwards) {
  panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", 1}, {"name", "Card"}}})}}};
  panel.answers["plan.pay"] = {Json{{"url", "https://pay.example.test/p/1"}}};
  dialogs.choose = 0;
  dialogs.paid = true;
  spawnDetached(page->payOrderWith("T1", 1, "Card"), "pay");
  // The payment is already under way here and its answers arrive during the drain. The script
  // offers a good address and a user who says it is paid, so whatever still appeared would come
  // from a step that ignored the closing.
  page->close();
  test::drainEvents();
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(dialogs.redirects.empty());
  EXPECT_TRUE(dialogs.notices.empty());
  EXPECT_TRUE(page->state().busyOrders.empty());
}

TEST(OrderHistoryTexts, CardTitlesAndPeriodLabels) {
  const AppLocalizations& t = AppLocalizations::of(AppLocale::parse("en"));
  // The blanks and capitals check that the label lookup normalises the key: " Month_Price " has to
  // find the month label.
  const Json proMonth = Json{{"plan", Json{{"name", "Pro"}}}, {"period", " Month_Price "}, {"status", 0}};
  // Neither a plan nor a known period is there, so the title falls back to the text of status 3.
  const Json noPlan = Json{{"plan", nullptr}, {"period", "weekly"}, {"status", 3}};
  const Json proWeekly = Json{{"plan", Json{{"name", "Pro"}}}, {"period", "weekly"}, {"status", 0}};
  EXPECT_EQ(orderCardTitle(parseOrderRecord(proMonth), t), "Pro · " + std::string(t.orderPeriodMonth()));
  EXPECT_EQ(orderCardTitle(parseOrderRecord(noPlan), t), t.orderStatusCompleted());
  EXPECT_EQ(orderCardTitle(parseOrderRecord(proWeekly), t), "Pro");
  EXPECT_EQ(orderPeriodLabel("one_time", t), t.orderPeriodOneTime());
  EXPECT_EQ(orderPeriodLabel("reset", t), t.periodTrafficReset());
  // Covers two steps: "oid" is taken over as "trade_no", then the number 42 becomes digits.
  EXPECT_EQ(tradeNumberText(parseOrderRecord(Json{{"oid", 42}})), "42");
}

TEST(OrderHistoryTexts, OrderTimes) {
  const char* before = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned. Afterwards `before`
  // serves only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  // A fixed zone eight hours ahead of UTC makes the local-time row the same on each machine; tzset
  // makes the C library read the new value.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "--"},
      {1709622489, "2024-03-05 15:08"},  // 07:08:09 UTC, in local time
      {"2024-03-05 07:08:09", "2024-03-05 07:08"},
      {"2024-03-05T07:08", "2024-03-05 07:08"},
      {"2024-03-05T07:08:09Z", "2024-03-05 07:08"},
      {"2024-03-05T07:08:09+08:00", "2024-03-04 23:08"},
      {"yesterday", "yesterday"},
      {1.5, "1.5"},
      {9'000'000'000'000, "--"},
  };
  // EXPECT rather than ASSERT: a failed row does not leave the test, so the time zone below is
  // still restored.
  for (const auto& [value, text] : cases) EXPECT_EQ(formatOrderTime(value), text) << value.dump();
  // An unset variable is removed again rather than set to an empty text, which would be a
  // different setting.
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kq
