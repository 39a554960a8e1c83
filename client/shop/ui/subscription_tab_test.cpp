/*
 * Tests the subscription tab and the plan store it embeds, finding widgets by object name and
 * clicking them as a user would. The fixture builds a shown tab from prepared inputs and records
 * the chosen plans and the retries. The store is also tested standalone with its own loader:
 * failure and retry, card height under the app theme, and reloading by wheel. The last test only
 * writes screenshots and checks nothing.
 */
#include "client/shop/ui/subscription_tab.h"

#include <gtest/gtest.h>

#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/ui/v2board_plans_screen.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/ui_kit/controls/pull_to_refresh_area.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Prices are in hundredths, so 2500 appears as ¥25.00. The other figures follow from the id: plan
// 2 has 200 of traffic and a limit of 3 devices.
std::vector<Plan> demoPlans() {
  std::vector<Plan> plans;
  for (const auto& [id, name, price] : {std::tuple{1, "Standard", 2500}, std::tuple{2, "Lite", 990}, std::tuple{3, "Premium", 4900}}) {
    Plan p;
    p.id = id;
    p.name = name;
    p.transferEnable = 100 * id;
    p.monthPrice = price;
    p.content = "Fast lines;All regions";
    p.deviceLimit = id + 1;
    plans.push_back(p);
  }
  return plans;
}

// Usage is fixed at 6 of 100, which leaves the 94.0GB the card test expects. Plan id 0 stands for
// no plan and gets an empty name.
SubscriptionSummary summary(std::int64_t planId, bool active) {
  SubscriptionSummary s;
  s.planId = planId;
  s.active = active;
  s.planName = planId ? "Standard" : "";
  s.expiryText = "2027-01-19";
  s.totalGiB = 100;
  s.usedGiB = 6;
  return s;
}

class SubscriptionTabTest : public ::testing::Test {
 protected:
  // Replaces the select and retry callbacks in `in` with ones that record into the fixture, so the
  // tab must not outlive it. Qt delivers a hidden widget's resize when it is shown; draining the
  // events afterwards lets the tab settle at `width` before a test looks at it.
  std::unique_ptr<SubscriptionTab> show(SubscriptionTabInputs in, int width, const char* language = "en") {
    in.onSelectPlan = [this](const Plan& p) { chosen.push_back(p.id); };
    in.onRetry = [this] { ++retries; };
    auto tab = std::make_unique<SubscriptionTab>(std::move(in), AppLocalizations::of(AppLocale::parse(language)));
    tab->setLayoutDirection(std::string(language) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    tab->resize(width, 820);
    tab->show();
    test::drainEvents();
    return tab;
  }
  // Both loads count as finished here. Passing no summary therefore gives the error state, not the
  // spinner.
  static SubscriptionTabInputs loaded(std::optional<SubscriptionSummary> s) {
    SubscriptionTabInputs in;
    in.subscriptionLoaded = true;
    in.plansLoaded = true;
    in.plans = demoPlans();
    in.summary = std::move(s);
    return in;
  }
  // Searches the whole widget tree and returns null when no widget has the name, so a bare
  // EXPECT_TRUE on the result tests for presence.
  template <typename W = QWidget>
  static W* find(QWidget& root, const QString& name) {
    return root.findChild<W*>(name);
  }

  std::vector<std::int64_t> chosen;
  int retries = 0;
  const AppLocalizations& texts = AppLocalizations::of(AppLocale::parse("en"));
};

TEST_F(SubscriptionTabTest, LoadingThenErrorThenTheCardAndThePlans) {
  // Default inputs have nothing loaded, which is the spinner's case.
  SubscriptionTabInputs waiting;
  auto tab = show(waiting, 1180);
  EXPECT_TRUE(find(*tab, QStringLiteral("subscription_loading")));

  tab = show(loaded(std::nullopt), 1180);
  ASSERT_TRUE(find(*tab, QStringLiteral("subscription_error_state")));
  find<QPushButton>(*tab, QStringLiteral("subscription_retry_button"))->click();
  EXPECT_EQ(retries, 1);

  // A plan that is no longer active: the badge must say expired while the traffic figures and the
  // store stay.
  SubscriptionTabInputs in = loaded(summary(1, false));
  in.onViewOrders = [] {};
  tab = show(in, 1180);
  EXPECT_EQ(find<QLabel>(*tab, QStringLiteral("subscription_status_badge"))->text(), qs(texts.statusExpired()));
  EXPECT_EQ(find<QLabel>(*tab, QStringLiteral("subscription_traffic_remaining"))->text(), QStringLiteral("94.0GB"));
  EXPECT_TRUE(find(*tab, QStringLiteral("subscription_view_orders")));
  // Cards are numbered by position from 1, not by plan id. In the demo list the two agree, so
  // clicking card 2 reports id 2.
  ASSERT_TRUE(find(*tab, QStringLiteral("plan_store_card_2")));
  find<QPushButton>(*tab, QStringLiteral("plan_store_card_2"))->click();
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{2}));
  // The current plan's buy label is drawn filled; a card is one button named for its price.
  EXPECT_EQ(find<QPushButton>(*tab, QStringLiteral("plan_store_card_1"))->accessibleName(),
            QStringLiteral("Standard, ¥25.00 / ") + qs(texts.perMonth()));

  // The 2px border marks the current plan. The summary names plan 1, so card 1 has it and card 2
  // does not.
  EXPECT_NE(find<QPushButton>(*tab, QStringLiteral("plan_store_card_1"))->styleSheet().indexOf(QStringLiteral("border:2px")), -1);
  EXPECT_EQ(find<QPushButton>(*tab, QStringLiteral("plan_store_card_2"))->styleSheet().indexOf(QStringLiteral("border:2px")), -1);

  // No plan: the badge and the expiry both say so; plan 0 is nobody's current plan, not even a
  // listed item without an id.
  SubscriptionTabInputs none = loaded(summary(0, true));
  // Gives the first listed plan the same 0 that the summary uses for no plan; a bare comparison of
  // ids would mark it as current. The summary is also flagged active, so the badge check shows
  // that the missing plan outweighs that flag.
  none.plans[0].id = 0;
  tab = show(none, 600);
  EXPECT_EQ(find<QPushButton>(*tab, QStringLiteral("plan_store_card_1"))->styleSheet().indexOf(QStringLiteral("border:2px")), -1);
  EXPECT_EQ(find<QLabel>(*tab, QStringLiteral("subscription_status_badge"))->text(), qs(texts.noSubscription()));
  EXPECT_FALSE(find(*tab, QStringLiteral("subscription_view_orders")));
}

TEST_F(SubscriptionTabTest, TheInlineStoreFollowsTheHostsListState) {
  // The list is marked both loaded and failed, and plans are present: the failure must win over
  // them.
  SubscriptionTabInputs failed = loaded(summary(1, true));
  failed.plansFailed = true;
  auto tab = show(failed, 900);
  ASSERT_TRUE(find(*tab, QStringLiteral("plan_store_error_state")));
  // The store's own retry button has to reach the tab's onRetry, which the fixture counts.
  find<QPushButton>(*tab, QStringLiteral("plan_store_retry_button"))->click();
  EXPECT_EQ(retries, 1);
  SubscriptionTabInputs empty = loaded(summary(1, true));
  empty.plans.clear();
  tab = show(empty, 900);
  EXPECT_TRUE(find(*tab, QStringLiteral("plan_store_empty")));
  // The plans are already in the inputs, yet without the loaded flag the store must show its
  // loading state.
  SubscriptionTabInputs pending = loaded(summary(1, true));
  pending.plansLoaded = false;
  tab = show(pending, 900);
  EXPECT_TRUE(find(*tab, QStringLiteral("plan_store_loading")));
}

TEST_F(SubscriptionTabTest, TheStandaloneStoreLoadsItselfAndSaysWhyItFailed) {
  // Both variables are captured by reference in the loader and declared before the screen, so they
  // outlive it.
  int requests = 0;
  bool fail = true;
  PlansScreenInputs in;
  in.listPlans = [&]() -> QCoro::Task<std::vector<Json>> {
    ++requests;
    // Thrown inside a coroutine, the exception travels in the returned task and surfaces where the
    // store awaits it.
    if (fail) throw EncryptedHttpException({.message = "panel says no", .code = 5000});
    // The only plan has id 7 but must appear as card 1, since cards are numbered by position.
    co_return std::vector<Json>{Json{{"id", 7}, {"name", "Solo"}, {"month_price", 1000}}};
  };
  in.withDiagnostic = [](std::exception_ptr, const std::string& message) { return message + "\n[plan-list]"; };
  V2BoardPlansScreen screen(std::move(in), texts);
  screen.resize(900, 620);
  test::drainEvents();
  ASSERT_TRUE(find(screen, QStringLiteral("plan_store_error_state")));
  bool said = false;
  // Looks through all labels of the error state, so the check does not depend on the message
  // label's name.
  for (QLabel* label : find(screen, QStringLiteral("plan_store_error_state"))->findChildren<QLabel*>())
    said = said || label->text() == QStringLiteral("panel says no\n[plan-list]");
  EXPECT_TRUE(said) << "the panel's own message with its diagnostic line";
  // From here the loader succeeds, so the second request, started by the retry button, must
  // replace the error with the card.
  fail = false;
  find<QPushButton>(screen, QStringLiteral("plan_store_retry_button"))->click();
  test::drainEvents();
  EXPECT_EQ(requests, 2);
  ASSERT_EQ(screen.plans().size(), 1u);
  EXPECT_TRUE(find(screen, QStringLiteral("plan_store_card_1")));
}

// The app's style sheet gives every button a small minimum height of its own; a plan card keeps
// the store's card height under it, so a list taller than the screen scrolls instead of squeezing.
TEST_F(SubscriptionTabTest, PlanCardsKeepTheStoresHeightUnderTheAppTheme) {
  // The theme applies to the whole application, not only to this screen.
  test::applyBuiltInTheme(true);
  // One plan without feature lines and one with three, since the number of lines enters into the
  // card height.
  for (const char* content : {"", "Fast lines;All regions;Priority support"}) {
    SCOPED_TRACE(content);
    PlansScreenInputs in;
    in.listPlans = [content]() -> QCoro::Task<std::vector<Json>> {
      std::vector<Json> items;
      for (int id = 1; id <= 6; ++id)
        items.push_back(Json{{"id", id}, {"name", "Plan"}, {"month_price", 1000}, {"content", content}});
      co_return items;
    };
    V2BoardPlansScreen screen(std::move(in), texts);
    // Far too low for six cards, so a layout free to shrink them would do so here.
    screen.resize(900, 300);
    screen.show();
    test::drainEvents();
    ASSERT_EQ(screen.plans().size(), 6u);
    // The expected height comes from the store's own functions. The test checks that the widgets
    // keep that height, not what the figure is.
    const int expected = planCardHeight(planCardLines(screen.plans()[0], texts).size(), planStoreColumns(900));
    // First and last card, so a squeeze at either end of the list shows.
    for (const char* card : {"plan_store_card_1", "plan_store_card_6"})
      EXPECT_EQ(find(screen, QString::fromLatin1(card))->height(), expected) << card;
  }
}

// A wheel turn over the store's list: positive turns scroll up.
void turnWheel(QWidget& screen, int angle) {
  // The scroll area must already exist, as its pointer is used unchecked. The event is sent, not
  // posted, so its effect can be checked as soon as this returns. An angle of 120 is one notch of
  // an ordinary wheel.
  QWidget* viewport = screen.findChild<QScrollArea*>(QStringLiteral("plan_store_scroll"))->viewport();
  const QPointF at(20, 20);
  QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &event);
}

TEST_F(SubscriptionTabTest, TheStandaloneStoreReloadsWhenPulledPastItsTop) {
  // The pause between notches is measured on this clock, so time stands still unless the test
  // advances it.
  test::FakeClock clock;
  int requests = 0;
  PlansScreenInputs in;
  in.listPlans = [&]() -> QCoro::Task<std::vector<Json>> {
    ++requests;
    // Suspends the load for a turn; without it the list would be back before the loading state
    // could be checked.
    co_await test::NextTurn{};
    std::vector<Json> items;
    for (int id = 1; id <= 6; ++id) items.push_back(Json{{"id", id}, {"name", "Plan"}, {"month_price", 1000}});
    co_return items;
  };
  in.clock = &clock;
  V2BoardPlansScreen screen(std::move(in), texts);
  screen.resize(900, 220);
  screen.show();
  test::drainEvents();
  ASSERT_EQ(requests, 1);
  QScrollBar* bar = screen.findChild<QScrollArea*>(QStringLiteral("plan_store_scroll"))->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "two rows of cards are taller than the screen";

  // Away from the top a turn up only scrolls; a turn down at the top starts no pull.
  bar->setValue(bar->maximum());
  // Starts at the bottom, where a turn up has room to scroll, so the value must drop below the
  // maximum.
  turnWheel(screen, 120);
  EXPECT_LT(bar->value(), bar->maximum());
  bar->setValue(0);
  turnWheel(screen, -120);
  bar->setValue(0);
  // One notch past the top shows the strip; a pause starts the pull over.
  turnWheel(screen, 120);
  auto* strip = screen.findChild<QProgressBar*>(QStringLiteral("pull_to_refresh_strip"));
  ASSERT_TRUE(strip);
  EXPECT_TRUE(strip->isVisible());
  // One millisecond beyond the allowed pause. The next notch counts as the first of a new pull, so
  // there is still only the initial request.
  clock.advance(PullToRefreshArea::kPullPause + std::chrono::milliseconds(1));
  turnWheel(screen, 120);
  EXPECT_EQ(requests, 1);

  // A second notch in time reloads: the progress indicator replaces the grid until the list is back.
  turnWheel(screen, 120);
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(screen.loading());
  EXPECT_TRUE(find(screen, QStringLiteral("plan_store_loading")));
  // The list widget is still there during the reload, only hidden.
  EXPECT_FALSE(find(screen, QStringLiteral("plan_store_list"))->isVisible());
  test::drainEvents();
  EXPECT_FALSE(screen.loading());
  ASSERT_TRUE(find(screen, QStringLiteral("plan_store_card_6")));
  EXPECT_FALSE(screen.findChild<QProgressBar*>(QStringLiteral("pull_to_refresh_strip"))->isVisible());
}

TEST_F(SubscriptionTabTest, Screenshots) {
  const auto& passes = test::kThemePasses;
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    // One width for each form of the card: 1180 gives one row, 820 leaves 772 and stacks it with
    // the badge beside the name, 600 leaves 552 and puts the badge below.
    for (int width : {1180, 820, 600}) {
      SubscriptionTabInputs in = loaded(summary(1, true));
      in.onViewOrders = [] {};
      auto tab = show(in, width, pass.language);
      test::saveScreenshot(tab.get(), QStringLiteral("subscription_tab_%1_%2").arg(width).arg(QLatin1String(pass.name)));
    }
    for (int width : {900, 620, 600}) {
      PlansScreenInputs in;
      in.listPlans = []() -> QCoro::Task<std::vector<Json>> {
        // The third plan has a yearly price and no monthly one, so the pictures also cover a card
        // priced for another period.
        co_return std::vector<Json>{Json{{"id", 1}, {"name", "Standard"}, {"transfer_enable", 100}, {"month_price", 2500}},
                                    Json{{"id", 2}, {"name", "Lite"}, {"transfer_enable", 30}, {"month_price", 990}},
                                    Json{{"id", 3}, {"name", "Premium"}, {"transfer_enable", 500}, {"year_price", 49000}}};
      };
      in.currentPlanId = 1;
      V2BoardPlansScreen screen(std::move(in), AppLocalizations::of(AppLocale::parse(pass.language)));
      screen.resize(width, 620);
      screen.show();
      test::drainEvents();
      test::saveScreenshot(&screen, QStringLiteral("plan_store_%1_%2").arg(width).arg(QLatin1String(pass.name)));
    }
  }
  // Puts the light theme back, because the last pass's theme would otherwise stay in force for
  // whatever runs next in this process.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
