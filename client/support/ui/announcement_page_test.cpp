// The Announcements tab over the real notice service (a real preferences file), the session cache on
// the fake clock and a held panel read: the cache's freshness, the kept list while a stale one is
// asked again, the error and empty states, "NEW" once per device, overtaken and orphaned loads, and
// screenshots in light, dark and Arabic.
#include "client/support/ui/announcement_page.h"

#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <deque>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/platform/url_launcher.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class NoLauncher : public UrlLauncher {
 public:
  QCoro::Task<bool> openExternal(std::string) override { co_return false; }
  QCoro::Task<bool> openDefault(std::string) override { co_return false; }
};

NoticeItem titledNotice(std::int64_t id, std::string title) {
  NoticeItem item;
  item.id = id;
  item.title = std::move(title);
  return item;
}

// A panel row as the service receives it. Passing nullptr as createdAt makes the undated notice
// that never earns a badge.
Json notice(std::int64_t id, const char* title, Json createdAt = 1709812800) {
  return Json{{"id", id}, {"title", title}, {"content", "**Tonight** 22:00"}, {"created_at", std::move(createdAt)},
              {"updated_at", nullptr}};
}

class AnnouncementPageTest : public ::testing::Test {
 protected:
  AnnouncementPageTest() {
    NoticeServiceParts p;
    // Each call is counted and then parks on its own completer, so a test decides when, in which
    // order and how a load ends. Fixture members are touched only before the await; afterwards the
    // coroutine needs just its local answer.
    p.listNotices = [this]() -> QCoro::Task<std::vector<Json>> {
      ++calls;
      held.emplace_back();
      SharedTask<std::vector<Json>> answer = held.back().future();
      co_return co_await answer;
    };
    p.prefs = &prefs;
    service = std::make_unique<NoticeService>(std::move(p));
  }
  // The page goes first, then the calls still held are given an empty list, and the drain lets
  // their coroutines run on while the service, cache and preferences are still there.
  ~AnnouncementPageTest() override {
    window.reset();
    for (auto& answer : held)
      if (!answer.isCompleted()) answer.complete({});
    test::drainEvents();
  }

  // The window owns the page, so the pointer kept in page dangles after window.reset() until the
  // next open(). Language and size are set before the show, so the first load already builds for
  // them.
  AnnouncementPage& open(const char* language = "en", int width = 720) {
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    window->resize(width, 640);
    AnnouncementPageParts parts;
    parts.notices = service.get();
    parts.cache = &cache;
    parts.launcher = &launcher;
    page = new AnnouncementPage(std::move(parts), window.get());
    page->resize(window->size());
    window->show();  // the first show starts the load
    test::drainEvents();
    return *page;
  }
  // Calls are settled oldest first: answered is the index of the next held one and is shared with
  // fail(). at() throws when the page has made no such call.
  void answer(std::vector<Json> notices) {
    held.at(answered++).complete(std::move(notices));
    test::drainEvents();
  }
  void fail() {
    held.at(answered++).fail(std::make_exception_ptr(SocketException("Connection refused")));
    test::drainEvents();
  }
  template <typename T = QWidget>
  T* find(const char* key) const {
    return page->findChild<T*>(QString::fromLatin1(key));
  }
  int badges() const {
    int shown = 0;
    for (QLabel* badge : page->findChildren<QLabel*>(QStringLiteral("announcement_new_badge"))) shown += badge->isVisibleTo(page);
    return shown;
  }
  // Opens a second store on the same file, so it sees what was written to disk and not what prefs
  // holds in memory; a missing key reads as an empty list.
  std::vector<std::string> viewedInStore() {
    PreferencesStore reread(dir.file("shared_preferences.json"));
    return reread.getStringList(NoticeService::kViewedKey).value_or(std::vector<std::string>());
  }

  test::TempDir dir;
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  test::FakeClock clock;
  SessionDataCache cache{clock};
  NoLauncher launcher;
  std::unique_ptr<NoticeService> service;
  std::deque<Completer<std::vector<Json>>> held;
  std::size_t answered = 0;
  int calls = 0;
  std::unique_ptr<QWidget> window;
  AnnouncementPage* page = nullptr;
};

TEST_F(AnnouncementPageTest, AFreshCacheAsksNothingAndAStaleOneStaysOnScreenWhileThePanelIsAsked) {
  cache.setNotices({titledNotice(1, "Cached")});
  AnnouncementPage& p = open();
  EXPECT_EQ(calls, 0);
  ASSERT_NE(find("announcement_notice_1"), nullptr);
  test::waitFor(p.loadNotices());  // the refresh within the hour
  EXPECT_EQ(calls, 0);

  // One microsecond past the hour is enough to make the stored list stale, so this load reaches
  // the panel and stays held while the old list is checked.
  clock.setNow(clock.now() + 1h + 1us);
  QCoro::Task<void> load = p.loadNotices();
  test::drainEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(p.loading());
  ASSERT_EQ(p.notices().size(), 1u);
  EXPECT_EQ(p.notices()[0].title, "Cached");
  answer({notice(7, "Maintenance"), notice(8, "Second")});
  ASSERT_EQ(p.notices().size(), 2u);
  EXPECT_EQ(p.notices()[0].title, "Maintenance");
  // Card names count positions from 1, not ids: the notices with ids 7 and 8 are
  // announcement_notice_1 and announcement_notice_2.
  EXPECT_NE(find("announcement_notice_2"), nullptr);
  EXPECT_EQ(cache.freshNotices()->size(), 2u);
}

TEST_F(AnnouncementPageTest, AnEmptyListShowsTheEmptyStateAndAsksThePanelOnEveryLoad) {
  AnnouncementPage& p = open("zh_CN");
  EXPECT_TRUE(p.loading());
  EXPECT_NE(find("announcement_loading"), nullptr);
  answer({});
  EXPECT_FALSE(p.loading());
  ASSERT_NE(find("announcement_empty_state"), nullptr);
  auto* refresh = find<QAbstractButton>("announcement_refresh_button");
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->text(), QStringLiteral("刷新"));
  refresh->click();
  test::drainEvents();
  EXPECT_EQ(calls, 2);  // the empty list was stored, but never counts as fresh
  answer({notice(3, "Now there is one")});
  EXPECT_NE(find("announcement_notice_1"), nullptr);
}

TEST_F(AnnouncementPageTest, AFailureOnAnEmptyPageShowsItsCodeAndRetriesAndOverAListStaysSilent) {
  AnnouncementPage& p = open();
  fail();
  ASSERT_TRUE(p.errorText());
  EXPECT_NE(p.errorText()->find("\nDiagnostic code: "), std::string::npos) << *p.errorText();
  ASSERT_NE(find("announcement_error_state"), nullptr);
  auto* retry = find<QAbstractButton>("announcement_retry_button");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
  retry->click();
  test::drainEvents();
  EXPECT_EQ(calls, 2);
  // The retry is still held here: the old error is gone and the loading state is back before the
  // answer is known.
  EXPECT_FALSE(p.errorText());
  EXPECT_TRUE(p.loading());
  answer({notice(5, "Back")});
  ASSERT_EQ(p.notices().size(), 1u);

  clock.setNow(clock.now() + 2h);
  QCoro::Task<void> load = p.loadNotices();
  test::drainEvents();
  fail();
  EXPECT_FALSE(p.errorText());
  EXPECT_EQ(p.notices().size(), 1u);
  EXPECT_NE(find("announcement_notice_1"), nullptr);
}

TEST_F(AnnouncementPageTest, ADatedNoticeIsNewOnItsFirstShowOnlyAndAnUndatedOneNever) {
  AnnouncementPage& p = open();
  // Built with the badge; recorded after that frame.
  held.at(0).complete({notice(11, "Dated"), notice(12, "Undated", nullptr)});
  // The completer was settled without answer() and its drain, which stops the page between two
  // steps: the list is built, the deferred recording has not run.
  ASSERT_FALSE(p.loading());
  EXPECT_EQ(badges(), 1);
  EXPECT_TRUE(viewedInStore().empty());
  ++answered;
  test::drainEvents();
  EXPECT_EQ(viewedInStore(), std::vector<std::string>{"11"});
  EXPECT_EQ(badges(), 0);
  EXPECT_EQ(p.viewedIds(), std::set<std::int64_t>{11});

  // A later start on this device (the store read afresh), the same notices: nothing is new.
  window.reset();
  PreferencesStore reread(dir.file("shared_preferences.json"));
  // No list function is given: the clock has not moved, so the cache filled in the first half is
  // fresh and answers the load alone.
  service = std::make_unique<NoticeService>(NoticeServiceParts{{}, {}, &reread});
  open();
  EXPECT_EQ(calls, 1);  // from the cache
  EXPECT_EQ(badges(), 0);
  EXPECT_EQ(page->viewedIds(), std::set<std::int64_t>{11});
  EXPECT_EQ(viewedInStore(), std::vector<std::string>{"11"});
}

TEST_F(AnnouncementPageTest, AnOvertakenLoadAndALoadThatOutlivesThePageChangeNothing) {
  AnnouncementPage& p = open();
  // The first show's load is held at index 0 and this one at index 1, so answering in order makes
  // the older one finish when it no longer counts.
  QCoro::Task<void> second = p.loadNotices();
  test::drainEvents();
  answer({notice(1, "Old answer")});  // the first load's, overtaken
  EXPECT_TRUE(p.notices().empty());
  EXPECT_EQ(cache.storedNotices(), std::nullopt);
  answer({notice(2, "New answer")});
  ASSERT_EQ(p.notices().size(), 1u);
  EXPECT_EQ(p.notices()[0].title, "New answer");

  clock.setNow(clock.now() + 2h);
  QCoro::Task<void> orphan = p.loadNotices();
  test::drainEvents();
  // The task outlives the window here, so its coroutine resumes with the page already destroyed;
  // the cache must still hold the earlier answer.
  window.reset();
  answer({notice(3, "Too late")});
  EXPECT_EQ(cache.storedNotices()->at(0).title, "New answer");
}

TEST_F(AnnouncementPageTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    int width;
    const char* shot;
  } passes[] = {{true, "en", 720, "announcements_light"}, {false, "zh_CN", 960, "announcements_dark"},
                {true, "ar", 560, "announcements_arabic_compact"}};
  for (const auto& pass : passes) {
    test::applyBuiltInTheme(pass.light);
    window.reset();
    // Forgets the notices recorded in the pass before, so the badges do not depend on the order of
    // the passes.
    prefs.remove(NoticeService::kViewedKey);
    // The old page holds a raw pointer to the service, so its window had to go before this
    // replacement. The list function answers without waiting, so the drain in open() is enough to
    // fill the page.
    service = std::make_unique<NoticeService>(NoticeServiceParts{
        []() -> QCoro::Task<std::vector<Json>> {
          co_return std::vector<Json>{
              notice(1, "Scheduled maintenance"),
              Json{{"id", 2}, {"title", "New nodes"}, {"content", "<p>Two <b>new</b> regions are online.</p>"},
                   {"created_at", "2024-03-01T08:00:00Z"}},
              Json{{"id", 3}, {"title", "Plain note"}, {"content", "Thank you for staying with us."}}};
        },
        {}, &prefs});
    // An empty list is never fresh, so this pass asks its service instead of showing the list
    // cached by the last one.
    cache.setNotices({});
    open(pass.language, pass.width);
    test::saveScreenshot(window.get(), QString::fromLatin1(pass.shot));
  }
}

}  // namespace
}  // namespace kq
