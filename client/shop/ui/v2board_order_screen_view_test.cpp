#include "client/shop/ui/v2board_order_screen_view.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/shop/testing/memory_fence_storage.h"
#include "client/shop/v2board_order_screen.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

class CheckoutViewTest : public ::testing::Test {
 protected:
  std::unique_ptr<V2BoardOrderScreenView> show(bool couponCheck) {
    Plan plan;
    plan.id = 5;
    plan.name = "Pro";
    plan.transferEnable = 1536;
    plan.monthPrice = 3050;
    plan.yearPrice = 30000;
    CheckoutInputs in;
    in.plan = plan;
    in.onOpenOrders = [this] { ++ordersOpened; };
    in.airportScope = "air";
    in.accountScope = "u";
    CheckoutServices s;
    s.query = [this](std::string a, Json p) { return panel.query(std::move(a), std::move(p)); };
    s.capabilities = [] { return std::optional<Json>(Json{{"order_cancel", true}}); };
    s.loadUserInfo = []() -> QCoro::Task<Json> { co_return Json{{"balance", 1000}}; };
    s.launchPaymentPage = [](std::string) -> QCoro::Task<bool> { co_return true; };
    s.fence = &fence;
    s.dialogs = &dialogs;
    s.texts = &texts;
    auto page = V2BoardOrderScreen::create(std::move(in), std::move(s));
    page->startCheckout();
    auto view = std::make_unique<V2BoardOrderScreenView>(page, texts, couponCheck);
    view->resize(900, 620);
    test::drainEvents();
    return view;
  }

  template <typename W>
  static W* find(QWidget& root, const char* name) {
    return root.findChild<W*>(QString::fromLatin1(name));
  }

  test::FakeClock clock;
  test::MemoryFenceStorage storage;
  PlanOrderFence fence{storage, clock};
  test::FakePanel panel;
  test::ScriptedDialogs dialogs;
  const AppLocalizations& texts = AppLocalizations::of(AppLocale::parse("en"));
  int ordersOpened = 0;
};

TEST_F(CheckoutViewTest, ShowsThePlanThePeriodsAndWhatIsStillDue) {
  auto view = show(false);
  EXPECT_EQ(find<QLabel>(*view, "checkout_plan_traffic")->text(), QStringLiteral("1.5 TB"));
  auto* month = find<QPushButton>(*view, "checkout_period_month_price");
  auto* year = find<QPushButton>(*view, "checkout_period_year_price");
  ASSERT_TRUE(month && year);
  EXPECT_TRUE(month->isChecked());
  EXPECT_EQ(find<QLabel>(*view, "checkout_bottom_amount")->text(), QStringLiteral("¥20.50"));
  EXPECT_FALSE(find<QLineEdit>(*view, "checkout_coupon"));
  year->click();
  EXPECT_TRUE(year->isChecked());
  EXPECT_FALSE(month->isChecked());
  EXPECT_EQ(find<QLabel>(*view, "checkout_bottom_amount")->text(), QStringLiteral("¥290.00"));
  EXPECT_EQ(find<QPushButton>(*view, "checkout_submit")->text(), QString::fromUtf8(texts.submitOrderButton().data()));
}

TEST_F(CheckoutViewTest, AFailedSubmissionTurnsTheButtonIntoTheOrderHistory) {
  panel.answers["plan.order"] = {Json("throw:lost")};
  auto view = show(true);
  ASSERT_TRUE(find<QLineEdit>(*view, "checkout_coupon"));
  auto* submit = find<QPushButton>(*view, "checkout_submit");
  submit->click();
  ASSERT_TRUE(test::waitUntil([&] { return view->page().state().blocked && !view->page().state().busy; }));
  EXPECT_EQ(submit->text(), QString::fromUtf8(texts.orderHistoryTitle().data()));
  EXPECT_EQ(panel.count("plan.order"), 1);
  submit->click();
  EXPECT_EQ(ordersOpened, 1);
  EXPECT_EQ(panel.count("plan.order"), 1);
  EXPECT_TRUE(find<QLabel>(*view, "checkout_status")->isVisibleTo(view.get()));
}

}  // namespace
}  // namespace kq
