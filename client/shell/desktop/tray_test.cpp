/*
 * Checks what the tray hands to the desktop (menu, tooltip and icon path) and which callback a
 * click reaches, using a plugin that only records. The icon tests place files in temporary
 * directories and move a fake clock by hand, so the delayed second icon push can be checked to the
 * millisecond. Labels and brand are changed after construction to show that the menu follows them.
 */
#include "client/shell/desktop/tray.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/foundation/l10n/app_localizations.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the tray hands the desktop's tray.
class RecordingTrayPlugin : public TrayPlugin {
 public:
  bool available() const override { return true; }
  void setIcon(const std::string& path) override { icons.push_back(path); }
  void setToolTip(const std::string& text) override { toolTip = text; }
  void setContextMenu(const std::vector<TrayMenuItem>& items) override { menu = items; }
  void setListener(TrayListener* l) override { listener = l; }

  std::vector<std::string> icons;
  std::string toolTip;
  std::vector<TrayMenuItem> menu;
  TrayListener* listener = nullptr;
};

// Flattens a menu into strings, a separator as "-" and an item as key=label, so one comparison
// covers order, keys and texts.
std::vector<std::string> keysOf(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.separator ? "-" : item.key + "=" + item.label);
  return keys;
}

class TrayTest : public ::testing::Test {
 protected:
  // The brand callback reads `brand_` on each call, so a test can change the brand after the tray
  // is built.
  Tray makeTray() { return Tray(clock_, exeDir_.path(), workDir_.path(), [this] { return brand_; }); }

  test::FakeClock clock_;
  test::TempDir exeDir_;
  test::TempDir workDir_;
  std::string brand_;
  RecordingTrayPlugin plugin_;
  std::vector<std::string> calls_;
};

TEST_F(TrayTest, StartupTrayHasShowAndQuitThenTheShellAddsConnect) {
  Tray tray(clock_, exeDir_.path(), workDir_.path(), [this] { return brand_; });
  // With empty toggles and a final false, the menu has neither a connect item nor a separator for
  // it.
  tray.init(plugin_, [this] { calls_.push_back("quit"); }, [this] { calls_.push_back("show"); }, {}, {}, false);
  EXPECT_EQ(keysOf(plugin_.menu), (std::vector<std::string>{"show=Show Window", "-", "quit=Quit"}));
  EXPECT_EQ(plugin_.toolTip, "bramo - Disconnected");

  brand_ = "Orbit";
  // A second init on the same tray replaces the callbacks: the clicks below record "show2" and
  // "quit2", not the first pair.
  tray.init(plugin_, [this] { calls_.push_back("quit2"); }, [this] { calls_.push_back("show2"); },
            [this] { calls_.push_back("toggle"); }, [this] { calls_.push_back("toggle"); });
  Tray::Labels labels{"Orbit", "连接", "断开", "退出", "已连接", "未连接"};
  tray.updateLabels(labels);
  EXPECT_EQ(keysOf(plugin_.menu), (std::vector<std::string>{"show=Orbit", "-", "connect=连接", "-", "quit=退出"}));
  // Connecting changes the item's key as well as its label, and the tooltip with them.
  tray.setConnected(true);
  EXPECT_EQ(keysOf(plugin_.menu), (std::vector<std::string>{"show=Orbit", "-", "disconnect=断开", "-", "quit=退出"}));
  EXPECT_EQ(plugin_.toolTip, "Orbit - 已连接");

  ASSERT_EQ(plugin_.listener, &tray);
  // Six events give five calls: the unknown key is ignored, connect and disconnect both toggle,
  // and the mouse press adds the closing "show2".
  for (const char* key : {"show", "connect", "disconnect", "quit", "unknown"}) plugin_.listener->onTrayMenuItemClick(key);
  plugin_.listener->onTrayIconMouseDown();
  EXPECT_EQ(calls_, (std::vector<std::string>{"show2", "toggle", "toggle", "quit2", "show2"}));
}

TEST_F(TrayTest, IconIsTheFirstExistingCandidateAndIsSetAgainAfterASecond) {
  const fs::path icons = workDir_.path() / "assets" / "icons";
  fs::create_directories(icons);
  // Both files exist, so the expected path shows that the .ico is preferred to the .png in the
  // same folder.
  std::ofstream(icons / "app_icon.png") << "png";
  std::ofstream(icons / "app_icon.ico") << "ico";
  Tray tray = makeTray();
  tray.init(plugin_, {}, {});
  EXPECT_EQ(tray.iconPath(), (icons / "app_icon.ico").string());
  EXPECT_EQ(plugin_.icons, (std::vector<std::string>{(icons / "app_icon.ico").string()}));
  clock_.advance(999ms);
  EXPECT_EQ(plugin_.icons.size(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(plugin_.icons.size(), 2u);
  tray.setConnected(false);  // the cached path, no new refresh
  // Two seconds is longer than the refresh delay, so a total of three rules out a delayed push
  // following the one for setConnected.
  clock_.advance(2s);
  EXPECT_EQ(plugin_.icons.size(), 3u);
}

TEST_F(TrayTest, WithoutAnyIconTheFirstCandidateIsUsedAndNotRemembered) {
  Tray tray = makeTray();
  tray.init(plugin_, {}, {});
  EXPECT_FALSE(tray.iconPath());
  ASSERT_EQ(plugin_.icons.size(), 1u);
  // This candidate lies under the executable directory, while the previous test found its icon
  // under the working directory, so the search passes over candidates that do not exist.
  EXPECT_EQ(plugin_.icons[0], (exeDir_.path() / "data" / "plomtar_assets" / "assets" / "icons" / "app_icon.ico").string());
  clock_.advance(2s);
  EXPECT_EQ(plugin_.icons.size(), 1u);
}

TEST_F(TrayTest, LabelsFollowTheInterfaceLanguageAndTheShowItemCarriesTheBrand) {
  Tray tray = makeTray();
  // The toggles are empty, yet the connect item appears below: its presence does not depend on a
  // callback being set.
  tray.init(plugin_, {}, {}, {}, {});
  brand_ = "Orbit";
  updateTrayLabels(tray, AppLocalizations::of(AppLocale::parse("zh")));
  EXPECT_EQ(keysOf(plugin_.menu), (std::vector<std::string>{"show=Orbit", "-", "connect=连接", "-", "quit=退出"}));
  EXPECT_EQ(plugin_.toolTip, "Orbit - 未连接");
}

}  // namespace
}  // namespace kq
