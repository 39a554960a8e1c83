#include "client/support/ui/profile_page.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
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

}  // namespace
}  // namespace kq
