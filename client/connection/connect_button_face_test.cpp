/*
 * Checks the button's face against a table of connection states and the width against the scale
 * limits. States are written as short flag strings that faceStatus turns into a status, so each
 * row shows its input beside the expected label, trailing element and flags.
 */
#include "client/connection/connect_button_face.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

// Flags: C connected, B busy, D disconnecting, P cleanup pending.
HomeConnectionStatus faceStatus(const std::string& f) {
  // The letters may come in any order; a missing one leaves its flag false, so an empty string is
  // the idle, disconnected state.
  HomeConnectionStatus s;
  s.connected = f.find('C') != std::string::npos;
  s.busy = f.find('B') != std::string::npos;
  s.disconnecting = f.find('D') != std::string::npos;
  s.cleanupPending = f.find('P') != std::string::npos;
  return s;
}

TEST(ConnectButtonFace, StatesLabelsAndPresses) {
  const AppPalette palette = AppPalette::builtIn(true);
  const AppLocalizations& en = AppLocalizations::of(AppLocale::parse("en"));
  using T = ConnectButtonTrailing;
  // BC shows that busy decides the label while the knob still follows the connection. DP and DCP
  // can be pressed although work is running, and P alone changes nothing because a retry also
  // needs D.
  const struct {
    const char* flags;
    const char* label;
    T trailing;
    bool enabled, working, retry, knobOn;
  } cases[] = {
      {"", "Start secure connection", T::knob, true, false, false, false},
      {"C", "Disconnect secure connection", T::knob, true, false, false, true},
      {"B", "Connecting…", T::spinner, false, true, false, false},
      {"BC", "Connecting…", T::spinner, false, true, false, true},
      {"D", "Disconnect…", T::spinner, false, true, false, false},
      {"DP", "Retry", T::retryIcon, true, true, true, false},
      {"DCP", "Retry", T::retryIcon, true, true, true, true},
      {"P", "Start secure connection", T::knob, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The scale 0.85 lies between the limits 0.8 and 0.95, so every row expects the width 252.
    const ConnectButtonFace f = ConnectButtonFace::of(faceStatus(c.flags), 0.85, en, palette);
    EXPECT_EQ(f.label, c.label);
    EXPECT_EQ(f.trailing, c.trailing);
    EXPECT_EQ(f.enabled, c.enabled);
    EXPECT_EQ(f.working, c.working);
    EXPECT_EQ(f.retry, c.retry);
    EXPECT_EQ(f.knobOn, c.knobOn);
    EXPECT_EQ(f.width, 252);
    // The label dims while something runs; the ring is the brand colour at 42 % only when connected.
    EXPECT_EQ(f.colors.label, c.working ? palette.textSecondary : palette.textPrimary);
    // knobOn stands for the connected flag here, so ring and knob keep the brand colour during a
    // retry that is still connected.
    EXPECT_EQ(f.colors.ring, c.knobOn ? colorWithOpacity(palette.brand, 0.42) : palette.border);
    EXPECT_EQ(f.colors.face, palette.raised);
    EXPECT_EQ(f.colors.text, palette.textPrimary);
    EXPECT_EQ(f.colors.brand, palette.brand);
    EXPECT_EQ(f.colors.secondaryText, palette.textSecondary);
    EXPECT_EQ(f.colors.knob, c.knobOn ? palette.brand : palette.textMuted);
  }
  // The same states in a second language, which shows that the labels come from the texts passed
  // in.
  const AppLocalizations& zh = AppLocalizations::of(AppLocale::parse("zh"));
  EXPECT_EQ(ConnectButtonFace::of(faceStatus(""), 0.85, zh, palette).label, "启动安全连接");
  EXPECT_EQ(ConnectButtonFace::of(faceStatus("DP"), 0.85, zh, palette).label, "重试");
}

TEST(ConnectButtonFace, WidthFollowsTheScale) {
  // Values on both sides of each limit: 0.79 and 0.8 differ, as do 0.949 and 0.95, so the limits
  // themselves fall to the wider size.
  const struct {
    double scale;
    int width;
  } cases[] = {{0.5, 232}, {0.79, 232}, {0.8, 252}, {0.85, 252}, {0.949, 252}, {0.95, 280}, {1.0, 280}};
  for (const auto& c : cases) EXPECT_EQ(ConnectButtonFace::widthFor(c.scale), c.width) << c.scale;
}

}  // namespace
}  // namespace kq
