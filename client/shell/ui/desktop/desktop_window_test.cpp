// The desktop window logic on a real (offscreen) top-level widget, with the runner's end of the
// geometry channel scripted by the test and time on a fake clock.
#include "client/shell/desktop/desktop_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QtGui/QScreen>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "client/shell/desktop/tunnel_teardown.h"
#include "client/shell/desktop/window_geometry_client.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/shell/ui/desktop/qt_window_manager.h"
#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// One shape serves both as display work area and as window reading. The defaults, neither visible
// nor minimised, describe a window that may still be placed; primary is true for each.
EncodableValue rectMap(double x, double y, double w, double h, bool visible = false, bool minimized = false) {
  return EncodableValue(EncodableMap{{EncodableValue("x"), EncodableValue(x)},
                                     {EncodableValue("y"), EncodableValue(y)},
                                     {EncodableValue("width"), EncodableValue(w)},
                                     {EncodableValue("height"), EncodableValue(h)},
                                     {EncodableValue("visible"), EncodableValue(visible)},
                                     {EncodableValue("minimized"), EncodableValue(minimized)},
                                     {EncodableValue("primary"), EncodableValue(true)}});
}

// The runner's end of the geometry channel: answers from what the test set and records calls.
struct ScriptedRunner {
  // The handler captures this, so the object must stay where it was built. It reads the members at
  // the time of each call, so a test can change the answers between calls.
  explicit ScriptedRunner(BinaryMessenger& messenger) : channel(messenger, kWindowGeometryChannel) {
    channel.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      calls.push_back(call);
      if (call.method == "getPhysicalDisplayWorkAreas") {
        result->success(workAreas);
      } else if (call.method == "getPhysicalWindowBounds") {
        result->success(bounds);
      } else if (setError) {
        // Reached for any method that is not one of the two readings; setError turns these calls,
        // and not the readings, into failures.
        result->error(*setError, std::string("The target display work area is unavailable."));
      } else {
        result->success(EncodableValue(setReply));
      }
    });
  }
  // The pointers lead into calls and last until the next call is recorded, which may move the
  // vector's storage.
  std::vector<const MethodCall*> callsOf(const std::string& method) const {
    std::vector<const MethodCall*> out;
    for (const auto& call : calls)
      if (call.method == method) out.push_back(&call);
    return out;
  }

  MethodChannel channel;
  EncodableValue workAreas = EncodableValue(EncodableList{rectMap(0, 0, 1920, 1040)});
  EncodableValue bounds = rectMap(10, 10, 1280, 720);
  std::optional<std::string> setError;
  bool setReply = true;
  std::vector<MethodCall> calls;
};

struct RecordingTunnel : TunnelTeardown {
  QCoro::Task<bool> disconnect() override {
    ++disconnects;
    co_return true;
  }
  bool nativeCleanupPending() const override { return false; }
  QCoro::Task<bool> waitForStop(std::chrono::milliseconds) override { co_return true; }
  int disconnects = 0;
};

// Readiness arrives only when the test opens the gate.
class LateReadyWindowManager : public QtWindowManager {
 public:
  using QtWindowManager::QtWindowManager;
  QCoro::Task<void> waitUntilReadyToShow(WindowOptions options, std::function<QCoro::Task<void>()> ready) override {
    // Until the gate opens, the ready callback has not reached the real manager, so the window is
    // not shown by this path.
    co_await gate.future();
    co_await QtWindowManager::waitUntilReadyToShow(std::move(options), std::move(ready));
  }
  Completer<void> gate;
};

// Records the icons the window is given.
class IconRecordingWindowManager : public QtWindowManager {
 public:
  using QtWindowManager::QtWindowManager;
  void setIcon(const std::string& path) override {
    icons.push_back(path);
    QtWindowManager::setIcon(path);
  }
  std::vector<std::string> icons;
};

StartupTimeline::Options timelineOptions(Clock& clock) {
  StartupTimeline::Options options;
  options.clock = &clock;
  return options;
}

// Everything one desktop window needs, built fresh for each case.
template <typename Manager = QtWindowManager>
struct Rig {
  // The services point at members of this struct, so they stay valid as long as the rig is not
  // moved; window is declared last and so is destroyed first, while all it points to is still
  // alive.
  Rig() : store(dir.file("prefs.json")), settings([this]() -> PreferencesStore& { return store; }) {
    // brandName stays unset, which is why the first test expects the title "bramo".
    DesktopWindow::Services s;
    s.window = &manager;
    s.geometry = &geometry;
    s.settings = &settings;
    s.timeline = &timeline;
    s.tunnel = &tunnel;
    s.clock = &clock;
    s.messenger = &messenger;
    s.setupNotifications = [this](std::string appName) -> QCoro::Task<void> {
      postShow.push_back("notifications " + appName);
      co_return;
    };
    s.startupTray = [this]() -> QCoro::Task<void> {
      postShow.push_back("tray");
      co_return;
    };
    s.trayAvailable = [this] { return trayAvailable; };
    s.expediteLivenessProbe = [this] { wake.push_back("liveness"); };
    s.entryPoolNetworkChanged = [this] { wake.push_back("entry pool"); };
    s.executableDir = dir.file("install");
    s.workingDir = dir.file("cwd");
    window = std::make_unique<DesktopWindow>(std::move(s));
  }

  void saveRecord(const std::string& text) {
    store.setString(settings_keys::kWindowsPhysicalBounds, text);
    settings.openPreferences();
  }
  // Half the space left over on each axis: an area 1920 wide from x 0 and a frame 1000 wide give x
  // = 460.
  QPoint centredPosition() const {
    const QRect area = host.screen()->availableGeometry();
    const QRect frame = host.frameGeometry();
    return {area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2};
  }

  test::FakeClock clock;
  test::TempDir dir;
  PreferencesStore store;
  SettingsService settings;
  StartupTimeline timeline{timelineOptions(clock)};
  QWidget host;
  Manager manager{&host};
  LocalMessenger messenger;
  ScriptedRunner runner{messenger};
  WindowGeometryClient geometry{messenger};
  RecordingTunnel tunnel;
  bool trayAvailable = true;
  std::vector<std::string> postShow;
  std::vector<std::string> wake;
  std::unique_ptr<DesktopWindow> window;
};

TEST(DesktopWindow, SavedBoundsAreFittedIntoTodaysMonitorsBeforeTheWindowShows) {
  Rig rig;
  rig.saveRecord(R"({"version":1,"x":5000,"y":5000,"w":1000,"h":720})");
  test::waitFor(rig.window->initDesktopWindow());
  test::drainEvents();

  // The saved corner at 5000,5000 lies outside the one work area of 1920 by 1040. The size fits
  // and is kept, so the corner moves back to 1920 - 1000 = 920 and 1040 - 720 = 320.
  const auto sets = rig.runner.callsOf("setPhysicalWindowBounds");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->arguments, EncodableValue(EncodableMap{{EncodableValue("x"), EncodableValue(920.0)},
                                                            {EncodableValue("y"), EncodableValue(320.0)},
                                                            {EncodableValue("width"), EncodableValue(1000.0)},
                                                            {EncodableValue("height"), EncodableValue(720.0)}}));
  EXPECT_TRUE(rig.host.isVisible());
  EXPECT_TRUE(rig.host.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(rig.host.minimumSize(), QSize(800, 600));
  EXPECT_EQ(rig.host.size(), QSize(1000, 720));
  EXPECT_EQ(rig.host.windowTitle(), QStringLiteral("bramo"));
  EXPECT_EQ(rig.postShow, (std::vector<std::string>{"notifications bramo", "tray"}));
  ASSERT_GE(rig.timeline.lines().size(), 2u);
  EXPECT_NE(rig.timeline.lines().front().find("desktop_window.init.start"), std::string::npos);
  EXPECT_NE(rig.timeline.lines().back().find("desktop_window.init.ready"), std::string::npos);
}

TEST(DesktopWindow, UnusableRecordsOpenTheWindowCentredWithoutPlacingIt) {
  // In turn: an empty record, a version other than 1, a width of 99, and an x that is a string.
  // Each is dropped as a whole, so no placing call is made and there is no restore target.
  for (const char* record : {"", R"({"version":2,"x":0,"y":0,"w":1000,"h":720})",
                             R"({"version":1,"x":0,"y":0,"w":99,"h":720})",
                             R"({"version":1,"x":"0","y":0,"w":1000,"h":720})"}) {
    Rig rig;
    rig.saveRecord(record);
    test::waitFor(rig.window->initDesktopWindow());
    EXPECT_TRUE(rig.runner.callsOf("setPhysicalWindowBounds").empty()) << record;
    EXPECT_FALSE(rig.window->restoreTarget()) << record;
    EXPECT_EQ(rig.host.pos(), rig.centredPosition()) << record;
    EXPECT_TRUE(rig.host.isVisible()) << record;
  }
}

TEST(DesktopWindow, RestoreLeavesAShownWindowAloneAndCentresWhenTheRunnerFails) {
  struct Case {
    const char* name;
    EncodableValue bounds;
    std::optional<std::string> setError;
    std::size_t sets;
    bool centred;
  };
  // A window already visible or minimised is not placed. With no reading nothing says so, and the
  // placing call goes ahead; when the runner refuses that call, the window is centred instead.
  const std::vector<Case> cases = {
      {"already visible", rectMap(0, 0, 1000, 720, true), std::nullopt, 0, false},
      {"minimised", rectMap(0, 0, 1000, 720, false, true), std::nullopt, 0, false},
      {"no reading", EncodableValue(), std::nullopt, 1, false},
      {"runner refuses", rectMap(0, 0, 1000, 720), std::string("SET_PHYSICAL_BOUNDS_FAILED"), 1, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.saveRecord(R"({"version":1,"x":300,"y":200,"w":1000,"h":720})");
    rig.runner.bounds = c.bounds;
    rig.runner.setError = c.setError;
    // An odd starting point, so an untouched window can be told from a centred one; the scripted
    // runner does not move the host even when it reports success.
    rig.host.move(333, 222);
    test::waitFor(rig.window->initDesktopWindow());
    EXPECT_TRUE(rig.window->restoreDone()) << c.name;
    EXPECT_EQ(rig.runner.callsOf("setPhysicalWindowBounds").size(), c.sets) << c.name;
    EXPECT_EQ(rig.host.pos(), c.centred ? rig.centredPosition() : QPoint(333, 222)) << c.name;
    EXPECT_TRUE(rig.host.isVisible()) << c.name;
  }
}

TEST(DesktopWindow, ShownAnywayFiveSecondsAfterAskingForReadiness) {
  Rig<LateReadyWindowManager> rig;
  rig.saveRecord(R"({"version":1,"x":300,"y":200,"w":1000,"h":720})");
  // Started but not awaited yet: the gate is closed and the fake clock moves just when the test
  // advances it, so waiting here would not finish.
  SharedTask<void> init(rig.window->initDesktopWindow());
  test::drainEvents();
  // 4999 ms is one short of the limit; the next 1 ms reaches 5000 and shows the window with the
  // gate still closed.
  rig.clock.advance(4999ms);
  EXPECT_FALSE(rig.host.isVisible());
  rig.clock.advance(1ms);
  test::waitFor(init.get());
  EXPECT_TRUE(rig.host.isVisible());
  EXPECT_EQ(rig.runner.callsOf("setPhysicalWindowBounds").size(), 1u);
  test::drainEvents();
  EXPECT_EQ(rig.postShow.size(), 2u);

  // The late readiness shows again but neither restores nor sets up a second time.
  rig.host.hide();
  // Lets the delayed ready callback run after the timeout already did its work; the window was
  // hidden above so that a second show can be seen.
  rig.manager.gate.complete();
  test::drainEvents();
  EXPECT_TRUE(rig.host.isVisible());
  EXPECT_EQ(rig.runner.callsOf("setPhysicalWindowBounds").size(), 1u);
  EXPECT_EQ(rig.postShow.size(), 2u);
}

TEST(DesktopWindow, TheWindowIconIsAFileThatExists) {
  namespace fs = std::filesystem;
  const fs::path icon = fs::path("assets") / "icons" / "app_icon.ico";
  struct Case {
    const char* name;
    std::optional<fs::path> root;  // where the icon file is put, under the rig's directory
    std::optional<fs::path> expected;
  };
  const fs::path bundled = fs::path("install") / "data" / "plomtar_assets";
  // Each root is taken under the rig's directory, where install is the executable's directory and
  // cwd the working one.
  const std::vector<Case> cases = {
      {"bundled beside the executable", bundled, bundled / icon},
      {"only in the working directory", fs::path("cwd"), fs::path("cwd") / icon},
      {"nowhere", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig<IconRecordingWindowManager> rig;
    if (c.root) {
      fs::create_directories(rig.dir.path() / *c.root / icon.parent_path());
      std::ofstream(rig.dir.path() / *c.root / icon) << "icon";
    }
    test::waitFor(rig.window->initDesktopWindow());
    // With no file anywhere the icon is left alone: setIcon() is not called at all, rather than
    // with a path that does not exist.
    if (!c.expected) {
      EXPECT_TRUE(rig.manager.icons.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rig.manager.icons.size(), 1u) << c.name;
    EXPECT_EQ(fs::path(rig.manager.icons[0]), rig.dir.path() / *c.expected) << c.name;
    EXPECT_TRUE(fs::exists(rig.manager.icons[0])) << c.name;
  }
}

TEST(DesktopWindow, BoundsAreSavedOnce300msAfterTheLastMoveOfABurst) {
  Rig rig;
  // Shown and drained before saving starts, so the events of showing do not set off a save.
  rig.host.show();
  test::drainEvents();
  rig.window->startSavingBounds();
  // Differs from where the widget ends up, x = 120, so the saved x of 100 shows that the runner's
  // reading is stored and not Qt's position.
  rig.runner.bounds = rectMap(100, 50, 1100, 760, true);
  // The moves come at 0, 100 and 200 ms, each restarting the wait, and the loop leaves the clock
  // at 300. Another 199 ms makes 499, and the 1 ms after it reaches 200 + 300 = 500, when the one
  // save runs.
  for (int i = 0; i < 3; ++i) {
    rig.host.move(100 + 10 * i, 50);
    test::drainEvents();
    rig.clock.advance(100ms);
  }
  rig.clock.advance(199ms);
  EXPECT_TRUE(rig.runner.callsOf("getPhysicalWindowBounds").empty());
  rig.clock.advance(1ms);
  test::drainEvents();
  EXPECT_EQ(rig.runner.callsOf("getPhysicalWindowBounds").size(), 1u);
  EXPECT_EQ(rig.store.getString(settings_keys::kWindowsPhysicalBounds),
            R"({"version":1,"x":100.0,"y":50.0,"w":1100.0,"h":760.0})");

  // A minimised, hidden or too small window is not saved.
  for (const EncodableValue& reading : {rectMap(0, 0, 900, 700, true, true), rectMap(0, 0, 900, 700, false),
                                        rectMap(0, 0, 99, 700, true)}) {
    rig.runner.bounds = reading;
    // One pixel wider each time, because a resize to the same size sends no event and would start
    // no save.
    rig.host.resize(rig.host.width() + 1, rig.host.height());
    test::drainEvents();
    rig.clock.advance(300ms);
    test::drainEvents();
  }
  // One reading from the burst and one for each of the three cases: the runner is asked first and
  // the unfit reading is then dropped, so the stored record stays as it was.
  EXPECT_EQ(rig.runner.callsOf("getPhysicalWindowBounds").size(), 4u);
  EXPECT_EQ(rig.store.getString(settings_keys::kWindowsPhysicalBounds),
            R"({"version":1,"x":100.0,"y":50.0,"w":1100.0,"h":760.0})");

  // Once saving stops (the shell is gone), moves start no save.
  rig.window->stopSavingBounds();
  rig.host.move(400, 300);
  test::drainEvents();
  rig.clock.advance(1s);
  EXPECT_EQ(rig.runner.callsOf("getPhysicalWindowBounds").size(), 4u);
}

TEST(DesktopWindow, CloseHidesToTheTrayAndMinimisesWithoutOne) {
  for (const bool tray : {true, false}) {
    Rig rig;
    rig.trayAvailable = tray;
    rig.manager.setPreventClose(true);
    rig.host.show();
    rig.host.close();
    test::drainEvents();
    // A minimised window still counts as visible in Qt, so without a tray both checks expect true.
    EXPECT_EQ(rig.host.isVisible(), !tray) << tray;
    EXPECT_EQ(rig.host.isMinimized(), !tray) << tray;
    EXPECT_EQ(rig.tunnel.disconnects, 0);
  }
}

// Prevention is off unless a test turns it on, so close() goes through to the disconnect and the
// window is gone afterwards.
TEST(DesktopWindow, CloseWithoutPreventionDisconnectsThenCloses) {
  Rig rig;
  rig.host.show();
  rig.host.close();
  test::drainEvents();
  EXPECT_EQ(rig.tunnel.disconnects, 1);
  EXPECT_FALSE(rig.host.isVisible());
}

TEST(DesktopWindow, WakeFromSleepHurriesTheLivenessProbe) {
  Rig rig;
  test::waitFor(rig.window->initDesktopWindow());
  MethodChannel power(rig.messenger, kDesktopPowerChannel);
  power.invokeMethod("systemWillSleep");
  test::drainEvents();
  EXPECT_TRUE(rig.wake.empty());
  power.invokeMethod("systemDidWake");
  test::drainEvents();
  // Both hooks run once on wake, the liveness probe first; going to sleep above ran neither.
  EXPECT_EQ(rig.wake, (std::vector<std::string>{"liveness", "entry pool"}));
}

}  // namespace
}  // namespace kq
