/*
 * Drives the checkout view against scripted services and reads the result back from its widgets by
 * object name. The fixture builds a real page over a fake panel, an in-memory fence and a fixed
 * balance, starts its loads and then puts the view on it. The first tests check amounts, chip
 * selection and the submit button; the last walks themes, languages and widths and saves pictures.
 * Events have to be drained once the view is made, because the balance and the fence restore
 * arrive through coroutines and submitting is refused until the restore has ended.
 */
#include "client/shop/ui/v2board_order_screen_view.h"

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "client/foundation/async/detached.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/shop/testing/memory_fence_storage.h"
#include "client/shop/ui/shop_dialogs.h"
#include "client/shop/v2board_order_screen.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

class CheckoutViewTest : public ::testing::Test {
 protected:
  // Drains events before returning, so the balance and the restored fence are in the state and a
  // test can read final amounts at once.
  std::unique_ptr<V2BoardOrderScreenView> show(bool couponCheck) {
    auto view = make(couponCheck, dialogs, texts, fence);
    view->resize(900, 620);
    test::drainEvents();
    return view;
  }

  std::unique_ptr<V2BoardOrderScreenView> make(bool couponCheck, CheckoutDialogs& shown, const AppLocalizations& t,
                                               PlanOrderFence& submissions) {
    // Prices and the balance are in cents: 3050 is ¥30.50 and the balance of 1000 is ¥10.00.
    // Traffic of 1536 reads as 1.5 TB, since 1536 / 1024 = 1.5.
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
    // With cancelling supported, an open fence blocks the page instead of being dropped.
    // Idempotent orders are not declared, so a lost order is not sent again.
    s.capabilities = [] { return std::optional<Json>(Json{{"order_cancel", true}}); };
    s.loadUserInfo = []() -> QCoro::Task<Json> { co_return Json{{"balance", 1000}}; };
    s.launchPaymentPage = [](std::string) -> QCoro::Task<bool> { co_return true; };
    // The page keeps plain pointers to the fence, dialogs and texts, so the caller's objects must
    // outlive it.
    s.fence = &submissions;
    s.dialogs = &shown;
    s.texts = &t;
    auto page = V2BoardOrderScreen::create(std::move(in), std::move(s));
    // Runs before the view is built, so the first offered period is already selected when the
    // chips are made.
    page->startCheckout();
    return std::make_unique<V2BoardOrderScreenView>(page, t, couponCheck);
  }

  static AppDialog* openDialog() {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* dialog = dynamic_cast<AppDialog*>(top); dialog && dialog->isVisible()) return dialog;
    return nullptr;
  }
  // The assertion returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  static void shootAndDismiss(const QString& name) {
    test::drainEvents();
    AppDialog* dialog = openDialog();
    ASSERT_TRUE(dialog) << name.toStdString();
    test::saveScreenshot(dialog, name);
    dialog->reject();
    test::drainEvents();
  }

  template <typename W>
  static W* find(QWidget& root, const char* name) {
    // Gives null when no child has that type and name, which is how a test shows that the coupon
    // field was not built.
    return root.findChild<W*>(QString::fromLatin1(name));
  }

  // The fence is constructed from the storage and the clock, so both must be declared before it.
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
  // 3050 - 1000 = 2050 cents still due; for the year below it is 30000 - 1000 = 29000.
  EXPECT_EQ(find<QLabel>(*view, "checkout_bottom_amount")->text(), QStringLiteral("¥20.50"));
  EXPECT_FALSE(find<QLineEdit>(*view, "checkout_coupon"));
  year->click();
  EXPECT_TRUE(year->isChecked());
  EXPECT_FALSE(month->isChecked());
  EXPECT_EQ(find<QLabel>(*view, "checkout_bottom_amount")->text(), QStringLiteral("¥290.00"));
  EXPECT_EQ(find<QPushButton>(*view, "checkout_submit")->text(), QString::fromUtf8(texts.submitOrderButton().data()));
}

// Under the app theme the chosen period must stand out from the others, in light and in dark.
TEST_F(CheckoutViewTest, TheChosenPeriodIsDrawnApartFromTheOthers) {
  for (const bool light : {true, false}) {
    test::applyBuiltInTheme(light);
    auto view = show(false);
    view->show();
    test::drainEvents();
    auto* month = find<QPushButton>(*view, "checkout_period_month_price");
    auto* year = find<QPushButton>(*view, "checkout_period_year_price");
    ASSERT_TRUE(month && year && month->isChecked() && !year->isChecked());
    // The top padding holds no text: its colour is the chip's fill.
    const auto fill = [](QPushButton* chip) { return chip->grab().toImage().pixelColor(chip->width() / 2, 4); };
    EXPECT_NE(fill(month), fill(year)) << (light ? "light" : "dark");
    // Swapping the choice shows that the fill follows the checked state and is not a fixed trait
    // of one chip.
    year->click();
    test::drainEvents();
    EXPECT_NE(fill(year), fill(month)) << (light ? "light" : "dark");
  }
}

TEST_F(CheckoutViewTest, AFailedSubmissionTurnsTheButtonIntoTheOrderHistory) {
  panel.answers["plan.order"] = {Json("throw:lost")};
  auto view = show(true);
  ASSERT_TRUE(find<QLineEdit>(*view, "checkout_coupon"));
  auto* submit = find<QPushButton>(*view, "checkout_submit");
  submit->click();
  // The page sets blocked and clears busy in two separate updates, so the wait needs both before
  // the button is read.
  ASSERT_TRUE(test::waitUntil([&] { return view->page().state().blocked && !view->page().state().busy; }));
  EXPECT_EQ(submit->text(), QString::fromUtf8(texts.orderHistoryTitle().data()));
  EXPECT_EQ(panel.count("plan.order"), 1);
  // The same button now opens the order history, and the count below must stay at one: a second
  // order could charge the user twice.
  submit->click();
  EXPECT_EQ(ordersOpened, 1);
  EXPECT_EQ(panel.count("plan.order"), 1);
  // The view was never shown, so isVisible would be false whatever the label's own state;
  // isVisibleTo asks only about the label within the view.
  EXPECT_TRUE(find<QLabel>(*view, "checkout_status")->isVisibleTo(view.get()));
}

// The page, its busy overlay, the failed submission's status and the three dialogs over the page.
TEST_F(CheckoutViewTest, Screenshots) {
  panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", 1}, {"name", "Alipay"}},
                                                              Json{{"id", "card"}, {"name", "Card"}}})}}};
  const auto& passes = test::kThemePasses;
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    const AppLocalizations& t = AppLocalizations::of(AppLocale::parse(pass.language));
    for (const auto& [width, form] : {std::pair{480, "compact"}, std::pair{900, "wide"}}) {
      const QString suffix = QStringLiteral("_%1_%2").arg(QLatin1String(form), QLatin1String(pass.name));
      // A store of its own: the last pass's unanswered order would block this one.
      test::MemoryFenceStorage submitted;
      PlanOrderFence submissions{submitted, clock};
      CheckoutDialogsView shown(t);
      auto view = make(true, shown, t, submissions);
      // The page needs its dialogs when it is created and the dialogs need the finished view, so
      // they are joined in a second step.
      shown.attach(view.get(), view->page().shared_from_this());
      test::setLanguage(view.get(), pass.language);
      view->resize(width, 620);
      view->show();
      test::drainEvents();
      test::saveScreenshot(view.get(), QStringLiteral("checkout") + suffix);
      // The panel has no answer for the order: busy while it is asked, then the status is uncertain.
      spawnDetached(view->page().submitOrder(), "checkout screenshot submit");
      // submitOrder sets busy before its first await, so the overlay can be pictured before any
      // events run.
      ASSERT_TRUE(view->page().state().busy);
      test::saveScreenshot(view.get(), QStringLiteral("checkout_busy") + suffix);
      ASSERT_TRUE(test::waitUntil([&] { return !view->page().state().busy; }));
      test::saveScreenshot(view.get(), QStringLiteral("checkout_blocked") + suffix);

      // The figures agree with each other: 49 due, 12 in the balance, 37 short. The dialogs go in
      // as a parameter, not a capture, because the temporary lambda is gone while its coroutine
      // still waits.
      spawnDetached([](CheckoutDialogsView& d) -> QCoro::Task<void> { (void)co_await d.chooseMethod(49, 12, 37); }(shown));
      ASSERT_NO_FATAL_FAILURE(shootAndDismiss(QStringLiteral("checkout_insufficient") + suffix));
      spawnDetached([](CheckoutDialogsView& d) -> QCoro::Task<void> { (void)co_await d.paymentOpened("P1"); }(shown));
      ASSERT_NO_FATAL_FAILURE(shootAndDismiss(QStringLiteral("checkout_payment_opened") + suffix));
      spawnDetached([](CheckoutDialogsView& d, std::string message) -> QCoro::Task<void> {
        co_await d.paymentSuccess(std::move(message));
      }(shown, std::string(t.paymentSuccessMessage())));
      ASSERT_NO_FATAL_FAILURE(shootAndDismiss(QStringLiteral("checkout_success") + suffix));
      // Drops the view and runs what is still queued while this pass's fence, storage and dialogs
      // exist.
      view.reset();
      test::drainEvents();
    }
  }
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
