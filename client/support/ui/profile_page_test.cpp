#include "client/support/ui/profile_page.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/l10n/app_localizations.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

class ProfilePageTest : public ::testing::Test {
 protected:
  ProfilePageTest() { cache.nextGeneration(); }
  ~ProfilePageTest() override {
    page.reset();
    if (!summary.isCompleted()) summary.complete(Json::object());
    test::drainEvents();
  }

  ProfilePage& open(ProfilePageParams params = {}) {
    ProfilePageParts p;
    p.cache = &cache;
    p.fetchSubscriptionSummary = [this]() -> QCoro::Task<Json> {
      ++summaryFetches;
      SharedTask<Json> answer = summary.future();
      co_return co_await answer;
    };
    p.fetchDevices = []() -> QCoro::Task<std::pair<Json, std::int64_t>> {
      co_return std::pair<Json, std::int64_t>{Json::array(), 3};
    };
    p.ensureRuntimeLoaded = [this] { ++versionLoads; };
    p.entries = [](QVBoxLayout* column, QWidget* parent) {
      auto* entry = new QLabel(QStringLiteral("Devices"), parent);
      entry->setObjectName(QStringLiteral("profile_devices"));
      column->addWidget(entry);
    };
    p.texts = &AppLocalizations::of(QLocale(QLocale::English));
    page = std::make_unique<ProfilePage>(std::move(params), std::move(p));
    return *page;
  }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  Completer<Json> summary;
  int summaryFetches = 0, versionLoads = 0;
  std::unique_ptr<ProfilePage> page;
};

TEST_F(ProfilePageTest, AShellSummaryShowsThePageAtOnceWhileTheLoadRuns) {
  ProfilePageParams params;
  params.summary = Json{{"plan", "Pro"}};
  ProfilePage& p = open(std::move(params));
  EXPECT_FALSE(p.loading());
  EXPECT_EQ(versionLoads, 1);
  EXPECT_EQ(summaryFetches, 1);
  EXPECT_NE(p.findChild<QLabel*>(QStringLiteral("profile_devices")), nullptr);
  summary.complete(Json{{"plan", "Pro+"}});
  test::drainEvents();
  EXPECT_EQ(cache.subscriptionInfo(), (Json{{"plan", "Pro+"}}));
}

TEST_F(ProfilePageTest, ALoadThatOutlivesTheSignOutStoresNothingForTheNextLogin) {
  ProfilePage& p = open();
  EXPECT_TRUE(p.loading());
  cache.nextGeneration();  // signed out, and another account signed in
  summary.complete(Json{{"plan", "the old account's"}});
  test::drainEvents();
  EXPECT_FALSE(cache.subscriptionInfo());
  EXPECT_FALSE(cache.devices());
  EXPECT_FALSE(p.loading());
}

TEST_F(ProfilePageTest, TheChatRowFollowsTheConfigurationsSwitchWithoutAReloadAndLeadsTheSupportRows) {
  std::function<void(bool)> configuration;
  std::vector<QWidget*> pushedFrom;
  ProfilePageParts p;
  p.cache = &cache;
  p.entries = [](QVBoxLayout* column, QWidget* parent) {
    for (const char* key : {"profile_devices", "profile_help", "profile_check_update"}) {
      auto* entry = new QPushButton(QString::fromLatin1(key), parent);
      entry->setObjectName(QString::fromLatin1(key));
      column->addWidget(entry);
    }
  };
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
  EXPECT_EQ(pushedFrom, std::vector<QWidget*>{&shown});
  configuration(false);
  EXPECT_FALSE(row->isVisible());
}

}  // namespace
}  // namespace kq
