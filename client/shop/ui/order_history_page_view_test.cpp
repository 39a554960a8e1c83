/*
 * Runs the order history view against a fake panel and drives it as a user would, finding widgets
 * by object name and clicking their buttons. The fixture holds the canned answers and records what
 * the page did: addresses launched and payments reported. A test builds a view with show(),
 * clicks, then drains the event loop so that the coroutines behind the click can reach their next
 * dialog. Dialogs are separate top-level windows, so they are looked up through the application
 * and not below the view. Each pass ends with view.reset(), and the next one starts on a new page.
 */
#include "client/shop/ui/order_history_page_view.h"

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// One order as the panel lists it. The amount is in hundredths, so 2500 is displayed as ¥25.00.
Json order(const char* tradeNo, int status) {
  return Json{{"trade_no", tradeNo}, {"total_amount", 2500}, {"status", status}, {"created_at", "2024-03-05 07:08:09"},
              {"plan", Json{{"name", "Standard"}}}, {"period", "month_price"}};
}

class OrderHistoryViewTest : public ::testing::Test {
 protected:
  OrderHistoryViewTest() {
    // Status 0 is the pending order, 2 and 3 are not. Cards are numbered from 1 in list order, so
    // P1 becomes order_card_1.
    panel.answers["order.list"] = {Json{{"items", Json::array({order("P1", 0), order("C1", 2), order("D1", 3)})}}};
    // The two methods differ on purpose: a numeric id with a name, and a string id with an empty
    // name, which needs the fallback label.
    panel.answers["pay.methods"] = {Json{{"items", Json::array({Json{{"id", 1}, {"name", "Alipay"}},
                                                                Json{{"id", "card"}, {"name", ""}}})}}};
    panel.answers["plan.pay"] = {Json{{"url", "https://pay.example.test/pay/t1"}}};
    // P1 comes back with status 3 when it is checked after paying, which is what lets the page
    // report it as paid.
    panel.answers["order.detail"] = {order("P1", 3)};
  }

  void show(int width, const char* language = "en") {
    const AppLocalizations& texts = AppLocalizations::of(AppLocale::parse(language));
    auto make = [this, &texts](OrderHistoryDialogs& dialogs) {
      OrderHistoryServices s;
      s.query = [this](std::string a, Json p) { return panel.query(std::move(a), std::move(p)); };
      // Reads the flag at the time of the call, so a test sets cancel before show().
      s.capabilities = [this] { return std::optional<Json>(Json{{"order_cancel", cancel}}); };
      s.launchPaymentPage = [this](std::string address) -> QCoro::Task<bool> {
        launched.push_back(address);
        co_return true;
      };
      s.onPaid = [this] { ++paid; };
      s.dialogs = &dialogs;
      s.texts = &texts;
      return OrderHistoryPage::create(std::move(s));
    };
    view = std::make_unique<OrderHistoryPageView>(make, texts);
    view->setLocale(QLocale(QString::fromLatin1(language)));
    // The width decides between the compact and the wide layout, and later between sheet and
    // dialog for the chooser.
    view->resize(width, 720);
    view->show();
    test::drainEvents();
  }

  template <typename W = QWidget>
  W* find(const QString& name) const {
    return view->findChild<W*>(name);
  }
  static AppDialog* openDialog() {
    // Dialogs that are closed but not yet destroyed can still be listed here, hence the visibility
    // test.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* dialog = dynamic_cast<AppDialog*>(top); dialog && dialog->isVisible()) return dialog;
    return nullptr;
  }
  static void dismissDialogs() {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* dialog = dynamic_cast<AppDialog*>(top)) dialog->reject();
    test::drainEvents();
  }

  test::FakePanel panel;
  bool cancel = true;
  std::vector<std::string> launched;
  int paid = 0;
  // Declared last and so destroyed first: the page's callbacks use the members above through the
  // fixture.
  std::unique_ptr<OrderHistoryPageView> view;
};

TEST_F(OrderHistoryViewTest, OnlyAPendingOrderOffersItsActions) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    cancel = offered;
    show(900);
    auto* pending = find(QStringLiteral("order_card_1"));
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->findChild<QPushButton*>(QStringLiteral("order_pay")));
    EXPECT_EQ(pending->findChild<QPushButton*>(QStringLiteral("order_cancel")) != nullptr, offered);
    for (const char* other : {"order_card_2", "order_card_3"}) {
      ASSERT_TRUE(find(QString::fromLatin1(other)));
      EXPECT_FALSE(find(QString::fromLatin1(other))->findChild<QPushButton*>(QStringLiteral("order_pay"))) << other;
    }
    // The seconds of 07:08:09 are dropped in the card.
    EXPECT_EQ(pending->findChild<QLabel*>(QStringLiteral("order_time"))->text(), QStringLiteral("2024-03-05 07:08"));
    EXPECT_EQ(pending->findChild<QLabel*>(QStringLiteral("order_amount"))->text(), QStringLiteral("¥25.00"));
    view.reset();
  }
}

TEST_F(OrderHistoryViewTest, PayingOpensTheChooserThenThePaymentDialogAndChecksTheOrder) {
  for (const auto& [width, box] : {std::pair{900, "payment_methods_dialog_content"}, std::pair{480, "payment_methods_sheet"}}) {
    SCOPED_TRACE(width);
    // The fake keeps its calls across passes; without this the count of order.detail would be 2 in
    // the second pass.
    panel.calls.clear();
    show(width);
    find(QStringLiteral("order_card_1"))->findChild<QPushButton*>(QStringLiteral("order_pay"))->click();
    test::drainEvents();
    AppDialog* chooser = openDialog();
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(chooser->findChild<QWidget*>(QString::fromLatin1(box)));
    // Row names count from 1, so this is the second method, the one without a name.
    auto* unnamed = chooser->findChild<QPushButton*>(QStringLiteral("payment_method_2"));
    ASSERT_TRUE(unnamed);
    unnamed->click();
    test::drainEvents();
    // The id must go back with its JSON type, here the string "card".
    EXPECT_EQ(panel.last("plan.pay").params, (Json{{"oid", "P1"}, {"mid", "card"}}));
    AppDialog* redirect = openDialog();
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->findChild<PlainTextLabel*>(QStringLiteral("payment_redirect_address"))->fullText(),
              QStringLiteral("https://pay.example.test/pay/t1"));
    redirect->findChild<QPushButton*>(QStringLiteral("payment_redirect_confirm"))->click();
    test::drainEvents();
    EXPECT_EQ(panel.count("order.detail"), 1);
    dismissDialogs();
    view.reset();
  }
  // One payment and one launch for each of the two widths.
  EXPECT_EQ(paid, 2);
  EXPECT_EQ(launched, (std::vector<std::string>(2, "https://pay.example.test/pay/t1")));
}

TEST_F(OrderHistoryViewTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  for (const auto& pass : passes) {
    // Set before the view is built, because glyph colours are painted into pixmaps at
    // construction.
    test::applyBuiltInTheme(pass.light);
    for (const auto& [width, form] : {std::pair{480, "compact"}, std::pair{900, "wide"}}) {
      const QString suffix = QStringLiteral("_%1_%2").arg(QLatin1String(form), QLatin1String(pass.name));
      show(width, pass.language);
      test::saveScreenshot(view.get(), QStringLiteral("order_history") + suffix);
      find(QStringLiteral("order_card_1"))->findChild<QPushButton*>(QStringLiteral("order_pay"))->click();
      test::drainEvents();
      if (AppDialog* chooser = openDialog()) {
        test::saveScreenshot(chooser, QStringLiteral("order_history_chooser") + suffix);
        chooser->findChild<QPushButton*>(QStringLiteral("payment_method_1"))->click();
        test::drainEvents();
      }
      if (AppDialog* redirect = openDialog()) test::saveScreenshot(redirect, QStringLiteral("order_history_redirect") + suffix);
      // The redirect dialog has to go before the cancel button's dialog is looked up, as
      // openDialog() returns the first visible one.
      dismissDialogs();
      find(QStringLiteral("order_card_1"))->findChild<QPushButton*>(QStringLiteral("order_cancel"))->click();
      test::drainEvents();
      if (AppDialog* confirm = openDialog()) test::saveScreenshot(confirm, QStringLiteral("order_history_cancel") + suffix);
      dismissDialogs();
      view.reset();
    }
  }
  // The theme outlives the test, so the light one is put back.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
