/*
 * Checks the logo tile's helper rules and the splash drawn around it. The fixture saves a
 * one-colour icon to a temporary folder, and open() puts a fresh splash built from a given
 * branding into a window. Tests then read the result by object name and by single pixels of a
 * grab, which tells the app's own icon from the letter tile and shows that the background ignores
 * the theme.
 */
#include "client/ui_kit/screens/boot_splash.h"

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/theme/branding_theme.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(BrandMark, OnlyAbsoluteWebLogosCount) {
  // Blanks around the address and the case of the scheme do not matter, but a blank inside the
  // host does. Other schemes, relative paths and a missing value count as no web logo.
  const struct {
    std::optional<std::string> url;
    bool web;
  } cases[] = {
      {"https://cdn.example.com/logo.png", true},
      {"http://example.com/logo.png", true},
      {"  https://example.com/logo.png \n", true},
      {"HTTPS://example.com/logo.png", true},
      {"ftp://example.com/logo.png", false},
      {"/static/logo.png", false},
      {"logo.png", false},
      {"data:image/png;base64,AAAA", false},
      {"https://exa mple.com/logo.png", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BrandMark::isWebLogo(c.url), c.web) << c.url.value_or("<none>");
}

TEST(BrandMark, LetterAndDecodeSize) {
  // Leading blanks are skipped and a blank name falls back to R. U+1D4D0 takes two UTF-16 units,
  // so reading a single QChar would cut the letter in half.
  const struct {
    std::string name;
    const char* letter;
  } letters[] = {
      {"bramo", "B"}, {"  kite ", "K"}, {"", "R"}, {"   ", "R"}, {"élan", "É"}, {"\U0001D4D0bc", "\U0001D4D0"},
      {"\U00010428x", "\U00010400"},  // a Deseret small letter has an upper case outside the basic plane
      {"星云", "星"},
  };
  for (const auto& c : letters) EXPECT_EQ(BrandMark::letter(c.name).toStdString(), c.letter) << c.name;

  // The side is 48 times the ratio, rounded up and kept within limits: 2.01 gives 96.48 and so 97,
  // 20.0 gives 960 but stops at 512, and 0.01 gives 0.48 but is raised to 2.
  const struct {
    qreal ratio;
    int side;
  } sides[] = {{1.0, 48}, {1.5, 72}, {1.25, 60}, {2.01, 97}, {20.0, 512}, {0.01, 2}};
  for (const auto& c : sides) EXPECT_EQ(BrandMark::decodeSide(c.ratio), c.side) << c.ratio;
}

class BootSplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(800, 560);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    QImage icon(256, 256, QImage::Format_ARGB32);
    // One flat colour, so a single pixel is enough to recognise the icon in a grab.
    icon.fill(QColor(0x22, 0xAA, 0x88));
    iconPath = QString::fromStdString(dir.file("app_icon.png").string());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // icon.
    ASSERT_TRUE(icon.save(iconPath));
  }
  BootSplash* open(const BrandingTheme& branding, QString icon = {}) {
    // The old splash goes first, which also takes it out of the layout; otherwise keyed() could
    // find its parts instead of the new ones. On the first call the pointer is null and delete
    // does nothing.
    delete splash;
    splash = new BootSplash(nullptr, branding, icon.isEmpty() ? iconPath : icon);
    window.layout()->addWidget(splash);
    window.show();
    test::drainEvents();
    return splash;
  }
  template <typename W = QWidget>
  W* keyed(const char* key) {
    return window.findChild<W*>(QString::fromLatin1(key));
  }
  static void brand(BrandingTheme& theme, AirportBranding values) {
    theme.apply(std::make_shared<const AirportBranding>(std::move(values)), PersonalColorTexts{});
  }

  // Members are destroyed in reverse order, so the window and the splash it owns go before the
  // folder with the icon.
  test::TempDir dir;
  QString iconPath;
  QWidget window;
  BootSplash* splash = nullptr;
};

TEST_F(BootSplashTest, ShowsTheBrandOrItsFallback) {
  const struct {
    const char* name;
    std::optional<AirportBranding> branding;
    bool badIcon;
    const char* shown;
    const char* tile;
  } cases[] = {
      {"no configuration", std::nullopt, false, "bramo", "boot_brand_fallback_surface"},
      {"blank name", AirportBranding::fromJson({{"app_name", "   "}}), false, "bramo", "boot_brand_fallback_surface"},
      {"trimmed name", AirportBranding::fromJson({{"app_name", "  Kite Net "}}), false, "Kite Net", "boot_brand_fallback_surface"},
      {"ftp logo", AirportBranding::fromJson({{"app_name", "Kite"}, {"logo_url", "ftp://x/logo.png"}}), false, "Kite",
       "boot_brand_fallback_surface"},
      {"relative logo", AirportBranding::fromJson({{"app_name", "Kite"}, {"logo_url", "/logo.png"}}), false, "Kite",
       "boot_brand_fallback_surface"},
      {"web logo", AirportBranding::fromJson({{"app_name", "Kite"}, {"logo_url", "https://x/logo.png"}}), false, "Kite",
       "boot_brand_logo"},
      {"web logo, icon unreadable", AirportBranding::fromJson({{"app_name", "Kite"}, {"logo_url", "https://x/logo.png"}}), true,
       "Kite", "boot_brand_fallback_surface"},
  };
  for (const auto& c : cases) {
    // The splash reads the branding only in its constructor, so this theme may end with the
    // iteration while the splash stays in the window.
    BrandingTheme theme;
    if (c.branding) brand(theme, *c.branding);
    EXPECT_EQ(BootSplash::displayName(theme), c.shown) << c.name;
    open(theme, c.badIcon ? QString::fromStdString(dir.file("missing.png").string()) : QString());
    EXPECT_EQ(keyed<QLabel>("boot_brand_name")->text().toStdString(), c.shown) << c.name;
    EXPECT_EQ(keyed<QWidget>("boot_brand_block")->accessibleName().toStdString(), c.shown) << c.name;
    QWidget* tile = keyed(c.tile);
    ASSERT_NE(tile, nullptr) << c.name;
    EXPECT_EQ(tile->size(), QSize(48, 48)) << c.name;
    // The tile's letter tile is the brand fallback colour; the logo is the app's own icon.
    const QImage shot = splash->grab(QRect(tile->mapTo(splash, QPoint()), tile->size())).toImage();
    // In a 48 px grab this is pixel (12, 12), clear of the rounded corner and of the middle, where
    // the letter would be.
    const QColor centre = shot.pixelColor(shot.width() / 2 - 12, shot.height() / 2 - 12);
    EXPECT_EQ(centre.rgb(), std::string(c.tile) == "boot_brand_logo" ? qRgb(0x22, 0xAA, 0x88) : qRgb(0x5B, 0x59, 0xC9))
        << c.name;
    // Rounded corners: the very corner shows the splash behind the tile.
    EXPECT_EQ(shot.pixelColor(0, 0).rgb(), qRgb(0x0B, 0x0D, 0x11)) << c.name;
  }
}

TEST_F(BootSplashTest, LongNamesEndInAnEllipsis) {
  BrandingTheme theme;
  brand(theme, AirportBranding::fromJson({{"app_name", "An Extraordinarily Long Airport Name That Will Not Fit"}}));
  open(theme);
  // Shrinking after the splash is shown makes resizeEvent() shorten the name again. At 360 wide
  // the block gets 360 - 48 = 312, and the name 312 - 48 - 14 = 250.
  window.resize(360, 560);
  test::drainEvents();
  const QString shown = keyed<QLabel>("boot_brand_name")->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  const QRect block(keyed("boot_brand_block")->mapTo(&window, QPoint()), keyed("boot_brand_block")->size());
  EXPECT_GE(block.left(), 24);
  // QRect::right() is the last pixel inside: 24 + 312 - 1 = 335, against a limit of 336.
  EXPECT_LE(block.right(), window.width() - 24);
}

TEST_F(BootSplashTest, Screenshots) {
  BrandingTheme theme;
  brand(theme, AirportBranding::fromJson({{"app_name", "Kite"}}));
  const struct {
    bool light;
    const char* language;
    const char* shot;
  } passes[] = {{true, "en", "boot_splash_light"}, {false, "en", "boot_splash_dark"}, {true, "ar", "boot_splash_arabic"}};
  QRect first;
  for (const auto& p : passes) {
    test::applyBuiltInTheme(p.light);
    open(theme);
    test::setLanguage(&window, p.language);
    test::drainEvents();
    // The same dark splash in light and dark mode.
    EXPECT_EQ(splash->grab().toImage().pixelColor(4, 4).rgb(), qRgb(0x0B, 0x0D, 0x11)) << p.shot;
    const QRect block(keyed("boot_brand_block")->mapTo(&window, QPoint()), keyed("boot_brand_block")->size());
    EXPECT_NEAR(block.center().x(), window.rect().center().x(), 1) << p.shot;
    EXPECT_NEAR(block.center().y(), window.rect().center().y(), 1) << p.shot;
    // The name is drawn in the splash's light ink in every theme.
    const QImage name = keyed("boot_brand_name")->grab().toImage();
    // Counts pixels brighter than 200. The name's ink #F4F6F8 has a lightness of 246 and the
    // background #0B0D11 only 14, so a count above zero means light text was drawn.
    int light = 0;
    for (int y = 0; y < name.height(); ++y)
      for (int x = 0; x < name.width(); ++x) light += name.pixelColor(x, y).lightness() > 200;
    EXPECT_GT(light, 0) << p.shot;
    test::saveScreenshot(&window, QString::fromLatin1(p.shot));
  }
  test::setLanguage(&window, "en");
}

}  // namespace
}  // namespace kq
