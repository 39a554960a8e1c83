// The device management page offscreen over scripted lists: the limit's forms, the cards, the
// error view with its diagnostic code, the removal flow, a closed page and the compact width.
#include "client/device/ui/device_management_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QtGui/QAccessible>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "client/foundation/async/shared_task.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Lets a test hand the page a load that it finishes itself: the parts expect a QCoro::Task, so
// this coroutine awaits the shared task and passes its value on. The task is taken by value, so
// the coroutine's frame keeps it while suspended.
template <typename T>
QCoro::Task<T> awaitShared(SharedTask<T> task) {
  co_return co_await task;
}

// The type is fixed to "windows", which is why the card test expects a status of "Offline ·
// windows".
DeviceRecord device(std::string id, std::string name, bool current, bool online, std::int64_t lastActive = 0) {
  DeviceRecord d;
  d.deviceId = std::move(id);
  d.deviceName = std::move(name);
  d.deviceType = "windows";
  d.isCurrent = current;
  d.isOnline = online;
  d.lastActive = lastActive;
  return d;
}

// A successful answer with an explicit "not unlimited" by default, so the maximum counts as a
// limit whatever its value. Pass std::nullopt to have the page derive it from the maximum instead.
DeviceListResult listOf(std::vector<DeviceRecord> devices, int max = 3, std::optional<bool> unlimited = false) {
  DeviceListResult r;
  r.success = true;
  r.devices = std::move(devices);
  r.maxDevices = max;
  r.unlimited = unlimited;
  return r;
}

// The parts' callbacks capture the fixture, so a page must not outlive it. Tests steer the page by
// changing next and confirm between calls, and read back what it did from lists and removed.
struct DevicePage : testing::Test {
  DeviceManagementPageParts parts() {
    DeviceManagementPageParts p;
    p.clock = &clock;
    // The answer is copied from next when the call runs, so a test sets next before it builds,
    // retries or reloads a page.
    p.listDevices = [this]() -> QCoro::Task<DeviceListResult> {
      ++lists;
      co_return next;
    };
    p.removeDevice = [this](std::string id) -> QCoro::Task<DeviceRemoveResult> {
      removed.push_back(id);
      co_return DeviceRemoveResult{true, std::nullopt};
    };
    p.confirmRemove = [this](QWidget*, std::string) -> QCoro::Task<bool> { co_return confirm; };
    return p;
  }
  template <typename T = QLabel>
  T* find(QWidget& page, const char* name) {
    return page.findChild<T*>(QString::fromLatin1(name));
  }
  std::string text(QWidget& page, const char* name) {
    auto* l = find(page, name);
    return l ? l->text().toStdString() : "<none>";
  }

  test::FakeClock clock;
  // The second name holds markup on purpose: were the label to read it as rich text, the tags
  // would vanish from the screen.
  DeviceListResult next = listOf({device("me", "This PC", true, true), device("other", "<b>Other</b>", false, false)});
  int lists = 0;
  bool confirm = true;
  std::vector<std::string> removed;
};

TEST_F(DevicePage, TheListShowsTheLimitTheCardsAndNoRemovalOfThisDevice) {
  DeviceManagementPage page(parts(), true);
  page.resize(800, 600);
  // Nothing here calls loadDevices: building the page is enough to start the load, and draining
  // the events lets it settle.
  test::drainEvents();
  EXPECT_FALSE(page.state().loading);
  EXPECT_EQ(text(page, "devices_limit"), "Max 3 devices allowed");
  // One of the two devices is online, against the default limit of 3.
  EXPECT_EQ(text(page, "devices_online_count"), "1 / 3");
  ASSERT_NE(find<QProgressBar>(page, "devices_online_bar"), nullptr);
  const auto cards = page.findChildren<QWidget*>(QStringLiteral("device_card"));
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0]->findChild<QToolButton*>(QStringLiteral("device_remove")), nullptr) << "the current device";
  EXPECT_NE(cards[0]->findChild<QLabel*>(QStringLiteral("device_current_badge")), nullptr);
  EXPECT_NE(cards[1]->findChild<QToolButton*>(QStringLiteral("device_remove")), nullptr);
  auto* name = cards[1]->findChild<QLabel*>(QStringLiteral("device_name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->textFormat(), Qt::PlainText) << "a panel name is never markup";
  EXPECT_EQ(find<QWidget>(page, "devices_title_bar"), nullptr) << "embedded: the shell's header";
  // Shown and laid out, the fitted labels still carry the panel's texts, on screen and to
  // assistive tools.
  page.show();
  test::drainEvents();
  EXPECT_EQ(name->text().toStdString(), "<b>Other</b>");
  QAccessibleInterface* named = QAccessible::queryAccessibleInterface(name);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->text(QAccessible::Name).toStdString(), "<b>Other</b>");
  const auto* status = cards[1]->findChild<QLabel*>(QStringLiteral("device_status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text().toStdString(), "Offline · windows");
  const auto* remove = cards[1]->findChild<QToolButton*>(QStringLiteral("device_remove"));
  EXPECT_EQ(remove->accessibleName().toStdString(), "Remove Device") << "an icon alone names nothing";
}

TEST_F(DevicePage, TheLimitsForms) {
  struct Case {
    int max;
    std::optional<bool> unlimited;
    const char* limit;
    const char* count;
    bool bar;
  };
  // With no word from the panel, 999 and 0 mean unlimited and 5 is a limit. An explicit answer
  // overrides the number both ways: 0 with false is a limit of none, shown as "1 / 0" without a
  // bar, and 5 with true is unlimited.
  for (const Case c : {Case{999, std::nullopt, "Unlimited devices", "1 online", false},
                       Case{0, std::nullopt, "Unlimited devices", "1 online", false},
                       Case{5, std::nullopt, "Max 5 devices allowed", "1 / 5", true},
                       Case{0, false, "Max 0 devices allowed", "1 / 0", false},
                       Case{5, true, "Unlimited devices", "1 online", false}}) {
    next = listOf({device("me", "This PC", true, true)}, c.max, c.unlimited);
    DeviceManagementPage page(parts(), true);
    test::drainEvents();
    EXPECT_EQ(text(page, "devices_limit"), c.limit) << c.max;
    EXPECT_EQ(text(page, "devices_online_count"), c.count) << c.max;
    EXPECT_EQ(find<QProgressBar>(page, "devices_online_bar") != nullptr, c.bar) << c.max;
  }
}

TEST_F(DevicePage, AFailedLoadShowsTheErrorWithItsCodeUntilARetrySucceeds) {
  // The message stands for the panel's own text, which has to survive next to the diagnostic code
  // added to it.
  next = DeviceListResult::failure("获取设备列表失败");
  DeviceManagementPage page(parts(), false);
  test::drainEvents();
  ASSERT_TRUE(page.state().errorText);
  EXPECT_NE(page.state().errorText->find("获取设备列表失败"), std::string::npos);
  EXPECT_NE(page.state().errorText->find("Diagnostic code"), std::string::npos) << *page.state().errorText;
  EXPECT_NE(find<QWidget>(page, "devices_title_bar"), nullptr) << "standalone: its own title bar";
  page.resize(800, 600);
  page.show();
  test::drainEvents();
  EXPECT_NE(text(page, "devices_error_text").find("获取设备列表失败"), std::string::npos) << "shown, not emptied by its fit";
  // An empty list that loads successfully is a different view from a failed load, so the retry
  // must clear the error and show the empty text.
  next = listOf({});
  auto* retry = page.findChild<QWidget*>(QStringLiteral("devices_retry"));
  ASSERT_NE(retry, nullptr);
  // Invoked by name because the button was looked up as a plain QWidget; this works as long as its
  // class has a click slot.
  QMetaObject::invokeMethod(retry, "click");
  test::drainEvents();
  EXPECT_FALSE(page.state().errorText);
  EXPECT_NE(find(page, "devices_empty_text"), nullptr);
}

TEST_F(DevicePage, RemovalConfirmsRemovesAndReloads) {
  DeviceManagementPage page(parts(), true);
  test::drainEvents();
  confirm = false;
  // Index 1 is the other device. The reference points into the state that the reload replaces,
  // which is why runRemoval takes its record by value.
  page.removeDevice(page.state().devices[1]);
  test::drainEvents();
  EXPECT_TRUE(removed.empty()) << "not confirmed";
  confirm = true;
  // Taken after the opening load and the declined removal, so the difference counts the reload of
  // the confirmed removal alone. The scripted list still holds the removed device, so the number
  // of loads is checked, not the cards.
  const int before = lists;
  page.removeDevice(page.state().devices[1]);
  test::drainEvents();
  EXPECT_EQ(removed, std::vector<std::string>{"other"});
  EXPECT_EQ(lists, before + 1);
  EXPECT_EQ(find<QWidget>(page, "devices_removing"), nullptr) << "the progress closes";
}

TEST_F(DevicePage, AClosedPageDropsItsLoad) {
  Completer<DeviceListResult> pending;
  DeviceManagementPageParts p = parts();
  // The load stays suspended until pending is completed, which leaves time to destroy the page in
  // between.
  p.listDevices = [&pending] { return awaitShared(pending.future()); };
  auto page = std::make_unique<DeviceManagementPage>(std::move(p), true);
  // The order matters: the page goes first and the answer comes after, so the load resumes with no
  // page behind it.
  page.reset();
  pending.complete(next);
  test::drainEvents();  // nothing to touch, nothing fails
}

TEST_F(DevicePage, AThousandLongNamesKeepTheLayoutAndTheWidthDecidesCompact) {
  std::vector<DeviceRecord> many;
  // Names of 300 wide letters try to push the cards past the list's width. Only d0 is the current
  // device, so it alone has no remove button.
  for (int i = 0; i < 1000; ++i) many.push_back(device("d" + std::to_string(i), std::string(300, 'W'), i == 0, i % 2 == 0));
  next = listOf(std::move(many), 1000, false);
  DeviceManagementPage page(parts(), true);
  // One pixel under kCompactBelow, the widest page that is still compact.
  page.resize(599, 700);
  page.show();
  test::drainEvents();
  EXPECT_TRUE(page.compact());
  auto* list = page.findChild<QScrollArea*>(QStringLiteral("devices_list"));
  ASSERT_NE(list, nullptr);
  EXPECT_LE(list->width(), 599);
  EXPECT_LT(page.findChildren<QWidget*>(QStringLiteral("device_card")).size(), 100) << "cards come as they are seen";
  // Shown at the end first, then scrolled through from the top a screen at a time: every card
  // comes, in order, none over another and none wider than the list.
  QScrollBar* bar = list->verticalScrollBar();
  // Jumping to the end builds the last cards while those in the middle are still estimates.
  // Building out of order is what puts the placing and the Tab order below to the test.
  bar->setValue(bar->maximum());
  test::drainEvents();
  bar->setValue(0);
  test::drainEvents();
  std::set<std::string> seen;
  // The step count only bounds the loop should scrolling stall; normally it ends when all 1000 are
  // seen or the bar reaches its end.
  for (int step = 0; step < 2000 && seen.size() < 1000; ++step) {
    for (QWidget* card : page.findChildren<QWidget*>(QStringLiteral("device_card"))) {
      // Cards are also built half a screen beyond the viewport, so a card counts as seen only once
      // its rectangle, in viewport coordinates, meets the visible area.
      const QRect shown(card->mapTo(list->viewport(), QPoint(0, 0)), card->size());
      if (shown.intersects(list->viewport()->rect())) seen.insert(card->property("deviceId").toString().toStdString());
    }
    // Checked after the cards are gathered, so the last screen counts too. The maximum is read
    // again each step because it moves as real heights replace estimates.
    if (bar->value() == bar->maximum()) break;
    bar->setValue(bar->value() + list->viewport()->height());
    test::drainEvents();
  }
  EXPECT_EQ(seen.size(), 1000u);
  auto cards = page.findChildren<QWidget*>(QStringLiteral("device_card"));
  // Sorted by position, since children are found in the order they were built; the index must then
  // match the id.
  std::sort(cards.begin(), cards.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  for (qsizetype i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(cards[i]->property("deviceId").toString().toStdString(), "d" + std::to_string(i));
    EXPECT_LE(cards[i]->width(), list->viewport()->width());
    if (i) {
      // QRect's bottom is its last row inside: a card at 0 with a height of 50 ends at 49, so a
      // following card at 50 passes.
      EXPECT_GE(cards[i]->y(), cards[i - 1]->geometry().bottom()) << i;
    }
  }
  // Tab goes from each card's remove button to the next card's, though the last ones were built
  // before those in the middle.
  const auto nextTabStop = [](QWidget* from) {
    // The focus chain is a ring, so the walk also stops on returning to its start.
    QWidget* next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    return next;
  };
  // Starts at 1 because the first card has no remove button, and stops one short because each card
  // is compared with its follower.
  for (qsizetype i = 1; i + 1 < cards.size(); ++i) {
    auto* remove = cards[i]->findChild<QToolButton*>(QStringLiteral("device_remove"));
    auto* following = cards[i + 1]->findChild<QToolButton*>(QStringLiteral("device_remove"));
    ASSERT_TRUE(remove && following) << i;
    ASSERT_EQ(nextTabStop(remove), following) << i;
  }
  page.resize(600, 700);
  test::drainEvents();
  EXPECT_FALSE(page.compact());
}

TEST_F(DevicePage, Screenshots) {
  const auto& passes = test::kThemePasses;
  // Ages are counted back from the page's own fake clock, so 7200 seconds ago reads "2h" and 30
  // days ago falls to a date.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const struct {
    const char* name;
    DeviceListResult list;
    bool embedded;
  } states[] = {
      {"list",
       listOf({device("me", "This PC", true, true, now), device("laptop", "Design laptop", false, true, now - 7200),
               device("old", std::string(120, 'W'), false, false, now - 30 * 86400)}),
       true},
      {"empty", listOf({}), true},
      {"error", DeviceListResult::failure("Failed to get device list"), false},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    test::applyBuiltInTheme(p.light);
    // The default locale and the theme outlast this test, so both are put back for the tests that
    // follow.
    const QLocale before;
    QLocale::setDefault(QLocale(QString::fromLatin1(p.language)));  // the texts built with the page
    for (const auto& state : states) {
      next = state.list;
      DeviceManagementPage page(parts(), state.embedded);
      test::setLanguage(&page, p.language);
      page.resize(480, 640);
      page.show();
      test::drainEvents();
      test::saveScreenshot(&page, QStringLiteral("device_page_%1_%2").arg(QString::fromLatin1(state.name),
                                                                          QString::fromLatin1(p.name)));
    }
    QLocale::setDefault(before);
  }
  test::applyBuiltInTheme(true);
}

TEST(DevicePageModel, RelativeTimesAndPlatformIcons) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::int64_t t = 1'800'000'000;
  EXPECT_EQ(relativeLastActive(t + 50, now), "now");
  EXPECT_EQ(relativeLastActive(t - 59, now), "now");
  EXPECT_EQ(relativeLastActive(t - 90, now), "1m");
  EXPECT_EQ(relativeLastActive(t - 2 * 3600, now), "2h");
  EXPECT_EQ(relativeLastActive(t - 30 * 3600, now), "1d");
  // Past a week the text is a date in the local time zone, so the expected value is worked out
  // here instead of being written down.
  const std::time_t tenDaysAgo = t - 10 * 86400;
  std::tm local{};
  localtime_r(&tenDaysAgo, &local);
  EXPECT_EQ(relativeLastActive(tenDaysAgo, now), std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday));
  EXPECT_EQ(platformIconFor("Windows"), DevicePlatformIcon::desktop);
  // A prefix is not enough: "win" gets the generic icon.
  EXPECT_EQ(platformIconFor("win"), DevicePlatformIcon::generic);
  EXPECT_EQ(platformIconFor("macos"), DevicePlatformIcon::laptop);
  EXPECT_EQ(platformIconFor("linux"), DevicePlatformIcon::computer);
  EXPECT_EQ(platformIconFor("IOS"), DevicePlatformIcon::iphone);
}

}  // namespace
}  // namespace kq
