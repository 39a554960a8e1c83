/*
 * Checks the banner's texts in both languages, its button, its placement and its colour contrast.
 * Each test puts banners on an overlay inside a shown window and finds their parts by object name,
 * so renaming a part breaks the tests as well as the style sheet. The banners are local variables
 * and are destroyed before the overlay, which therefore never deletes them as its children.
 */
#include "client/connection/ui/kill_switch_banner.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

class KillSwitchBannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(900, 600);
    // The window owns the overlay. No layout ties their sizes together, so a test changes the
    // banner's width by resizing the overlay itself.
    overlay_ = new QWidget(&window_);
    overlay_->setGeometry(window_.rect());
    window_.show();
  }
  void TearDown() override { test::drainEvents(); }

  // Searches all descendants and gives null when none of type T has that name.
  template <typename T = QLabel>
  static T* part(const QWidget& banner, const char* key) {
    return banner.findChild<T*>(QString::fromLatin1(key));
  }

  QWidget window_;
  QWidget* overlay_ = nullptr;
};

TEST_F(KillSwitchBannerTest, SaysTrafficIsBlockedInTheUiLanguage) {
  const struct {
    bool chinese;
    const char *title, *message, *button;
  } cases[] = {
      {false, "Kill switch active", "VPN dropped. All traffic is blocked to prevent leaks while reconnecting…",
       "Disconnect (go online)"},
      {true, "断网保护已启用", "VPN 连接已断开。为防止 IP / 流量泄漏，所有联网已被阻断，正在自动重连…", "断开并恢复上网"},
  };
  for (const auto& c : cases) {
    // The banner lives for one pass only, so the two languages never share the overlay.
    KillSwitchBanner banner(c.chinese, [] {}, overlay_);
    EXPECT_EQ(banner.objectName().toStdString(), "kill_switch_strip");
    EXPECT_NE(part<QWidget>(banner, "kill_switch_strip_icon"), nullptr);
    EXPECT_EQ(part(banner, "kill_switch_strip_title")->text().toStdString(), c.title);
    EXPECT_EQ(part(banner, "kill_switch_strip_message")->text().toStdString(), c.message);
    EXPECT_EQ(part<QPushButton>(banner, "kill_switch_strip_disconnect")->text().toStdString(), c.button);
  }
}

TEST_F(KillSwitchBannerTest, TheButtonCallsDisconnectEachTime) {
  int disconnects = 0;
  KillSwitchBanner banner(false, [&] { ++disconnects; }, overlay_);
  banner.show();
  EXPECT_EQ(disconnects, 0);
  auto* button = part<QPushButton>(banner, "kill_switch_strip_disconnect");
  // click() does nothing on a disabled button, so this separates a disabled button from a callback
  // that is not called.
  ASSERT_TRUE(button->isEnabled());
  button->click();
  button->click();
  EXPECT_EQ(disconnects, 2);
  KillSwitchBanner without(false, nullptr, overlay_);
  part<QPushButton>(without, "kill_switch_strip_disconnect")->click();  // no callback: nothing happens
}

TEST_F(KillSwitchBannerTest, SpansTheTopOfItsParent) {
  KillSwitchBanner banner(true, [] {}, overlay_);
  banner.show();
  // The overlay is already 900 wide, so the first pass checks the placement made by the
  // constructor. The second really resizes it to 420 and checks the event filter; Qt delivers that
  // event within resize(), so no waiting is needed.
  for (const int width : {900, 420}) {
    overlay_->resize(width, 600);
    EXPECT_EQ(banner.geometry().topLeft(), QPoint(0, 0)) << width;
    EXPECT_EQ(banner.width(), width) << width;
    // 24 is the layout's top and bottom margin, 12 each; the strip must at least hold the title
    // between them.
    EXPECT_GE(banner.height(), part(banner, "kill_switch_strip_title")->sizeHint().height() + 24) << width;
  }
}

TEST_F(KillSwitchBannerTest, WhiteReadsOnTheStripInBothBrightnesses) {
  for (const bool light : {true, false}) {
    // Takes the built-in palettes directly, so the result doesn't depend on the theme in use while
    // the tests run.
    const AppPalette palette = AppPalette::builtIn(light);
    const Color strip = KillSwitchBanner::stripColor(palette);
    EXPECT_LT(relativeLuminance(strip), relativeLuminance(palette.danger)) << light;
    EXPECT_GE(contrastRatio(kWhite, strip), 4.5) << light;
  }
}

}  // namespace
}  // namespace kq
