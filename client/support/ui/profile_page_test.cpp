/*
 * Drives a ProfilePage with stubbed parts and checks what it shows, stores and reports while its
 * loads run, succeed or fail. The fixture owns the fake clock, the session cache and a Completer
 * that a test answers or fails by hand, so a load stays pending for as long as the test needs.
 * open() wires these into a new page; the test then settles the completer, drains the event loop
 * so waiting coroutines resume, and finds widgets by object name. Tests that open several pages
 * call startOver() in between, which drops the old page and begins a new cache generation.
 */
#include "client/support/ui/profile_page.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <QtCore/QLocale>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// 1 << 30 is 1073741824 and still fits an int; the 64-bit constant makes products such as 100 *
// kPageGiB run in 64 bits, where an int would overflow.
constexpr std::int64_t kPageGiB = 1 << 30;

QString textOf(const QWidget& page, const char* key) {
  const auto* label = page.findChild<QLabel*>(QString::fromLatin1(key));
  return label ? label->text() : QStringLiteral("<none>");
}

class ProfilePageTest : public ::testing::Test {
 protected:
  // Puts the cache into a login generation before a page is opened on it.
  ProfilePageTest() { cache.nextGeneration(); }
  // The page goes first, so a late answer finds no widgets to fill. Completing a summary that the
  // test left open lets a suspended fetch coroutine run to its end during drainEvents(), while the
  // fixture's members still exist.
  ~ProfilePageTest() override {
    page.reset();
    if (!summary.isCompleted()) summary.complete(Json::object());
    test::drainEvents();
  }

  // Replaces the fixture's page and returns a reference that holds until the next open() or
  // startOver(). The callbacks capture the fixture, so flags are read when the page calls them and
  // not when it is built: a test can flip devicesFail between two loads.
  ProfilePage& open(ProfilePageParams params = {}, const char* language = "en") {
    ProfilePageParts p;
    p.cache = &cache;
    p.clock = &clock;
    p.fetchSubscriptionSummary = [this]() -> QCoro::Task<Json> {
      ++summaryFetches;
      // The task is held in a local, so the wait does not go through the summary member, which
      // startOver() and the retry test replace.
      SharedTask<Json> answer = summary.future();
      co_return co_await answer;
    };
    p.fetchDevices = [this]() -> QCoro::Task<DeviceListResult> {
      // Thrown inside the coroutine, the error reaches whoever awaits the task, not the code that
      // merely calls the function.
      if (devicesFail) throw std::runtime_error("device list refused");
      // One online and one offline device under a limit of 5: the device row then reads "1 / 5",
      // while the cache keeps both records.
      DeviceListResult list{true, 5, {}, std::nullopt, std::nullopt};
      for (bool online : {true, false}) {
        DeviceRecord device;
        device.isOnline = online;
        list.devices.push_back(device);
      }
      co_return list;
    };
    p.ensureRuntimeLoaded = [this] { ++versionLoads; };
    // Puts one button into each of three sections, under the object names that the layout checks
    // search for.
    p.entries = [](const ProfileSections& sections, QWidget* parent) {
      auto* entry = new QPushButton(QStringLiteral("Device Management"), parent);
      entry->setObjectName(QStringLiteral("profile_devices"));
      sections.account->addWidget(entry);
      auto* updates = new QPushButton(QStringLiteral("Check for Updates"), parent);
      updates->setObjectName(QStringLiteral("profile_check_update"));
      sections.support->addWidget(updates);
      auto* logout = new QPushButton(QStringLiteral("Logout"), parent);
      logout->setObjectName(QStringLiteral("profile_sign_out"));
      sections.logout->addWidget(logout);
    };
    p.texts = &AppLocalizations::of(QLocale(QString::fromLatin1(language)));
    page = std::make_unique<ProfilePage>(std::move(params), std::move(p));
    return *page;
  }

  // The page gone and its pending fetch answered, for another page over a new login.
  void startOver() {
    // Same order as in the destructor: page, answer, events. The generation moves on last, so the
    // old load has run out before the new login begins. A test that wants cached data sets it
    // after this call.
    page.reset();
    if (!summary.isCompleted()) summary.complete(Json::object());
    test::drainEvents();
    summary = Completer<Json>();
    cache.nextGeneration();
  }

  // Seconds since the epoch on the fake clock. Expiry times are built from it, and the page gets
  // the same clock, so "one day ahead" means the same on every run.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  // Where a summary figure stands in its grid: row and column.
  std::pair<int, int> cellOf(const char* key) const {
    // The figure's label sits inside a cell widget, so the grid is asked for the label's parent.
    // rows and columns receive the cell's spans, which are not used.
    auto* value = page->findChild<QLabel*>(QString::fromLatin1(key));
    auto* grid = page->findChild<QGridLayout*>();
    int row = -1, column = -1, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(value->parentWidget()), &row, &column, &rows, &columns);
    return {row, column};
  }

  // Declaration order matters: the cache is built on the clock, and the page comes last so that it
  // is destroyed before the objects its parts refer to.
  test::FakeClock clock;
  SessionDataCache cache{clock};
  Completer<Json> summary;
  int summaryFetches = 0, versionLoads = 0;
  bool devicesFail = false;
  std::unique_ptr<ProfilePage> page;
};

TEST_F(ProfilePageTest, AShellSummaryShowsThePageAtOnceWhileTheLoadRuns) {
  ProfilePageParams params;
  params.summary = Json{{"plan", "Pro"}};
  ProfilePage& p = open(std::move(params));
  // A summary handed in by the caller is enough to show the page, so loading() is false before any
  // event runs, although the fetch has already been called.
  EXPECT_FALSE(p.loading());
  EXPECT_EQ(versionLoads, 1);
  EXPECT_EQ(summaryFetches, 1);
  EXPECT_NE(p.findChild<QPushButton*>(QStringLiteral("profile_devices")), nullptr);
  // The fetched plan differs from the one handed in, so the check proves that the cache holds the
  // answer and not the parameter.
  summary.complete(Json{{"plan", "Pro+"}});
  test::drainEvents();
  EXPECT_EQ(cache.subscriptionInfo(), (Json{{"plan", "Pro+"}}));
}

TEST_F(ProfilePageTest, ALoadThatOutlivesTheSignOutStoresNothingForTheNextLogin) {
  ProfilePage& p = open();
  EXPECT_TRUE(p.loading());
  cache.nextGeneration();  // signed out, and another account signed in
  // The answer belongs to the generation in which the load began. The page has to drop it and
  // still leave the loading state.
  summary.complete(Json{{"plan", "the old account's"}});
  test::drainEvents();
  EXPECT_FALSE(cache.subscriptionInfo());
  EXPECT_FALSE(cache.devices());
  EXPECT_FALSE(p.loading());
}

TEST_F(ProfilePageTest, TheLoadedSummaryFillsTheCardAndTheDeviceRowAndTheFiguresRowUpWhereTheyFit) {
  ProfilePage& p = open();
  p.resize(599, 900);
  // isVisible() is true only if the ancestors are shown as well, so the page must be shown before
  // these checks.
  p.show();
  EXPECT_TRUE(p.findChild<QProgressBar*>(QStringLiteral("profile_loading"))->isVisible());
  EXPECT_FALSE(p.findChild<QWidget*>(QStringLiteral("profile_user_summary"))->isVisible());
  // A quarter GiB each way makes 512 MB used out of 2 GB, which is 25.0%; the bar counts tenths of
  // a percent, hence 250. The expiry lies one day (86400 s) ahead of the fake clock, so the status
  // is Active.
  summary.complete(Json{{"plan_id", 3},
                        {"plan", "Pro"},
                        {"expires", now() + 86400},
                        {"upload", kPageGiB / 4},
                        {"download", kPageGiB / 4},
                        {"total", 2 * kPageGiB}});
  test::drainEvents();
  EXPECT_FALSE(p.findChild<QProgressBar*>(QStringLiteral("profile_loading"))->isVisible());
  EXPECT_TRUE(p.findChild<QWidget*>(QStringLiteral("profile_user_summary"))->isVisible());
  EXPECT_EQ(textOf(p, "profile_plan_chip"), QStringLiteral("Pro"));
  EXPECT_EQ(textOf(p, "profile_status_chip"), QStringLiteral("Active"));
  EXPECT_EQ(textOf(p, "profile_used_traffic"), QStringLiteral("512 MB"));
  EXPECT_EQ(textOf(p, "profile_total_traffic"), QStringLiteral("2.0 GB"));
  EXPECT_EQ(textOf(p, "profile_usage_percent"), QStringLiteral("25.0%"));
  EXPECT_EQ(p.findChild<QProgressBar*>(QStringLiteral("profile_usage_bar"))->value(), 250);
  EXPECT_EQ(textOf(p, "profile_device_count"), QStringLiteral("1 / 5"));
  // The next two checks dereference the result, so a missing list has to end the test here.
  ASSERT_TRUE(cache.devices());
  EXPECT_EQ(cache.devices()->limit, 5);
  EXPECT_EQ(cache.devices()->list.size(), 2u);

  // Two by two on compact windows and beside the left column of a 600-pixel one; one row of four
  // where the right column has room for them.
  for (const auto& [width, expiry, bandwidth] : {std::tuple{599, std::pair{1, 0}, std::pair{1, 1}},
                                                 std::tuple{600, std::pair{1, 0}, std::pair{1, 1}},
                                                 std::tuple{900, std::pair{0, 2}, std::pair{0, 3}},
                                                 std::tuple{599, std::pair{1, 0}, std::pair{1, 1}}}) {
    // The last 599 repeats the first, so the figures must also move back from one row into two.
    SCOPED_TRACE(width);
    p.resize(width, 900);
    test::drainEvents();
    EXPECT_EQ(cellOf("profile_expiry"), expiry);
    EXPECT_EQ(cellOf("profile_bandwidth"), bandwidth);
    // Nothing is cut off: the content never needs a horizontal scroll.
    EXPECT_FALSE(p.scroll()->horizontalScrollBar()->isVisible());
  }
}

TEST_F(ProfilePageTest, FromSixHundredPixelsTheHeaderAccountRowsAndLogoutStandInALeftColumnOf330) {
  ProfilePageParams params;
  params.email = "ann@example.com";
  ProfilePage& p = open(std::move(params));
  const auto keyed = [&p](const char* key) { return p.findChild<QWidget*>(QString::fromLatin1(key)); };
  const auto within = [&](const char* outer, const char* inner) { return keyed(outer)->isAncestorOf(keyed(inner)); };
  // Tops are mapped to the page's coordinates: the widgets have different parents, so their own
  // y() values could not be compared.
  const auto top = [&](const char* key) { return keyed(key)->mapTo(&p, QPoint()).y(); };
  // 599 stands on both sides of 600, so the widgets are checked on their way into two columns and
  // back into one.
  for (const int width : {599, 600, 599}) {
    SCOPED_TRACE(width);
    p.resize(width, 1200);
    p.show();
    test::drainEvents();
    if (width < ProfilePage::kWideWidth) {
      EXPECT_FALSE(keyed("profile_right_column")->isVisible());
      EXPECT_FALSE(keyed("profile_user_header")->isVisible());
      EXPECT_TRUE(within("profile_user_summary", "profile_email"));  // the header inside the card
      EXPECT_LT(top("profile_user_summary"), top("profile_devices"));
      EXPECT_LT(top("profile_devices"), top("profile_check_update"));
      EXPECT_LT(top("profile_check_update"), top("profile_sign_out"));
      EXPECT_GT(keyed("profile_left_column")->width(), ProfilePage::kWideLeftColumn);
    } else {
      EXPECT_EQ(keyed("profile_left_column")->width(), ProfilePage::kWideLeftColumn);
      EXPECT_TRUE(keyed("profile_user_header")->isVisible());
      for (const char* key : {"profile_user_header", "profile_devices", "profile_sign_out"})
        EXPECT_TRUE(within("profile_left_column", key)) << key;
      for (const char* key : {"profile_user_summary", "profile_check_update"})
        EXPECT_TRUE(within("profile_right_column", key)) << key;
      EXPECT_TRUE(within("profile_user_header", "profile_email"));
      EXPECT_FALSE(within("profile_user_summary", "profile_email"));  // the card without its header
      // Equal tops show that both columns start at the same height.
      EXPECT_EQ(top("profile_user_header"), top("profile_user_summary"));
    }
  }
}

TEST_F(ProfilePageTest, AFailedLoadShowsTheCodeWithoutACachedSummaryAndTheCachedFiguresWithOne) {
  // The uncached pass fails both fetches. The cached pass fails only the device list and leaves
  // the summary unanswered, so loading() can end only if the cached summary is enough for the
  // page.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "nothing cached");
    startOver();
    // Set after startOver(), so the entry belongs to the generation in which the page opens.
    if (cached) cache.setSubscriptionInfo(Json{{"plan_id", 2}, {"plan", "Cached"}, {"total", 4 * kPageGiB}});
    devicesFail = true;
    ProfilePage& p = open();
    p.show();
    if (!cached) summary.fail(std::make_exception_ptr(std::runtime_error("panel down")));
    test::drainEvents();
    EXPECT_FALSE(p.loading());
    // A refused device list alone is no page error: with a cached summary errorText() stays empty.
    EXPECT_EQ(p.errorText().has_value(), !cached);
    if (!cached) {
      EXPECT_NE(p.errorText()->find("Diagnostic code"), std::string::npos) << *p.errorText();
      EXPECT_TRUE(p.findChild<QWidget*>(QStringLiteral("profile_error_state"))->isVisible());
      EXPECT_EQ(textOf(p, "page_error_message"), QString::fromStdString(*p.errorText()));
    }
    EXPECT_EQ(p.findChild<QWidget*>(QStringLiteral("profile_user_summary"))->isVisible(), cached);
    if (cached) {
      EXPECT_EQ(textOf(p, "profile_plan_chip"), QStringLiteral("Cached"));
      EXPECT_EQ(textOf(p, "profile_total_traffic"), QStringLiteral("4.0 GB"));
      EXPECT_EQ(textOf(p, "profile_device_count"), QStringLiteral("0 / 10"));  // no list yet
    }
  }
}

TEST_F(ProfilePageTest, TheErrorPanelsRetryRunsTheLoadAgainAndTheContentTakesItsPlace) {
  devicesFail = true;
  ProfilePage& p = open();
  p.show();
  summary.fail(std::make_exception_ptr(std::runtime_error("panel down")));
  test::drainEvents();
  auto* retry = p.findChild<QPushButton*>(QStringLiteral("profile_retry_button"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
  // The completer and the flag change before the click, because the click calls the fetch at once:
  // the count is 2 before any event is drained.
  summary = Completer<Json>();
  devicesFail = false;
  retry->click();
  EXPECT_EQ(summaryFetches, 2);
  summary.complete(Json{{"plan_id", 2}, {"plan", "Pro"}, {"total", 4 * kPageGiB}});
  test::drainEvents();
  EXPECT_FALSE(p.errorText());
  // The error panel must have left the widget tree, not merely be hidden.
  EXPECT_EQ(p.findChild<QWidget*>(QStringLiteral("profile_error_state")), nullptr);
  EXPECT_TRUE(p.findChild<QWidget*>(QStringLiteral("profile_user_summary"))->isVisible());
  EXPECT_EQ(textOf(p, "profile_total_traffic"), QStringLiteral("4.0 GB"));
}

// Saves 15 pictures for each theme pass, five states at three widths. It sets no expectations on
// what they show.
TEST_F(ProfilePageTest, Screenshots) {
  struct State {
    const char* name;
    std::optional<Json> cached;  // none: the summary is fetched
    bool fails;
  };
  // "content" has used 8 of 100 GiB with 30 days left; "expired" has used 90 of 100 GiB and ended
  // a day ago. The two states without a cached summary depend on the fetch, which stays pending
  // for "loading" and is failed for "error".
  const State states[] = {{"loading", std::nullopt, false},
                          {"error", std::nullopt, true},
                          {"content", Json{{"plan_id", 3}, {"plan", "Pro"}, {"expires", now() + 86400 * 30},
                                           {"upload", 3 * kPageGiB}, {"download", 5 * kPageGiB}, {"total", 100 * kPageGiB}}, false},
                          {"no_plan", Json{{"plan_id", 0}}, false},
                          {"expired", Json{{"plan_id", 3}, {"plan", "Pro"}, {"expires", now() - 86400},
                                           {"upload", 90 * kPageGiB}, {"total", 100 * kPageGiB}}, false}};
  for (const test::ThemePass& look : test::kThemePasses) {
    test::applyBuiltInTheme(look.light);
    for (const State& state : states) {
      for (const int width : {599, 600, 900}) {
        // A summary left over from the state before would keep "loading" and "error" from
        // appearing, so each picture starts with a new completer and generation.
        startOver();
        if (state.cached) cache.setSubscriptionInfo(*state.cached);
        ProfilePageParams params;
        params.email = "ann@example.com";
        // name is a const char*; the std::string makes this a comparison of text and not of
        // addresses.
        if (state.name == std::string("loading") || state.name == std::string("error")) params.email.reset();
        ProfilePage& p = open(std::move(params), look.language);
        test::setLanguage(&p, look.language);
        p.resize(width, 900);
        p.show();
        if (state.fails) summary.fail(std::make_exception_ptr(std::runtime_error("panel down")));
        test::drainEvents();
        test::saveScreenshot(&p, QStringLiteral("profile_%1_%2_%3")
                                     .arg(QLatin1String(state.name), QLatin1String(look.name))
                                     .arg(width));
      }
    }
  }
  // Leaves the light theme set for whatever runs next in the process, since the last pass may have
  // applied another.
  test::applyBuiltInTheme(true);
}

TEST_F(ProfilePageTest, TheChatRowFollowsTheConfigurationsSwitchWithoutAReloadAndLeadsTheSupportRows) {
  // Both locals are declared before the page and so outlive it; the callbacks and the Subscription
  // hold references to them.
  std::function<void(bool)> configuration;
  std::vector<QWidget*> pushedFrom;
  // This page is built without open(): it gets no fetch functions, clock or texts, only the cache,
  // the rows and what the chat row needs.
  ProfilePageParts p;
  p.cache = &cache;
  p.entries = [](const ProfileSections& sections, QWidget* parent) {
    for (const char* key : {"profile_devices", "profile_help", "profile_check_update"}) {
      auto* entry = new QPushButton(QString::fromLatin1(key), parent);
      entry->setObjectName(QString::fromLatin1(key));
      (key == std::string("profile_devices") ? sections.account : sections.support)->addWidget(entry);
    }
  };
  // onChange is called once before the subscription is returned, so the page learns the current
  // value as well as later ones.
  p.watchAirportConfig = [&](std::function<void(bool)> onChange) {
    configuration = onChange;
    onChange(false);  // the configuration in force
    return Subscription([&configuration] { configuration = nullptr; });
  };
  p.openCustomerService = [&](QWidget* context) { pushedFrom.push_back(context); };
  p.chinese = [] { return true; };
  ProfilePage shown({}, std::move(p));
  shown.show();
  auto* row = shown.findChild<QPushButton*>(QStringLiteral("profile_customer_service"));
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->isVisible());
  EXPECT_EQ(row->text(), QStringLiteral("客服"));
  const auto* column = static_cast<QVBoxLayout*>(row->parentWidget()->layout());
  EXPECT_EQ(column->indexOf(row) + 1, column->indexOf(shown.findChild<QWidget*>(QStringLiteral("profile_help"))));

  configuration(true);  // a new configuration turned the chat on
  EXPECT_TRUE(row->isVisible());
  row->click();
  // The callback receives the page itself as its context, not the clicked row.
  EXPECT_EQ(pushedFrom, std::vector<QWidget*>{&shown});
  configuration(false);
  EXPECT_FALSE(row->isVisible());
}

}  // namespace
}  // namespace kq
